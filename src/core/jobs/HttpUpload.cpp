#include "jobs/HttpUpload.h"
#include "jobs/ImageDoubts.h"
#include "loader/Crc32.h"

#include "session/JobSession.h"
#include "common/Clock.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "http/BoxLine.h"
#include "http/FlashRequest.h"
#include "jobs/ImageSource.h"
#include "jobs/JobFrame.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zt {

namespace {

QString UnknownLine()
{
    return QStringLiteral("unknown");
}

} // namespace

TransferTexts CurrentTransferTexts()
{
    return {Translate(56, QStringLiteral("uploading (%u KiB/s)")),
            Translate(57, QStringLiteral("approx. %2.2u minutes and %2.2u seconds left"))};
}

HttpUpload::HttpUpload(JobFrame& job, int startResult)
    : result(startResult), job_(job), session_(job.session()), lastLine_(UnknownLine())
{
}

HttpUpload::~HttpUpload()
{
    closeImage();
}

QString HttpUpload::chooseImage()
{
    const QString path = session_.OpenFile(session_.imageDialog());
    if (path.isEmpty())
        job_.cancel();
    return path;
}

void HttpUpload::openImage(const QString& path, int openFailureResult)
{
    DebugLog(1, path, true);
    const QByteArray name = QFile::encodeName(path);
    int fd;
    // Without O_NONBLOCK a FIFO nobody writes to would block the open, and
    // with it the whole window.
    do
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        // Only a regular file has a size and reads the same twice: a FIFO,
        // a device such as /dev/zero or a socket is no image.
        const int error = S_ISREG(info.st_mode) ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        fd = -1;
        errno = error;
    }
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0)
        fail(openFailureResult, FileErrorText(QStringLiteral("ERROR opening File"), errno));
    fd_ = fd;
    size_ = info.st_size;
    path_ = path;
    job_.noteImage(QStringLiteral("image"), path, size_);
    CheckImageForBox(job_, path, size_, [&] {
        if (size_ > session_.boxInfo().QX_FLASHOSSIZE)
            fail(-1, Translate(58, QStringLiteral("file to big!")));
    });
}

std::uint32_t HttpUpload::checksumImage()
{
    // The status label says it; the log's first line of the job is the
    // image's checksum that follows.
    session_.SetStatus(Translate(81, QStringLiteral("Calculating checksum...")));
    session_.SetProgressRange(0, static_cast<int>(std::min<std::int64_t>(size_, 0x7FFFFFFF)));
    session_.SetProgress(0);
    std::int64_t summed = 0;
    FlashChecksum sum;
    // The standard CRC-32 besides, for the job's record: the same figure
    // the other flash jobs and the backups name their files by.
    std::uint32_t standard = 0xFFFFFFFFu;
    // One read for 64 KiB: reads of 1 KiB would cost more than the sum.
    std::vector<std::uint8_t> piece(ChecksumBlock);
    for (;;) {
        pumpAndCheck();
        const int n = readBlock(piece.data(), ChecksumBlock);
        if (n == 0)
            break;
        sum.add(piece.data(), static_cast<std::size_t>(n));
        standard = CalcCrc32Pieces(standard, piece.data(), static_cast<std::size_t>(n));
        summed += n;
        session_.SetProgress(static_cast<int>(std::min<std::int64_t>(summed, 0x7FFFFFFF)));
    }
    const std::uint32_t checksum = sum.value();
    announced_ = checksum;
    DebugLog(1, QStringLiteral("CRC32: ") + QString::number(checksum), true);
    job_.noteChecksum(QStringLiteral("CRC-32/BZIP2"), checksum);
    job_.noteCrc32(~standard);
    job_.announceImage(path_, size_, QStringLiteral("CRC-32/BZIP2"), checksum);
    if (::lseek(fd_, 0, SEEK_SET) != 0)
        fail(-99, FileErrorText(QStringLiteral("ERROR reading File"), errno));
    return checksum;
}

int HttpUpload::readBlock(std::uint8_t* buffer, int max)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(max));
        if (n >= 0) {
            if (inBody_)
                bodyRead(buffer, static_cast<int>(n));
            return static_cast<int>(n);
        }
        if (errno != EINTR)
            readFailed(errno);
    }
}

void HttpUpload::sentFromFile(std::int64_t offset, int length)
{
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(length, ChecksumBlock)));
    for (int done = 0; done < length;) {
        const int want = std::min(length - done, static_cast<int>(piece.size()));
        const ssize_t n = ::pread(fd_, piece.data(), static_cast<std::size_t>(want), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readFailed(errno);
        if (n == 0)
            fail(-2, QStringLiteral("ERROR reading File: it ended early"));
        bodySum_.add(piece.data(), static_cast<std::size_t>(n));
        bodyTaken_ += n;
        done += static_cast<int>(n);
    }
}

void HttpUpload::bodyRead(const std::uint8_t* bytes, int length)
{
    bodySum_.add(bytes, static_cast<std::size_t>(length));
    bodyTaken_ += length;
    // The body's last bytes are still here: the box has not had them.
    if (bodyTaken_ >= size_ && bodySum_.value() != announced_)
        fail(-2, ImageChangedText(QStringLiteral("CRC-32/BZIP2"), announced_, bodySum_.value()));
}

void HttpUpload::seekImage(std::int64_t offset)
{
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        readFailed(errno);
}

void HttpUpload::readFailed(int error)
{
    fail(result < 0 ? result : -2, FileErrorText(QStringLiteral("ERROR reading File"), error));
}

