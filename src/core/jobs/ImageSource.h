// Where the bytes of a flash job come from: an image file the user picked,
// read block by block (never held in memory as a whole), or an image the
// tool carries.
#pragma once
#include "common/Exceptions.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace zt {

// The image could not be read to its end (a read error, or a file that
// shrank while it was read).
class EImageRead : public Exception {
public:
    using Exception::Exception;
};

class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Size in bytes, as it was when the image was opened.
    virtual std::int64_t size() const = 0;
    // Up to n bytes at offset, without moving the stream: fewer at the end,
    // 0 past it, -1 on an error.
    virtual int readAt(std::int64_t offset, std::uint8_t* out, int n) = 0;
    // The next n bytes of the stream from the start.  Raises EImageRead
    // when they cannot all be read.
    virtual void next(std::uint8_t* out, int n) = 0;
    // Releases the file; further reads fail.
    virtual void close() = 0;
};

// Opens an image file for reading only.  nullptr with the system's error
// number in *error when that fails.
std::unique_ptr<ImageSource> OpenImageFile(const QString& path, int* error);

// An image in memory (the built-in second stage).
std::unique_ptr<ImageSource> MemoryImage(const std::uint8_t* data, std::int64_t size);

// The standard CRC-32 of the whole image (what a maker publishes), read in
// pieces with `between` run after each.  Raises EImageRead when the image
// cannot be read to its end.
std::uint32_t ImageCrc32(ImageSource& image, const std::function<void()>& between);
// The CRC-32 register of the bytes from..to as the box computes it (from
// all ones, not inverted), read in pieces with `between` run after each.
// Raises EImageRead when they cannot be read.
std::uint32_t ImageRangeCrc32(ImageSource& image, std::int64_t from, std::int64_t to, const std::function<void()>& between);

// A file that could not be opened or read: "ERROR opening File 2 (No such
// file or directory)", the system's error number with what it means.
QString FileErrorText(const QString& what, int error);

// The failure of a job whose upload did not read the image it named at its
// start (the file was changed in place meanwhile): kind and figure at the
// start, and the figure of what the upload read.
QString ImageChangedText(const QString& kind, std::uint32_t atStart, std::uint32_t uploaded);

} // namespace zt
