// The console's receive handling in each state of the dialogue: what the
// box prints arrives in pieces on the serial line and the line's
// received-data event is handled as the window handles it (banners, the
// keyword's answers, the loader upload, the HTTP hand-over texts, a box
// that prints without end, a line that fails under the dialogue).  The
// console must keep only a bounded tail of it and stay usable: after every
// input the dialogue starts over on the same line.
//
// The line is in memory: a pseudo-terminal would cost the kernel's
// tty work per piece and hand the bytes on later, at its own pace.  The
// window stays connected through its real serial port (on a socket line,
// SocketLine.h), so that everything the dialogue asks of the window
// (connection, generation, Disconnect) is live.
#include "FormFuzz.h"
#include "FuzzSupport.h"
#include "PreparedLoader.h"
#include "SocketLine.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"
#include "serial/SerialLine.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstring>
#include <map>

using namespace zt;
using namespace zt::test;
using zt::fuzz::Input;
using zt::fuzz::SocketLine;

namespace {

const char* const Models[] = {"QX110", "QX14xx", "KALTRO 91", "QX210", "QX220", "QX230",
                              "QX310", "QX320", "QX110+", "QX150PVR"};

// The box's end of the line: what it printed and the console has not read
// yet; what the tool writes is counted and dropped.  Faults: reads or
// writes that fail from some point on.
class MemoryLine : public SerialLine {
public:
    QByteArray pending;
    int readsBeforeFailure = -1;  // -1: reads never fail
    int writesBeforeFailure = -1; // -1: writes never fail
    std::int64_t written = 0;

    int Read(std::uint8_t* buffer, int count) override
    {
        if (readsBeforeFailure == 0)
            return -1;
        if (readsBeforeFailure > 0)
            --readsBeforeFailure;
        const int n = std::min<int>(count, int(pending.size()));
        std::memcpy(buffer, pending.constData(), std::size_t(n));
        pending.remove(0, n);
        return n;
    }
    int Write(const std::uint8_t*, int count) override
    {
        if (writesBeforeFailure == 0)
            return -1;
        if (writesBeforeFailure > 0)
            --writesBeforeFailure;
        written += count;
        return count;
    }
};

struct Console {
    SocketLine wire;
    std::unique_ptr<FormHarness> h;
    QSocketNotifier* drain = nullptr;
    MemoryLine line;
    std::unique_ptr<SerialConsole> dialogue;
    QString preparedFor; // the model the loader was last prepared for

    Console()
    {
        if (!wire.ok())
            zt::fuzz::Violation("no socket line");
        TForm1Options o = FixedSystem();
        o.extraPorts = {wire.devicePath()};
        // An echo that never answers takes its time (the clock's, not ours).
        o.ping = [](const QString&, int ms) {
            zt::fuzz::AdvanceClock(ms);
            return false;
        };
        o.prepareLoader = zt::fuzz::PrepareLoaderOnce;
        h = std::make_unique<FormHarness>(o);
        h->form->FormCreate();
        h->form->BoxIP.text = QStringLiteral("192.168.0.20");
        // What the tool writes (keyword, upload command, loader) goes nowhere.
        drain = new QSocketNotifier(wire.boxEnd(), QSocketNotifier::Read);
        QObject::connect(drain, &QSocketNotifier::activated, [this] { wire.drain(); });
        dialogue = std::make_unique<SerialConsole>(form().session(), line, form().session().qx(), form().session().boxInfo(), 30000);
    }

    TForm1& form() { return *h->form; }

    void connect()
    {
        if (!form().connected())
            form().Invoke([this] { form().Bt_StartStopClick(); });
        if (!form().connected() || !form().session().comPort().Connected())
            zt::fuzz::Violation("the tool cannot connect again");
        // A DISCOVER of the loader would start a network attach; the framer
        // and dispatch have targets of their own.
        form().session().qx().attach_allowed = 0;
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
    const std::uint8_t faults = in.byte();
    k.forget();
    k.form().CB_UseNet.checked = false;
    k.connect();
    k.form().CB_UseNet.checked = (flags & 0x80) != 0;
    TForm1& form = k.form();
    MemoryLine& line = k.line;
    line.pending.clear();
    line.readsBeforeFailure = (faults & 1) ? in.byte() : -1;
    line.writesBeforeFailure = (faults & 2) ? in.byte() : -1;
    SerialConsole& console = *k.dialogue;
    console.start();
    const int state = flags & 7;
    if (state > ssWaitBanner && state <= ssHttpReady) {
        // A box already at that point of the dialogue.
        const QString model = QString::fromLatin1(Models[(flags >> 3) % (sizeof Models / sizeof *Models)]);
        if (model != k.preparedFor || form.session().boxInfo().QX_LOADERSIZE == 0) {
            form.GetLoader(model);
            k.preparedFor = model;
        }
        if (state == ssLoaderRunning) {
            qxtest_reset(form.session().qx());
            form.session().qx().attach_allowed = 0; // (see connect())
        }
        console.continueFrom(state);
    }
    // Pieces of what the box prints; a piece may come again and again (a
    // box that never stops printing).
    // (8 KiB, thirty-two times the tail the console keeps; every banner in
    // it prepares the loader again, as a box that keeps restarting makes it.)
    int budget = 8 * 1024;
    while (!in.empty() && budget > 0 && form.connected()) {
        const std::uint8_t how = in.byte();
        const QByteArray piece = in.takeText(std::size_t(how & 0x3F) * 4 + 1);
        const int repeats = (how & 0xC0) == 0xC0 ? 1 + in.byte() : 1;
        for (int i = 0; i < repeats && budget > 0 && form.connected(); ++i) {
            budget -= int(piece.size());
            line.pending += piece;
            // The line's event, as the window gets it, until all was read
            // (or the line failed).
            for (int round = 0; round < 64 && form.connected() && !line.pending.isEmpty(); ++round) {
                const int waiting = int(std::min<qsizetype>(line.pending.size(), ComPort::QueueSize));
                form.Invoke([&] { console.ComPortRxChar(waiting); });
                // The upload ends with the protocol reset, which allows the
                // network attach again (see connect()).
                form.session().qx().attach_allowed = 0;
                ZT_FUZZ_CHECK(console.rxText().size() <= SerialConsole::RxTextTail);
                if (line.readsBeforeFailure == 0)
                    break;
            }
            if (line.readsBeforeFailure == 0)
                line.pending.clear(); // the line is gone; what it held is lost
        }
    }
    QCoreApplication::processEvents();
    ZT_FUZZ_CHECK(console.rxText().size() <= SerialConsole::RxTextTail);
    ZT_FUZZ_CHECK(console.state() >= ssWaitBanner && console.state() <= ssHttpReady);
    return 0;
}