void HttpUpload::closeImage()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void HttpUpload::beginBody()
{
    quiet_.emplace(0);
    session_.SetProgressRange(0, static_cast<int>(size_));
    session_.SetProgress(0);
    session_.StepLine(Translate(18, QStringLiteral("Uploading file to box...")));
    session_.Repaint();
    rate_ = std::make_unique<TransferRate>(size_, NowMs(), CurrentTransferTexts());
    inBody_ = true;
    bodySum_ = FlashChecksum();
    bodyTaken_ = 0;
}

void HttpUpload::blockSent(std::int64_t sent)
{
    blockSent(sent, NowMs());
}

void HttpUpload::blockSent(std::int64_t sent, std::int64_t nowMs)
{
    // A body the line takes is no silence of the box: the box answers only
    // once it has all of it.
    session_.noteBoxActivity(nowMs);
    session_.SetProgress(static_cast<int>(sent));
    const QString figures = rate_->update(sent, nowMs);
    if (!figures.isEmpty())
        session_.SetFigures(figures);
}

void HttpUpload::endBody()
{
    inBody_ = false;
    // The box has the whole body, checked against the header's checksum:
    // its second stage erases and writes its flash by itself from here.
    job_.flashChanging();
    session_.SetFigures(QString());
    closeImage();
    restoreVerbosity();
    lines_.clear();
    lastLine_.clear();
    session_.SetProgress(0);
    session_.SetProgressRange(0, session_.boxInfo().QX_PROGRESSMAX);
    session_.StepLine(Translate(25, QStringLiteral("box is flashing from its memory...")));
    pumpAndCheck();
    lastLine_ = UnknownLine();
}

void HttpUpload::pumpAndCheck()
{
    job_.pump();
    if (job_.terminating())
        job_.leave();
    if (job_.aborted())
        throw EAbortError();
}

void HttpUpload::restoreVerbosity()
{
    quiet_.reset();
}

bool HttpUpload::takeLines(const QByteArray& bytes)
{
    int pos = 0;
    QByteArray line;
    bool success = false;
    while (!success && lines_.next(bytes, &pos, &line)) {
        lastLine_ = QString::fromLatin1(line.endsWith('\r') ? line.chopped(1) : line);
        applyLine(line, &success);
    }
    // A line that never ends is no report: the job would wait for its LF
    // for ever.
    if (!success && lines_.overlong())
        failFlashing(-7, QStringLiteral("the box sent a line of more than %1 bytes without its end")
                             .arg(LineSplitter::MaxLine));
    return success;
}

void HttpUpload::applyLine(const QByteArray& line, bool* success)
{
    const BoxLineAction action =
        HandleBoxLine(line, ProgressBarState{session_.progressMax(), session_.boxInfo().QX_PROGRESSMAX});
    switch (action.kind) {
    case BoxLineKind::Progress:
        if (action.maximum)
            session_.SetProgressRange(session_.progressMin(), *action.maximum);
        if (action.position)
            session_.SetProgress(*action.position);
        break;
    case BoxLineKind::Action:
        DebugLog(1, QStringLiteral("Action: ") + action.text, true);
        break;
    case BoxLineKind::Success:
        DebugLog(1, QStringLiteral("Action: ") + action.text, true);
        succeeded();
        *success = true;
        break;
    case BoxLineKind::Note:
        DebugLog(0, TimedLine(Translate(102, QStringLiteral("Log")) + QLatin1Char(' ') + action.text), true);
        break;
    case BoxLineKind::Failure:
        DebugLog(1, QStringLiteral("ERROR: ") + action.text, true);
        failFlashing(-7, action.text);
    case BoxLineKind::Ignored:
        break;
    }
}

void HttpUpload::succeeded()
{
    DebugLog(1, QStringLiteral("ALL FINE!"), true);
    session_.SetProgress(session_.progressMax());
    session_.StepLine(Translate(30, QStringLiteral("OK, flash-copy succeeded")));
    session_.Repaint();
    // The box checks the body against the header's checksum before it
    // writes it; no read-back of its flash follows.
    session_.MessageBox(MsgType::Information, job_.withSummary(Translate(31, QStringLiteral("Box was flashed successfully")),
                                                               JobFrame::Done::Flashed, QStringLiteral("image"), false));
    result = 0;
}

void HttpUpload::fail(int jobResult, const QString& text)
{
    result = jobResult;
    throw EFlashError(text);
}

void HttpUpload::failTransfer(const QString& reason)
{
    // A socket that ended without an error of its own: the box went quiet.
    const QString why = reason.isEmpty() ? Translate(118, QStringLiteral("the box stopped answering")) : reason;
    fail(-2, Format(Translate(19, QStringLiteral("ERROR %s, upload aborted!")), {QLatin1Char('[') + why + QLatin1Char(']')}));
}

void HttpUpload::failFlashing(int jobResult, const QString& reason)
{
    fail(jobResult, Format(Translate(80, QStringLiteral("Flashing failed (%s), box will be unusable now!!")), {reason}));
}

void HttpUpload::failUnconfirmed(int jobResult, const QString& text, const QString& next)
{
    session_.SetStatus(text);
    DebugLog(0, TimedLine(text), true);
    if (!next.isEmpty())
        DebugLog(0, TimedLine(next), true);
    unconfirmed_ = true;
    fail(jobResult, text);
}

void HttpUpload::reportFailure(const EFlashError& e)
{
    if (e.message().isEmpty() || result == 0 || unconfirmed_)
        return;
    session_.SetProgress(0);
    session_.StepLine(e.message());
    session_.MessageBox(MsgType::Error, e.message());
}

void HttpUpload::reportUnexpected(const QString& what)
{
    const QString text = Format(Translate(80, QStringLiteral("Flashing failed (%s), box will be unusable now!!")), {what});
    session_.SetProgress(0);
    session_.SetStatus(what);
    DebugLog(0, TimedLine(text), true);
    session_.MessageBox(MsgType::Error, text);
}

} // namespace zt
