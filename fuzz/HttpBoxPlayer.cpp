#include "HttpBoxPlayer.h"

#include "common/BoxConstants.h"

#include <algorithm>

namespace zt::fuzz {

HttpBoxPlayer::HttpBoxPlayer(std::function<int(const QByteArray&)> send, std::function<QByteArray()> receive,
                             std::function<void()> hangUp)
    : send_(std::move(send)), receive_(std::move(receive)), hangUp_(std::move(hangUp))
{
}

void HttpBoxPlayer::start(const HttpScript& script, qint64 imageSize, bool serial)
{
    script_ = script;
    // A piece size of zero would send nothing, so out_ would never drain.
    if (script_.pieceSize <= 0)
        script_.pieceSize = 1;
    imageSize_ = imageSize;
    serial_ = serial;
    in_.clear();
    out_.clear();
    body_.clear();
    early_.clear();
    // Only the serial exchange opens with the dummy request; over TCP it counts as seen from the
    // start.
    dummySeen_ = !serial;
    headerSeen_ = answered_ = bodyDone_ = reported_ = hungUp_ = false;
    idle_ = 0;
}

bool HttpBoxPlayer::finished() const
{
    // reported_ is set when the report is queued, not when it is sent, so the queue must be empty
    // too.
    return reported_ && out_.isEmpty();
}

void HttpBoxPlayer::step()
{
    AdvanceClock(50);
    bool quiet = false;
    act(&quiet);
    if (quiet)
        ++idle_;
}

bool HttpBoxPlayer::turn()
{
    bool quiet = false;
    return act(&quiet);
}

bool HttpBoxPlayer::act(bool* quiet)
{
    bool sent = false;
    if (!headerSeen_ || script_.readsBody) {
        const QByteArray got = receive_();
        if (!got.isEmpty())
            idle_ = 0;
        if (headerSeen_) {
            body_ += got;
        } else {
            in_ += got;
        }
    }
    if (!dummySeen_) {
        const qsizetype at = in_.indexOf(HttpDummyRequest);
        if (at >= 0) {
            dummySeen_ = true;
            in_.remove(0, at + qsizetype(sizeof HttpDummyRequest - 1));
            queue(script_.junk);
        }
    }
    if (dummySeen_ && !headerSeen_) {
        const qsizetype at = in_.indexOf(HttpFlashRequestLine);
        if (at >= 0) {
            const qsizetype end = in_.indexOf("\r\n\n", at);
            if (end >= 0) {
                headerSeen_ = true;
                body_ = in_.mid(end + 3);
                in_.clear();
            }
        }
    }
    if (headerSeen_ && !answered_) {
        answered_ = true;
        queue(script_.answer);
        if (!script_.answer.contains(HttpAnswerOk)) {
            reported_ = true; // the box refused: whatever it still says comes now
            queue(script_.report);
        } else if (!script_.readsBody) {
            reported_ = true; // a box that never reads the body never reports
        }
    }
    if (answered_ && !bodyDone_ && body_.size() >= imageSize_) {
        bodyDone_ = true;
        body_.truncate(imageSize_);
    }
    if (bodyDone_ && !reported_) {
        reported_ = true;
        queue(script_.report);
    }
    if (!out_.isEmpty()) {
        const int n = send_(out_.left(script_.pieceSize));
        if (n > 0) {
            if (!bodyDone_)
                early_ += out_.left(n);
            out_.remove(0, n);
            idle_ = 0;
            sent = true;
        }
    } else {
        *quiet = true;
    }
    if (script_.hangsUp && answered_ && out_.isEmpty() && !hungUp_) {
        hungUp_ = true;
        hangUp_();
    }
    if (reported_ && out_.isEmpty() && !serial_ && !hungUp_ && script_.readsBody) {
        hungUp_ = true;
        hangUp_();
    }
    return sent;
}

} // namespace zt::fuzz

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <sys/stat.h>

namespace zt::fuzz {

HttpScript ReadHttpScript(Input& in, bool serial)
{
    HttpScript s;
    const std::uint8_t image = in.byte() & 7;
    s.image = image == 5 ? HttpImageKind::Empty : image == 6 ? HttpImageKind::Fifo
            : image == 7 ? HttpImageKind::DevZero : HttpImageKind::File;
    const std::uint8_t flags = in.byte();
    s.readsBody = (flags & 1) == 0;
    s.hangsUp = (flags & 2) != 0;
    s.pieceSize = 1 + (flags >> 2) * 8;
    if (serial)
        s.junk = in.takeText(in.u16() % 2048);
    s.answer = in.takeText(in.u16() % 6000);
    s.report = in.takeText(in.left());
    // At most so many pieces: every piece costs a turn of the box and a
    // wait of the tool, and a long stream in pieces of a few bytes would
    // make an input a hundred times slower than the others.
    constexpr qsizetype MaxPieces = 24;
    const qsizetype total = s.junk.size() + s.answer.size() + s.report.size();
    s.pieceSize = int(std::max<qsizetype>(s.pieceSize, (total + MaxPieces - 1) / MaxPieces));
    return s;
}

QString HttpImage(HttpImageKind kind, QByteArray* bytes)
{
    static QString path, empty, fifo;
    static QByteArray data;
    if (path.isEmpty()) {
        data.resize(3000);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char((i * 7 + (i >> 10)) % 251);
        const QString base = QDir::tempPath() + QStringLiteral("/zt-fuzz-image-%1").arg(QCoreApplication::applicationPid());
        path = base + QStringLiteral(".nfi");
        empty = base + QStringLiteral("-empty.nfi");
        fifo = base + QStringLiteral("-fifo.nfi");
        QFile f(path), e(empty);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !e.open(QIODevice::WriteOnly))
            Violation("cannot write the image");
        // mkfifo fails on an existing name, which an earlier process with the same id may have
        // left.
        QFile::remove(fifo);
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            Violation("cannot make the FIFO");
    }
    bytes->clear();
    switch (kind) {
    case HttpImageKind::File:
        *bytes = data;
        return path;
    case HttpImageKind::Empty:
        return empty;
    case HttpImageKind::Fifo:
        return fifo;
    default:
        return QStringLiteral("/dev/zero");
    }
}

} // namespace zt::fuzz
