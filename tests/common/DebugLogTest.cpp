/*
 * Checks the debug log by what reaches a sink: the fixture sets the level to 0 and collects the
 * text in memo, and each test compares memo with the exact text expected. A message passes when
 * its level is not above DebugLevel, and the last argument asks for a line end. Level and sink
 * outlive a test, so the fixture puts the level back and removes the sink afterwards.
 */
#include "common/DebugLog.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <thread>

using namespace zt;

namespace {

class DebugLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = DebugLevel;
        DebugLevel = 0;
        SetDebugLogSink([this](const QString& t) { memo += t; });
    }
    void TearDown() override
    {
        // The sink captures this fixture, so it must be gone before memo is destroyed.
        SetDebugLogSink({});
        DebugLevel = saved_;
    }
    QString memo;
    int saved_ = 0;
};

TEST_F(DebugLogTest, MessagesAboveTheLevelAreDropped)
{
    DebugLog(1, "detail", true);
    EXPECT_EQ(memo, "");
    DebugLevel = 1;
    DebugLog(1, "detail", true);
    DebugLog(2, "trace", true);
    EXPECT_EQ(memo, "detail\r\n");
}

TEST_F(DebugLogTest, TimePrefixOnlyForServerAndClientTexts)
{
    const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    struct Case {
        const char* text;
        bool stamped;
    } cases[] = {
        {"server: retry  1", true},
        {"Server: retry  1", false},   // case-sensitive
        {"server-side", false},        // "server:" needs the colon
        {"clientele", true},           // only the first six characters count
        {"client", true},
        {"a server: line", false},
    };
    for (const Case& c : cases) {
        memo.clear();
        // No line end is requested, so memo ends in the text itself; clearing memo first puts any
        // stamp at the start, where the pattern is anchored.
        DebugLog(0, c.text, false);
        EXPECT_EQ(stamp.match(memo).hasMatch(), c.stamped) << c.text;
        EXPECT_TRUE(memo.endsWith(QString::fromUtf8(c.text))) << c.text;
    }
}

TEST_F(DebugLogTest, PiecesWithoutLineBreakJoinOneLine)
{
    DebugLog(0, "abc", false);
    DebugLog(0, "def", false);
    DebugLog(0, "", true);
    DebugLog(0, "next", true);
    EXPECT_EQ(memo, "abcdef\r\nnext\r\n");
}

TEST_F(DebugLogTest, LoneCarriageReturnAndLineFeed)
{
    DebugLog(0, "\n", true);
    EXPECT_EQ(memo, "");
    DebugLog(0, "\r", false);
    EXPECT_EQ(memo, "\r\n");
    // A lone \r with a line end requested gives two breaks, so memo grows from one \r\n to three.
    DebugLog(0, "\r", true);
    EXPECT_EQ(memo, "\r\n\r\n\r\n");
}

TEST_F(DebugLogTest, HoldRestoresTheLevel)
{
    DebugLevel = 3;
    {
        DebugLevelHold hold(0);
        EXPECT_EQ(DebugLevel, 0);
        // Level 1 would pass at 3, so an empty memo shows that the hold was in force.
        DebugLog(1, "hidden", true);
    }
    EXPECT_EQ(DebugLevel, 3);
    EXPECT_EQ(memo, "");
}

} // namespace

// Each thread logs at its own level into its own sink: a box session on a
// thread of its own neither sees another's lines nor changes its level.
TEST_F(DebugLogTest, LevelAndSinkBelongToTheThread)
{
    DebugLevel = 1;
    QString other;
    int levelSeen = -1;
    bool sinkInherited = true;
    std::thread worker([&] {
        levelSeen = DebugLevel;
        DebugLog(0, "worker before its sink", true);
        // The main thread only waits in join meanwhile, so reading memo needs no lock.
        sinkInherited = !memo.isEmpty();
        SetDebugLogSink([&other](const QString& t) { other += t; });
        DebugLevelHold hold(3);
        DebugLog(3, "worker trace", true);
        SetDebugLogSink({});
    });
    worker.join();
    EXPECT_EQ(levelSeen, 0);
    EXPECT_FALSE(sinkInherited);
    EXPECT_EQ(other, "worker trace\r\n");
    EXPECT_EQ(DebugLevel, 1);
    DebugLog(1, "main detail", true);
    DebugLog(3, "main trace", true);
    EXPECT_EQ(memo, "main detail\r\n");
}
