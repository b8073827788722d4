// A box session without any window: it opens its port, reports its state,
// status, log and commands to its front end, and lives on a thread of its
// own beside another session, each with its own log.
#include "PtyPair.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "locale/Catalogue.h"
#include "net/Ipv4Address.h"
#include "qxtest/qxtest.h"
#include "session/BoxSession.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace zt;
using namespace zt::test;

namespace {

class RecordingFrontEnd : public SessionFrontEnd {
public:
    QString log;
    QStringList statuses;
    std::vector<SessionState> states;
    std::vector<bool> commands;
    QStringList messages;
    QString boxType;

    void logAppend(const QString& text) override { log += text; }
    void logCleared() override { log.clear(); }
    void statusChanged(const QString& text) override { statuses << text; }
    void progressChanged(int, int, int) override {}
    void figuresChanged(const QString&) override {}
    void boxTypeChanged(const QString& text) override { boxType = text; }
    void repaint() override {}
    void stateChanged(SessionState state) override { states.push_back(state); }
    void commandsChanged(bool enable) override { commands.push_back(enable); }
    void flashCommandChanged(bool) override {}
    void message(MsgType, const QString& text) override { messages << text; }
    MsgResult ask(MsgType, const QString& text) override
    {
        messages << text;
        return MsgResult::No;
    }
    QString openFile(const TFileDialog&) override { return QString(); }
    QString saveFile(const TFileDialog&) override { return QString(); }
    void processMessages() override { QCoreApplication::processEvents(); }
    void ended() override {}
};

// What one session reported from Connect to Disconnect on the port.
struct SessionRun {
    bool connected = false;     // after Connect
    bool disconnected = false;  // after Disconnect
    RecordingFrontEnd fe;
};

void ConnectLogDisconnect(SessionRun& run, const QString& port)
{
    BoxSession session(run.fe);
    session.open();
    session.settings().port = port;
    session.Connect();
    run.connected = session.connected();
    DebugLog(0, QStringLiteral("a line of the session on ") + port);
    session.Disconnect();
    run.disconnected = !session.connected();
}

class BoxSessionTest : public testing::Test {
protected:
    void SetUp() override { BuildLocales(); }
};

TEST_F(BoxSessionTest, TwoSessionsOnThreadsOfTheirOwnEachKeepTheirLog)
{
    PtyPair a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    QString mainLog;
    SetDebugLogSink([&mainLog](const QString& text) { mainLog += text; });
    SessionRun runs[2];
    const QString ports[2] = {a.slavePath(), b.slavePath()};
    std::unique_ptr<QThread> threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i].reset(QThread::create([&runs, &ports, i] { ConnectLogDisconnect(runs[i], ports[i]); }));
        threads[i]->start();
    }
    for (auto& t : threads)
        ASSERT_TRUE(t->wait(20000));
    DebugLog(0, QStringLiteral("the main thread's line"));
    SetDebugLogSink({});

    for (int i = 0; i < 2; ++i) {
        const SessionRun& run = runs[i];
        const QString& other = ports[1 - i];
        EXPECT_TRUE(run.connected) << i;
        EXPECT_TRUE(run.disconnected) << i;
        EXPECT_EQ(run.fe.states, (std::vector<SessionState>{SessionState::Connecting, SessionState::Disconnected})) << i;
        // The commands go while the port waits for the box, and come back.
        EXPECT_EQ(run.fe.commands, (std::vector<bool>{false, true})) << i;
        EXPECT_TRUE(run.fe.statuses.contains(Translate(3, QStringLiteral("probing box IP...")))) << i;
        EXPECT_TRUE(run.fe.statuses.contains(Translate(7, QStringLiteral("Switch the box on now...")))) << i;
        EXPECT_EQ(run.fe.statuses.last(), QString()) << i;
        EXPECT_EQ(run.fe.boxType, Translate(49, QStringLiteral("box type:")) + u' ') << i;
        // Whole lines: /dev/pts/1 is a part of /dev/pts/14.
        const QStringList lines = run.fe.log.split(QRegularExpression(QStringLiteral("[\r\n]+")));
        EXPECT_TRUE(lines.contains(QStringLiteral("a line of the session on ") + ports[i])) << i;
        EXPECT_FALSE(lines.contains(QStringLiteral("a line of the session on ") + other)) << run.fe.log.toStdString();
        EXPECT_FALSE(run.fe.log.contains(QStringLiteral("the main thread's line"))) << i;
        EXPECT_TRUE(run.fe.messages.isEmpty()) << run.fe.messages.join(u'|').toStdString();
    }
    EXPECT_EQ(mainLog, QStringLiteral("the main thread's line\r\n"));
}

