// The serial flash job's collection of the box's answer and report lines:
// the real job and serial port on a socket line (SocketLine.h), with the
// box played on its other end from the input, in the tool's event passes
// and inside its waits on the port.  A box that falls silent is left the
// way a user leaves it (Connect pressed, which is the Disconnect); the tool
// must then connect again.  A job reported successful must have sent the whole
// image and heard the box's success line.
#include "FormFuzz.h"
#include "jobs/Jobs.h"
#include "FuzzSupport.h"
#include "HttpBoxPlayer.h"
#include "PreparedLoader.h"
#include "SocketLine.h"
#include "core/SerialConsole.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QTimer>

using namespace zt;
using namespace zt::test;
using namespace zt::fuzz;

namespace {

struct SerialRig {
    SocketLine line;
    std::unique_ptr<FormHarness> h;
    std::unique_ptr<HttpBoxPlayer> player;
    QTimer* pump = nullptr;
    bool leaving = false;

    SerialRig()
    {
        if (!line.ok())
            Violation("no socket line");
        TForm1Options o = FixedSystem();
        o.extraPorts = {line.devicePath()};
        // Connect again after the user left: the loader as prepared before.
        o.prepareLoader = PrepareLoaderOnce;
        h = std::make_unique<FormHarness>(o);
        h->form->FormCreate();
        player = std::make_unique<HttpBoxPlayer>([this](const QByteArray& b) { return line.write(b); },
                                                 [this] { return line.drain(); }, [] {});
        pump = new QTimer;
        pump->setInterval(0);
        QObject::connect(pump, &QTimer::timeout, [this] {
            player->step();
            TForm1& f = *h->form;
            if (player->idleSteps() > 8)
                AdvanceClock(1000);
            // A box that says nothing more: the user gives up.
            if (player->idleSteps() > 30 && f.jobRunning() && f.connected() && !leaving) {
                leaving = true;
                f.Invoke([&f] { f.Bt_StartStopClick(); });
            }
        });
    }

    void ready()
    {
        TForm1& f = *h->form;
        if (!f.connected())
            f.Invoke([&f] { f.Bt_StartStopClick(); });
        if (!f.connected() || !f.session().comPort().Connected())
            Violation("the tool cannot connect again");
        if (f.session().boxInfo().QX_HTTPFLASH == 0 || f.session().console().state() != ssHttpReady) {
            f.GetLoader(QStringLiteral("QX230"));
            f.session().console().continueFrom(ssHttpReady);
            f.session().qx().link_state = 1;
            f.session().qx().udp_on = false;
            f.EnableButtons(true);
        }
        line.drain();
    }
};

SerialRig* rig = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Init(argc, argv);
    rig = new SerialRig;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    SerialRig& r = *rig;
    Forget(*r.h);
    r.ready();
    TForm1& f = *r.h->form;
    const HttpScript script = ReadHttpScript(in, true);
    QByteArray imageBytes;
    const QString image = HttpImage(script.image, &imageBytes);
    r.player->start(script, imageBytes.size(), true);
    r.leaving = false;
    r.h->rec.fileAnswers.push_back(image);
    r.pump->start();
    SetBoxTurn([&r] { return r.player->turn(); });
    f.Invoke([&] { FlashHttpSerial(f.session()); });
    SetBoxTurn(nullptr);
    r.pump->stop();
    r.player->collect();
    if (!r.h->rec.finishedJobs.empty())
        Note(QStringLiteral("job %1: outcome %2, %3")
                 .arg(r.h->rec.finishedJobs.back().name)
                 .arg(int(r.h->rec.finishedJobs.back().outcome))
                 .arg(r.h->rec.finishedJobs.back().detail));
    ZT_FUZZ_CHECK(!f.jobRunning());
    ZT_FUZZ_CHECK(r.h->rec.finishedJobs.size() == 1);
    if (r.h->rec.finishedJobs.back().outcome == JobOutcome::Succeeded) {
        // Neither a FIFO nor /dev/zero is an image to flash.
        ZT_FUZZ_CHECK(script.image == HttpImageKind::File || script.image == HttpImageKind::Empty);
        // The box had the whole image when it said so (unless it said so
        // before it had it: a lie the tool cannot see).
        ZT_FUZZ_CHECK(r.player->claimedEarly() || (r.player->bodyWhole() && r.player->body() == imageBytes));
        // Only the box's success line makes a success (the tool cannot tell
        // the box's pieces apart: the whole stream counts).
        const QByteArray said = script.junk + script.answer + script.report;
        ZT_FUZZ_CHECK(said.contains(BoxSuccessMark));
    }
    return 0;
}
