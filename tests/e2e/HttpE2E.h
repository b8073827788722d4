// Helpers for the HTTP flash tests against the simulated box: a box made
// ready in networked or serial HTTP mode, image files, the Flash button,
// and what the box kept.
#pragma once
#include "E2EHarness.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace zt::test {

// How the case tables name the link of a case: in test names, and in words.
inline const char* LinkSuffix(bool network) { return network ? "_Tcp" : "_Serial"; }
inline const char* LinkWords(bool network) { return network ? " over TCP" : " over the serial line"; }
// The name of a case that differs from its twin by the link only.
inline std::string LinkName(const testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Serial"; }

// The simulator's options for an HTTP box: a short flashing phase.
inline E2EOptions HttpBox(const char* model, bool network, QStringList args = {})
{
    E2EOptions o;
    o.model = QString::fromLatin1(model);
    o.network = network;
    o.simArgs = QStringList{QStringLiteral("--http-flash-ms"), QStringLiteral("60")} + args;
    return o;
}

// Image bytes: a pattern whose period divides no block size, so a lost,
// doubled or shifted block shows in the box's copy.
inline QByteArray ImageBytes(qint64 size, int seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 10)) % 251);
    return data;
}

class ImageFiles {
public:
    // Writes an image of that size; its path.
    QString make(qint64 size, int seed = 1)
    {
        const QString path = dir_.filePath(QStringLiteral("image-%1-%2.nfi").arg(size).arg(seed));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(ImageBytes(size, seed)) != size)
            ADD_FAILURE() << "cannot write " << path.toStdString();
        return path;
    }
    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Connects and waits until the box is ready in the mode asked for.
inline bool MakeReady(E2E& e, bool networked)
{
    e.press();
    const QString wanted = networked ? QStringLiteral("Box is in networked HTTP mode")
                                     : QStringLiteral("Box is in serial HTTP mode");
    if (!e.waitStatus(wanted, 60000)) {
        ADD_FAILURE() << "box not ready: " << e.form().Lb_Status.caption.toStdString() << "\n"
                      << e.rec.memo.toStdString();
        return false;
    }
    return e.form().Bt_Flash.enabled;
}

// Presses Flash with this answer to the file dialog ("" cancels); returns
// when the job has ended.
inline void Flash(E2E& e, const QString& path)
{
    e.rec.fileAnswers.push_back(path);
    e.form().Invoke([&] { e.form().Bt_FlashClick(); });
}

inline const RecordedJob* LastJob(const E2E& e)
{
    return e.rec.finishedJobs.empty() ? nullptr : &e.rec.finishedJobs.back();
}

// CRC-32/BZIP2 (MSB first, preset and complemented), bit by bit: the
// tests' own reckoning of the checksum the box must be told.
inline std::uint32_t Bzip2Crc(const QByteArray& data)
{
    std::uint32_t reg = 0xFFFFFFFFu;
    for (const char c : data) {
        reg ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return ~reg;
}

// The request header the box must receive for an image: five lines, the
// last a bare LF.
inline QByteArray ExpectedHeader(qint64 size, std::uint32_t checksum)
{
    return "PUT /FLASH HTTP/1.1\r\n"
           "Content-Length: " + QByteArray::number(size) + "\r\n"
           "Content-Type: application/x-flash-image\r\n"
           "X-Content-CRC: " + QByteArray::number(checksum) + "\r\n"
           "\n";
}

// The simulator's event lines of one name whose key has that value.
inline QStringList EventsWhere(BoxSimProcess& sim, const QString& name, const QString& key, const QString& value)
{
    QStringList out;
    for (const QString& line : sim.eventsNamed(name)) {
        if (BoxSimProcess::field(line, key) == value)
            out.append(line);
    }
    return out;
}

// The header bytes of the box's PUT /FLASH requests, as they arrived.
inline QList<QByteArray> FlashRequestsSeen(BoxSimProcess& sim)
{
    QList<QByteArray> out;
    for (const QString& line : EventsWhere(sim, QStringLiteral("http-request"), QStringLiteral("path"), QStringLiteral("/FLASH")))
        out.append(QByteArray::fromHex(BoxSimProcess::field(line, QStringLiteral("raw")).toLatin1()));
    return out;
}

// Runs `act` once, from inside whatever loop pumps the events (a running
// job's waits included), as soon as `when` holds.
class WhenThen {
public:
    WhenThen(std::function<bool()> when, std::function<void()> act)
    {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this, when = std::move(when), act = std::move(act)] {
            if (fired_ || !when())
                return;
            fired_ = true;
            timer_.stop();
            act();
        });
        timer_.start();
    }
    bool fired() const { return fired_; }

private:
    QTimer timer_;
    bool fired_ = false;
};

// A job that has not ended after ms is aborted with the Connect button, so
// that a box left waiting for bytes the tool lost fails the test instead of
// hanging it.
class JobGuard {
public:
    JobGuard(E2E& e, int ms)
        : deadline_(QDeadlineTimer(ms)),
          press_([this] { return deadline_.hasExpired(); },
                 [&e] {
                     ADD_FAILURE() << "the job had not ended in time; aborted";
                     e.press();
                 })
    {
    }

private:
    QDeadlineTimer deadline_;
    WhenThen press_;
};

// The texts of the message boxes of one type.
inline QStringList BoxesOf(const E2E& e, MsgType type)
{
    QStringList out;
    for (const RecordedBox& b : e.rec.boxes) {
        if (b.type == type)
            out.append(b.text);
    }
    return out;
}

// Lets events run for that long.
inline void PumpFor(int ms)
{
    WaitUntil([] { return false; }, ms);
}

inline QString Status(E2E& e)
{
    return e.form().Lb_Status.caption;
}

} // namespace zt::test
