// Helpers for the HTTP flash tests against the simulated box: a box made
// ready in networked or serial HTTP mode, image files, the Flash button,
// and what the box kept.
#pragma once
#include "E2EHarness.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace zt::test {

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

} // namespace zt::test
