// Boxes booted for the exchange tests: a NOR box whose service loader
// announces itself, and a second stage in its serial loop.
#pragma once
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "SimClient.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace simtest {

extern const std::string Qx110Banner;
extern const std::string Qx230Banner;
extern const std::uint8_t ToolMac[6];
extern const std::uint8_t BoxIp[4];
extern const std::uint8_t NoPcIp[4];
inline constexpr std::uint32_t Ram = 0x00800000;
inline constexpr std::uint32_t Flash = 0x7F800000;
inline constexpr std::uint32_t FirmwareArea = 0x7C0000;

QString Field(const QString& line, const char* key);
// The four octets of a dotted IPv4 address, in their order.
void Octets(const QString& ip, std::uint8_t out[4]);
std::uint32_t Crc(const Bytes& data);
Bytes Pattern(std::size_t n, std::uint8_t seed);
Bytes Upload(std::uint8_t seq, std::uint32_t address, const Bytes& data);
std::string Body(std::size_t n);
// Events of that name whose key has that value.
QStringList EventsWith(const zt::test::BoxSimProcess& sim, const char* name, const char* key, const QString& value);

// A QX110 (or another NOR model) booted with its loader, announcing itself
// on the serial line.
struct QxBox {
    std::unique_ptr<zt::test::BoxSimProcess> sim;
    PtyClient pty;
    std::unique_ptr<SerialLink> link;
    std::unique_ptr<QxClient> qx;
    Bytes discover;

    bool boot(const QStringList& args, std::string* why, const QString& model = QStringLiteral("QX110"),
              const std::string& banner = Qx110Banner, const QString& netns = QString());
    // The boot dialogue again after a power cycle.
    bool reboot(std::string* why, const QString& model = QStringLiteral("QX110"),
                const std::string& banner = Qx110Banner);
    bool waitForDiscover(std::string* why, int timeoutMs = 5000);
    std::optional<std::int32_t> attach(int timeoutMs = 5000, const std::uint8_t* pcIp = NoPcIp,
                                       const std::uint8_t* boxIp = BoxIp);
    // A QX110 booted in the pair's box namespace with its network on the
    // pair's box device, attached over the serial line with the pair's
    // addresses: ready for requests over UDP.
    bool bootForNetwork(const zt::test::NetnsPair& pair, QStringList args, std::string* why);
};

// A second stage (QX230 unless told) in its serial loop.
struct SecondStage {
    std::unique_ptr<zt::test::BoxSimProcess> sim;
    PtyClient pty;

    bool boot(const QStringList& args, std::string* why, bool expectLoop = true,
              const QString& model = QStringLiteral("QX230"), const std::string& banner = Qx230Banner,
              const QString& boxIp = QStringLiteral("192.168.0.20"), const QString& netns = QString());
    // Sends the tool's request header and body over the serial line.
    void put(const std::string& body, std::uint32_t crc);
};

} // namespace simtest
