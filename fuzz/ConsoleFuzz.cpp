// The console's receive handling in each state of the dialogue: what the
// box prints arrives on a real pseudo-terminal and the port's received-data
// event is handled as the window handles it (banners, the keyword's
// answers, the loader upload, the HTTP hand-over texts, a box that prints
// without end).  The console must keep only a bounded tail of it and stay
// usable: after every input the dialogue starts over on the same port.
#include "FormFuzz.h"
#include "FuzzSupport.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QCoreApplication>
#include <QSocketNotifier>

using namespace zt;
using namespace zt::test;
using zt::fuzz::Input;
using zt::fuzz::Pty;

namespace {

const char* const Models[] = {"QX110", "QX14xx", "KALTRO 91", "QX210", "QX220", "QX230",
                              "QX310", "QX320", "QX110+", "QX150PVR"};

struct Console {
    Pty pty;
    std::unique_ptr<FormHarness> h;
    QSocketNotifier* drain = nullptr;
    QString preparedFor; // the model the loader was last prepared for

    Console()
    {
        if (!pty.ok())
            zt::fuzz::Violation("no pseudo-terminal");
        TForm1Options o = FixedSystem();
        o.extraPorts = {pty.slavePath()};
        // An echo that never answers takes its time (the clock's, not ours).
        o.ping = [](const QString&, int ms) {
            zt::fuzz::AdvanceClock(ms);
            return false;
        };
        h = std::make_unique<FormHarness>(o);
        h->form->FormCreate();
        h->form->BoxIP.text = QStringLiteral("192.168.0.20");
        // What the tool writes (keyword, upload command, loader) goes nowhere.
        drain = new QSocketNotifier(pty.master(), QSocketNotifier::Read);
        QObject::connect(drain, &QSocketNotifier::activated, [this] { pty.drain(); });
    }

    TForm1& form() { return *h->form; }

    void connect()
    {
        if (!form().connected())
            form().Invoke([this] { form().Bt_StartStopClick(); });
        if (!form().connected() || !form().comPort().Connected())
            zt::fuzz::Violation("the tool cannot connect again");
        // A DISCOVER of the loader would start a network attach; the framer
        // and dispatch have targets of their own.
        form().qx().attach_allowed = 0;
    }

    void forget() { zt::fuzz::Forget(*h); }
};

Console* console = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zt::fuzz::Init(argc, argv);
    console = new Console;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    Console& k = *console;
    const std::uint8_t flags = in.byte();
    k.forget();
    k.form().CB_UseNet.checked = false;
    k.connect();
    k.form().CB_UseNet.checked = (flags & 0x80) != 0;
    k.pty.drain();
    TForm1& form = k.form();
    SerialConsole& console = form.console();
    console.start();
    const int state = flags & 7;
    if (state > ssWaitBanner && state <= ssHttpReady) {
        // A box already at that point of the dialogue.
        const QString model = QString::fromLatin1(Models[(flags >> 3) % (sizeof Models / sizeof *Models)]);
        if (model != k.preparedFor || form.boxInfo().QX_LOADERSIZE == 0) {
            form.GetLoader(model);
            k.preparedFor = model;
        }
        if (state == ssLoaderRunning) {
            qxtest_reset(form.qx());
            form.qx().attach_allowed = 0; // (see connect())
        }
        console.continueFrom(state);
    }
    // Pieces of what the box prints; a piece may come again and again (a
    // box that never stops printing).
    // (Far more than the tail the console keeps; every banner in it
    // prepares the loader again, as a box that keeps restarting makes it.)
    int budget = 32 * 1024;
    while (!in.empty() && budget > 0 && form.connected()) {
        const std::uint8_t how = in.byte();
        const QByteArray piece = in.takeText(std::size_t(how & 0x3F) * 4 + 1);
        const int repeats = (how & 0xC0) == 0xC0 ? 1 + in.byte() : 1;
        for (int i = 0; i < repeats && budget > 0 && form.connected(); ++i) {
            budget -= int(piece.size());
            k.pty.write(piece);
            // The port's event, as the window gets it, until all was read.
            for (int round = 0; round < 64 && form.connected(); ++round) {
                const int waiting = form.comPort().InputCount();
                if (waiting <= 0)
                    break;
                form.Invoke([&] { form.ComPortRxChar(waiting); });
                ZT_FUZZ_CHECK(console.rxText().size() <= SerialConsole::RxTextTail);
            }
            k.pty.drain();
        }
    }
    QCoreApplication::processEvents();
    ZT_FUZZ_CHECK(console.rxText().size() <= SerialConsole::RxTextTail);
    ZT_FUZZ_CHECK(console.state() >= ssWaitBanner && console.state() <= ssHttpReady);
    return 0;
}
