// Packets as the box sends them, built independently of the tool's
// builders, and a log collector.
#pragma once
#include "common/BoxConstants.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace zt::test {

using Bytes = std::vector<std::uint8_t>;

// A packet with its length field and checksum filled in.
Bytes MakePacket(std::uint8_t opcode, const Bytes& body);            // body from offset 5
Bytes MakeRequest(std::uint8_t opcode, std::uint8_t seq, const Bytes& operands);
// The same in place: the bytes of out from `start` on are the operands; the
// header goes in front of them and the checksum behind (no copy of them).
void WrapAsRequest(Bytes& out, std::size_t start, std::uint8_t opcode, std::uint8_t seq);
Bytes MakeAck(std::uint8_t seq, std::int32_t result);
Bytes MakeDiscover(std::uint32_t baud, const Bytes& mac, const Bytes& ip);
Bytes MakeUpload(std::uint8_t seq, std::uint32_t address, const Bytes& data);
Bytes MakeProgress(std::uint8_t seq, std::uint32_t position);
Bytes Be32(std::uint32_t v);
std::uint32_t ReadBe32(const Bytes& b, int offset);
QString Dump(const Bytes& b); // "51 58 00 07 " ...: two upper-case hex digits and a blank each

// Collects the log while alive (DebugLevel held at the given level).
class LogCapture {
public:
    explicit LogCapture(int level = 4);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QString& text() const { return text_; }
    QStringList lines() const; // log split at CR LF, time stamps removed
    int count(const QString& line) const { return int(lines().count(line)); }
    bool has(const QString& line) const { return lines().contains(line); }
    bool contains(const QString& piece) const { return text_.contains(piece); }
    void clear() { text_.clear(); }

private:
    QString text_;
    int saved_;
};

} // namespace zt::test
