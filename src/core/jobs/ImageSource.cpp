#include "jobs/ImageSource.h"
#include "loader/Crc32.h"
#include "common/Format.h"
#include "locale/Catalogue.h"

#include "common/SysCallCount.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zt {

namespace {

class FileImage : public ImageSource {
public:
    FileImage(int fd, QString path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
    ~FileImage() override { close(); }

    std::int64_t size() const override { return size_; }

    int readAt(std::int64_t offset, std::uint8_t* out, int n) override
    {
        if (fd_ < 0)
            return -1;
        int got = 0;
        while (got < n) {
            CountSysCall(SysCall::ImageRead);
            const ssize_t r = ::pread(fd_, out + got, std::size_t(n - got), off_t(offset + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            got += int(r);
        }
        return got;
    }

    void next(std::uint8_t* out, int n) override
    {
        if (fd_ < 0)
            throw EImageRead(QStringLiteral("ERROR reading File %1: it is closed").arg(path_));
        int got = 0;
        while (got < n) {
            CountSysCall(SysCall::ImageRead);
            const ssize_t r = ::read(fd_, out + got, std::size_t(n - got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw EImageRead(QStringLiteral("ERROR reading File %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
            if (r == 0) // the file is shorter now than when it was opened
                throw EImageRead(QStringLiteral("ERROR reading File %1: it ended after %2 of %3 bytes")
                                     .arg(path_)
                                     .arg(position_ + got)
                                     .arg(size_));
            got += int(r);
        }
        position_ += got;
    }

    void close() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    QString path_;
    std::int64_t size_;
    std::int64_t position_ = 0;
};

class BytesImage : public ImageSource {
public:
    BytesImage(const std::uint8_t* data, std::int64_t size) : data_(data), size_(size) {}

    std::int64_t size() const override { return size_; }

    int readAt(std::int64_t offset, std::uint8_t* out, int n) override
    {
        if (!data_ || offset < 0)
            return -1;
        const std::int64_t count = std::clamp<std::int64_t>(size_ - offset, 0, n);
        std::memcpy(out, data_ + offset, std::size_t(count));
        return int(count);
    }

    void next(std::uint8_t* out, int n) override
    {
        if (!data_ || position_ + n > size_)
            throw EImageRead(QStringLiteral("ERROR reading the built-in image"));
        std::memcpy(out, data_ + position_, std::size_t(n));
        position_ += n;
    }

    void close() override { data_ = nullptr; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    std::int64_t position_ = 0;
};

} // namespace

std::unique_ptr<ImageSource> OpenImageFile(const QString& path, int* error)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    // Without O_NONBLOCK a FIFO nobody writes to would block the open, and
    // with it the whole window.
    do
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // Only a regular file has a size and reads the same twice: a FIFO, a
    // device such as /dev/zero or a socket is no image.
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<FileImage>(fd, path, std::int64_t(st.st_size));
}

std::unique_ptr<ImageSource> MemoryImage(const std::uint8_t* data, std::int64_t size)
{
    return std::make_unique<BytesImage>(data, size);
}

std::uint32_t ImageRangeCrc32(ImageSource& image, std::int64_t from, std::int64_t to, const std::function<void()>& between)
{
    constexpr int Piece = 64 * 1024;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::vector<std::uint8_t> piece(Piece);
    std::int64_t at = from;
    while (at < to) {
        const int n = image.readAt(at, piece.data(), int(std::min<std::int64_t>(Piece, to - at)));
        if (n <= 0)
            throw EImageRead(QStringLiteral("ERROR reading File"));
        crc = CalcCrc32Pieces(crc, piece.data(), std::size_t(n), 0xFFFF);
        at += n;
        if (between)
            between();
    }
    return crc;
}

std::uint32_t ImageCrc32(ImageSource& image, const std::function<void()>& between)
{
    // The register without final inversion is what the box answers; its
    // complement is the standard CRC-32.
    return ~ImageRangeCrc32(image, 0, image.size(), between);
}

QString FileErrorText(const QString& what, int error)
{
    return what + QLatin1Char(' ') + QString::number(error) + QStringLiteral(" (")
           + QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char(')');
}

QString ImageChangedText(const QString& kind, std::uint32_t atStart, std::uint32_t uploaded)
{
    // As the job's first line names the figure.
    const auto figure = [&](std::uint32_t value) {
        return kind + QStringLiteral(" 0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
    };
    return Format(Translate(130, QStringLiteral("the image changed while it was read: %s at the start, %s for the upload; "
                                                "nothing was written")),
                  {figure(atStart), figure(uploaded)});
}

} // namespace zt
