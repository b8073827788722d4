#include "LogFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zt::cli {

LogFile::~LogFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool LogFile::open(const QString& path, const KeptFiles& kept, FILE* complaints, QString* error)
{
    const int fd = OpenFileForLog(path, kept, error);
    if (fd < 0)
        return false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    complaints_ = complaints;
    return true;
}

void LogFile::write(const QByteArray& bytes)
{
    if (fd_ < 0)
        return;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // Once: the log is closed, what follows is not tried again.
            ::close(fd_);
            fd_ = -1;
            if (complaints_) {
                const QByteArray text = QStringLiteral("zentaro-cli: the log %1 cannot be written: %2; the run goes on "
                                                       "without it\n")
                                            .arg(path_, QString::fromLocal8Bit(std::strerror(error)))
                                            .toUtf8();
                std::fwrite(text.constData(), 1, std::size_t(text.size()), complaints_);
                std::fflush(complaints_);
            }
            return;
        }
        done += n;
    }
}

} // namespace zt::cli
