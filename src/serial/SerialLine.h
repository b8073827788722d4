// The two operations the console dialogue needs of the box's serial line:
// read what has arrived, write.  ComPort is the real line; a harness may
// put a line in memory in its place.
#pragma once
#include <QByteArray>
#include <cstdint>

namespace zt {

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // What has arrived, at most count bytes, never blocks; -1 on error.
    virtual int Read(std::uint8_t* buffer, int count) = 0;
    // Bytes written, -1 on error.
    virtual int Write(const std::uint8_t* data, int count) = 0;
    int WriteStr(const QByteArray& text)
    {
        return Write(reinterpret_cast<const std::uint8_t*>(text.constData()), int(text.size()));
    }
};

} // namespace zt