// A port that cannot be opened: the session says so in an error box and in
// its log and stays disconnected; the commands are not touched.
TEST_F(BoxSessionTest, APortThatCannotBeOpenedLeavesTheSessionDisconnected)
{
    SessionRun run;
    ConnectLogDisconnect(run, AbsentPtyPath());
    EXPECT_FALSE(run.connected);
    EXPECT_EQ(run.fe.messages, QStringList{Translate(48, QStringLiteral("Unable to open the serial port, aborting"))});
    EXPECT_TRUE(run.fe.log.contains(AbsentPtyPath())) << run.fe.log.toStdString();
    // The Disconnect after it reports as on a session that was never open.
    EXPECT_EQ(run.fe.states, std::vector<SessionState>{SessionState::Disconnected});
    EXPECT_EQ(run.fe.commands, std::vector<bool>{true});
}

// The thread's log sink before a session is the one after it: what the
// thread logs once the session has gone reaches its own log again.
TEST_F(BoxSessionTest, TheThreadsLogSinkIsPutBackWhenTheSessionGoes)
{
    QString before;
    SetDebugLogSink([&](const QString& text) { before += text; });
    {
        RecordingFrontEnd fe;
        BoxSession session(fe);
        DebugLog(0, QStringLiteral("during"));
        EXPECT_TRUE(fe.log.contains(QStringLiteral("during")));
    }
    DebugLog(0, QStringLiteral("after"));
    SetDebugLogSink({});
    EXPECT_FALSE(before.contains(QStringLiteral("during")));
    EXPECT_TRUE(before.contains(QStringLiteral("after"))) << before.toStdString();
}

// The protocol's link before open() and after close(), when the session has
// no UDP component: every use of it fails plainly instead of touching a
// component that is not there.
TEST_F(BoxSessionTest, TheLinkWithoutItsUdpComponentFailsPlainly)
{
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "after close()" : "before open()");
        RecordingFrontEnd fe;
        BoxSession session(fe);
        if (opened) {
            session.open();
            session.close();
        }
        QxLink& link = *session.qx().link;
        const Ipv4Address box = Ipv4Address::FromValue(0xC0A80014);
        link.udpConfigure(box, QxUdpPort, QxUdpPort);
        EXPECT_FALSE(link.udpOpen());
        EXPECT_FALSE(link.udpOpenFailure().isEmpty());
        const std::uint8_t bytes[8] = {};
        EXPECT_EQ(link.udpSend(bytes, int(sizeof bytes)), 0);
        std::uint8_t buffer[64];
        Ipv4Address sender;
        std::uint16_t senderPort = 0;
        EXPECT_EQ(link.udpReceive(buffer, int(sizeof buffer), sender, senderPort), 0);
        EXPECT_EQ(link.udpRemote().value(), 0u);
        link.waitEvent(1);
    }
}

} // namespace

// The protocol's waits and the upload's blocks pump through doEventsIfDue:
// at most one pass every EventPassGapMs, whenever one is due, and at once
// when input that only a pass delivers is owed one.
TEST_F(BoxSessionTest, PacedPumpRunsOnePassPerGapOrWhenOwed)
{
    struct CountingFrontEnd : RecordingFrontEnd {
        int passes = 0;
        void processMessages() override { ++passes; }
    } fe;
    BoxSession session(fe);

    // A first call passes (nothing has run yet); a tight loop of calls then
    // adds no more passes than the time it took allows.
    session.doEventsIfDue();
    EXPECT_EQ(fe.passes, 1);
    const std::int64_t start = NowMs();
    for (int i = 0; i < 20000; ++i)
        session.doEventsIfDue();
    const std::int64_t elapsed = NowMs() - start;
    EXPECT_LE(fe.passes, 1 + 1 + int(elapsed / EventPassGapMs)) << elapsed << " ms";

    // Owed: the next call passes at once.
    session.doEvents();
    const int before = fe.passes;
    session.owePass();
    session.doEventsIfDue();
    EXPECT_EQ(fe.passes, before + 1);

    // After the gap a pass is due again.
    QThread::msleep(EventPassGapMs + 1);
    session.doEventsIfDue();
    EXPECT_EQ(fe.passes, before + 2);
}
