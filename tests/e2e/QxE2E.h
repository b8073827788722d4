// Helpers for the job tests of the older (NOR) models against the simulated
// box: a box attached and ready on the serial line or over UDP, image files
// with a JFFS2 area, the job buttons, and what the box's flash file holds.
#pragma once
#include "E2EHarness.h"
#include "loader/Crc32.h"
#include "qxtest/QxFraming.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <gtest/gtest.h>

namespace zt::test {

// The QX110 family's flash as the simulator keeps it: the file starts at
// the flash base; the firmware area, then the two boot-monitor blocks.
inline constexpr std::uint32_t NorFlashBase = 0x7F800000;
inline constexpr std::uint32_t NorFirmwareArea = 0x7C0000;
inline constexpr std::uint32_t NorFlashSize = 0x800000;
inline constexpr std::uint32_t NorEraseBlock = 0x20000;
inline constexpr std::uint32_t NorBootBlocks[] = {0x7FFC0000, 0x7FFE0000};
// The QX220's second-stage image and where it goes.
inline constexpr int SecondStageSize = 86624;

inline E2EOptions QxBox(const char* model, bool network, QStringList args = {})
{
    E2EOptions o;
    o.model = QString::fromLatin1(model);
    o.network = network;
    o.simArgs = std::move(args);
    return o;
}

// Image bytes: a pattern whose period divides no block size, so a lost,
// doubled or shifted block shows.  With jffs2At >= 0 the JFFS2 node magic
// (0x19 0x85) starts the erase block there, and no other erase block of the
// image starts with it.
inline QByteArray QxImageBytes(qint64 size, qint64 jffs2At = -1, int seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 10)) % 251);
    for (qint64 at = 0; at + 1 < size; at += NorEraseBlock)
        if (quint8(data[at]) == 0x19 && quint8(data[at + 1]) == 0x85)
            data[at] = 0;
    if (jffs2At >= 0 && jffs2At + 1 < size) {
        data[jffs2At] = char(0x19);
        data[jffs2At + 1] = char(0x85);
    }
    return data;
}

class QxImages {
public:
    QString make(qint64 size, qint64 jffs2At = -1, int seed = 1)
    {
        const QString path = dir_.filePath(QStringLiteral("image-%1-%2-%3.img").arg(size).arg(jffs2At).arg(seed));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QxImageBytes(size, jffs2At, seed)) != size)
            ADD_FAILURE() << "cannot write " << path.toStdString();
        return path;
    }
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

