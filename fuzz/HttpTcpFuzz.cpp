// The TCP flash job's collection of the box's answer and report lines: the
// real job against a box played on a loopback socket (port 80 in a network
// namespace of this process's own), which answers with the input, in the
// tool's event passes and inside its waits on the connection.  A job
// reported successful must have sent the whole image and heard the box's
// success line.
#include "FormFuzz.h"
#include "jobs/Jobs.h"
#include "FuzzSupport.h"
#include "HttpBoxPlayer.h"
#include "PreparedLoader.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"

#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;
using namespace zt::fuzz;

namespace {

struct TcpRig {
    std::unique_ptr<FormHarness> h;
    int listener = -1;
    int conn = -1;
    std::unique_ptr<HttpBoxPlayer> player;
    QTimer* pump = nullptr;

    TcpRig()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(HttpPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0)
            Violation("cannot listen on port 80");
        TForm1Options o = FixedSystem();
        // Ready again after the user left: the loader as prepared before.
        o.prepareLoader = PrepareLoaderOnce;
        h = std::make_unique<FormHarness>(o);
        h->form->FormCreate();
        TForm1& f = *h->form;
        f.BoxIP.text = QStringLiteral("127.0.0.1");
        f.PcIP.text = QStringLiteral("127.0.0.1");
        ready();
        player = std::make_unique<HttpBoxPlayer>(
            [this](const QByteArray& b) {
                if (conn < 0)
                    return 0;
                const ssize_t n = ::send(conn, b.constData(), size_t(b.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                return n > 0 ? int(n) : 0;
            },
            [this] {
                QByteArray got;
                if (conn < 0)
                    return got;
                char buffer[16384];
                for (;;) {
                    const ssize_t n = ::recv(conn, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    got.append(buffer, n);
                }
                return got;
            },
            [this] { hangUp(); });
        pump = new QTimer;
        pump->setInterval(0);
        QObject::connect(pump, &QTimer::timeout, [this] {
            if (!accepted())
                return;
            player->step();
            if (player->idleSteps() > 8)
                AdvanceClock(1000);
            // A box that says nothing more while the job waits without a
            // time limit of its own: the user gives up.
            TForm1& f = *h->form;
            if (player->idleSteps() > 30 && f.jobRunning() && f.connected())
                f.Invoke([&f] { f.Bt_StartStopClick(); });
        });
    }

    // Connected, the box in networked HTTP mode (again after the user left).
    void ready()
    {
        TForm1& f = *h->form;
        if (f.session().boxInfo().QX_HTTPFLASH == 0) // Disconnect forgot the box
            f.GetLoader(QStringLiteral("QX230"));
        f.session().assumeConnected(true);
        f.session().qx().link_state = 1;
        f.session().qx().udp_on = true;
        f.EnableButtons(true);
    }

    // The box's connection, once the tool's has come.
    bool accepted()
    {
        if (conn < 0) {
            conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Each piece goes out as it is sent: without this a piece
            // behind one the tool has not acknowledged yet waits for the
            // delayed acknowledgement, 40 ms of real time.
            const int one = 1;
            if (conn >= 0)
                ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return conn >= 0;
    }

    // The box's turn inside a wait of the tool.
    bool turn() { return accepted() && player->turn(); }

    void hangUp()
    {
        if (conn >= 0) {
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
        }
        conn = -1;
        // Refuse further connections of this input until the next one.
    }
};

TcpRig* rig = nullptr;
bool skipped = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Init(argc, argv);
    if (!PrivateNetwork()) {
        std::fprintf(stderr, "http_tcp: no network namespace of its own (not root?): nothing is fuzzed\n");
        skipped = true;
        return 0;
    }
    rig = new TcpRig;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (skipped)
        return 0;
    Input in(data, size);
    TcpRig& r = *rig;
    TForm1& f = *r.h->form;
    RecorderSurfaces& rec = r.h->rec;
    Forget(*r.h);
    if (!f.connected())
        r.ready();
    const HttpScript script = ReadHttpScript(in, false);
    QByteArray imageBytes;
    const QString image = HttpImage(script.image, &imageBytes);
    r.player->start(script, imageBytes.size(), false);
    rec.fileAnswers.push_back(image);
    r.pump->start();
    SetBoxTurn([&r] { return r.turn(); });
    f.Invoke([&] { FlashHttpTcp(f.session()); });
    SetBoxTurn(nullptr);
    r.pump->stop();
    r.player->collect();
    r.hangUp();
    // Connections the job left behind in the queue.
    for (int c; (c = ::accept4(r.listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(c);
    if (!rec.finishedJobs.empty())
        Note(QStringLiteral("job %1: outcome %2, %3")
                 .arg(rec.finishedJobs.back().name)
                 .arg(int(rec.finishedJobs.back().outcome))
                 .arg(rec.finishedJobs.back().detail));
    ZT_FUZZ_CHECK(!f.jobRunning());
    ZT_FUZZ_CHECK(rec.finishedJobs.size() == 1);
    if (rec.finishedJobs.back().outcome == JobOutcome::Succeeded) {
        // Neither a FIFO nor /dev/zero is an image to flash.
        ZT_FUZZ_CHECK(script.image == HttpImageKind::File || script.image == HttpImageKind::Empty);
        // The box had the whole image when it said so (unless it said so
        // before it had it: a lie the tool cannot see).
        ZT_FUZZ_CHECK(r.player->claimedEarly() || (r.player->bodyWhole() && r.player->body() == imageBytes));
        // (The tool cannot tell the box's pieces apart: the whole stream counts.)
        ZT_FUZZ_CHECK((script.answer + script.report).contains(BoxSuccessMark));
    }
    return 0;
}