inline QByteArray ReadWhole(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline bool WriteWhole(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The check value of the protocol: CalcCrc32 from all ones, not inverted.
inline std::uint32_t BoxCrc(const QByteArray& data)
{
    return CalcCrc32Pieces(0xFFFFFFFFu, data.constData(), std::size_t(data.size()), 32768);
}

// Connects and waits until the box is attached, ready and proved by a NOP.
inline bool MakeQxReady(E2E& e)
{
    e.press();
    if (!e.waitStatus(QStringLiteral("Box attached and ready"), 60000) || !e.form().session().qx().ping_ok) {
        ADD_FAILURE() << "box not ready: " << e.form().Lb_Status.caption.toStdString() << "\n"
                      << e.rec.memo.toStdString() << e.sim().events().join('\n').toStdString();
        return false;
    }
    return e.form().Bt_Flash.enabled;
}

inline const RecordedJob* FinishedJob(const E2E& e)
{
    return e.rec.finishedJobs.empty() ? nullptr : &e.rec.finishedJobs.back();
}

// Presses a job button; returns when the job has ended.
inline void Click(E2E& e, void (TForm1::*handler)())
{
    e.form().Invoke([&] { (e.form().*handler)(); });
}

// Presses Flash with this file and this answer to the erase question.
inline void FlashImage(E2E& e, const QString& path, MsgResult eraseAnswer = MsgResult::Yes)
{
    e.rec.fileAnswers.push_back(path);
    e.rec.answers.push_back(eraseAnswer);
    Click(e, &TForm1::Bt_FlashClick);
}

// The boxes of one kind shown so far.
inline QStringList BoxesOf(const E2E& e, MsgType type)
{
    QStringList out;
    for (const RecordedBox& b : e.rec.boxes)
        if (b.type == type)
            out.append(b.text);
    return out;
}

// The window is usable again after a job: its buttons as those of a ready,
// idle box, and a NOP goes through.
inline void ExpectReadyAndIdle(E2E& e)
{
    TForm1& f = e.form();
    EXPECT_EQ(f.session().qx().link_state, 1);
    EXPECT_FALSE(f.jobRunning());
    for (const TButton* b : {&f.Bt_Flash, &f.Bt_Ping, &f.Bt_StartStop})
        EXPECT_TRUE(b->enabled && b->visible);
    const int ok = e.memoCount(QStringLiteral("Ping result: OK, box is alive and speaking to us"));
    Click(e, &TForm1::ButtonPingClick);
    EXPECT_EQ(e.memoCount(QStringLiteral("Ping result: OK, box is alive and speaking to us")), ok + 1)
        << e.rec.memo.toStdString();
}

// After an abort: disconnected, the model's buttons hidden, nothing running.
inline void ExpectDisconnected(E2E& e)
{
    TForm1& f = e.form();
    EXPECT_EQ(f.Bt_StartStop.tag, 0);
    EXPECT_EQ(f.session().qx().link_state, 0);
    EXPECT_FALSE(f.jobRunning());
    for (const TButton* b : {&f.Bt_Ping, &f.Bt_FlashErase, &f.Bt_Backup, &f.Bt_Flash2ndStage})
        EXPECT_FALSE(b->visible);
    EXPECT_FALSE(f.Bt_Flash.enabled);
    EXPECT_TRUE(f.Bt_StartStop.enabled);
    EXPECT_FALSE(f.Bt_FlashBMon.visible);
}

// Asks the box itself whether its two boot blocks are locked: an erase of
// them must be refused with nothing erased (the box answers the bytes it
// erased before the locked block), and the blocks must stay as they were.
inline void ExpectBootBlocksLocked(E2E& e, const QByteArray& bootBefore)
{
    qx_context& c = e.form().session().qx();
    qxtest_flush(c);
    std::uint8_t packet[QxLenFlashErase];
    qxtest_build_flasherase(c, packet, int(sizeof packet), NorBootBlocks[0], NorFlashSize - NorFirmwareArea);
    const int refusedBefore = [&] {
        int n = 0;
        for (const QString& line : e.sim().eventsNamed(QStringLiteral("flash-erased")))
            n += BoxSimProcess::field(line, QStringLiteral("outcome")) == QStringLiteral("locked");
        return n;
    }();
    EXPECT_EQ(qxtest_request(c, packet, int(sizeof packet), QxCurrent), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            int n = 0;
            for (const QString& line : e.sim().eventsNamed(QStringLiteral("flash-erased")))
                n += BoxSimProcess::field(line, QStringLiteral("outcome")) == QStringLiteral("locked");
            return n == refusedBefore + 1;
        },
        5000))
        << e.sim().events().join('\n').toStdString();
    EXPECT_TRUE(ReadWhole(e.sim().flashFile()).mid(NorFirmwareArea) == bootBefore) << "boot blocks changed";
}

// Each of the flash-lock requests since `from`, as "mode addr".
inline QStringList LockRequests(E2E& e, int from = 0)
{
    QStringList out;
    const QStringList lines = e.sim().eventsNamed(QStringLiteral("flash-lock"));
    for (int i = from; i < lines.size(); ++i)
        out.append(BoxSimProcess::field(lines[i], QStringLiteral("mode")) + " "
                   + BoxSimProcess::field(lines[i], QStringLiteral("addr")));
    return out;
}

} // namespace zt::test
