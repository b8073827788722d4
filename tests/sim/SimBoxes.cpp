/*
 * Starts a simulated box, plays the boot dialogue over its pseudo-terminal and brings it to the
 * state a test begins from. A NOR box is ready once its loader has been accepted; the caller then
 * waits for an announcement and attaches, or has bootForNetwork do it all. A second stage is ready
 * once it has reported its serial loop, after which put() streams an upload without reading the
 * answer. The helpers build test data whose misplacement shows and read fields from event lines.
 */
#include "SimBoxes.h"

#include "common/BoxConstants.h"
#include "loader/Crc32.h"

#include <arpa/inet.h>
#include <cstring>

namespace simtest {

using namespace std::string_literals;
using zt::test::BoxSimOptions;
using zt::test::BoxSimProcess;

// The banner contains a zero byte. The s suffix keeps the full length, where a plain C string
// would end after the Q.
const std::string Qx110Banner = "Sylvaran Q\0X110\r"s;
const std::string Qx230Banner = "Sylvaran Q\0X230\r"s;
const std::uint8_t ToolMac[6] = {0x02, 0x5A, 0x7E, 0x00, 0x00, 0xFF};
const std::uint8_t BoxIp[4] = {192, 168, 0, 20};
const std::uint8_t NoPcIp[4] = {0, 0, 0, 0};

QString Field(const QString& line, const char* key)
{
    return BoxSimProcess::field(line, QString::fromLatin1(key));
}

void Octets(const QString& ip, std::uint8_t out[4])
{
    in_addr a{};
    inet_pton(AF_INET, ip.toLatin1().constData(), &a);
    std::memcpy(out, &a.s_addr, 4);
}

std::uint32_t Crc(const Bytes& data)
{
    return zt::CalcCrc32Pieces(0xFFFFFFFFu, data.data(), data.size());
}

Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    // Steps of 31 repeat every 256 bytes, so i >> 8 shifts each further block by one. With seed 1,
    // byte 0 is 1 and byte 256 is 2, and swapped blocks change the CRC.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed + i * 31 + (i >> 8));
    return b;
}

Bytes Upload(std::uint8_t seq, std::uint32_t address, const Bytes& data)
{
    return boxsim::BuildUpload(seq, address, data.data(), static_cast<std::uint32_t>(data.size()));
}

std::string Body(std::size_t n)
{
    std::string s(n, '\0');
    // As 13 is odd, 256 bytes in a row take every value once, so the body includes zeros and line
    // ends that a text-minded receiver would trip over.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + 5);
    return s;
}

QStringList EventsWith(const BoxSimProcess& sim, const char* name, const char* key, const QString& value)
{
    QStringList out;
    for (const QString& line : sim.eventsNamed(QString::fromLatin1(name))) {
        if (Field(line, key) == value)
            out << line;
    }
    return out;
}

bool QxBox::boot(const QStringList& args, std::string* why, const QString& model, const std::string& banner,
                 const QString& netns)
{
    sim = std::make_unique<BoxSimProcess>(BoxSimOptions{model, args, netns, 50});
    QString error;
    if (!sim->start(&error)) {
        *why = error.toStdString();
        return false;
    }
    if (!pty.open(sim->ptyPath()))
        return false;
    // The client works through the link and the link through the terminal, so they are built in
    // this order.
    link = std::make_unique<SerialLink>(pty);
    qx = std::make_unique<QxClient>(*link);
    return reboot(why, model, banner);
}

bool QxBox::reboot(std::string* why, const QString& model, const std::string& banner)
{
    // Counting first makes this work after a power cycle too: with one acceptance already logged,
    // it waits for the second.
    const int accepted = sim->eventCount(QStringLiteral("loader-accepted"));
    if (!BootAndUpload(pty, banner, PrepareLoader(model, QString()), why))
        return false;
    if (!sim->waitForEventCount(QStringLiteral("loader-accepted"), accepted + 1, 30000)) {
        *why = "loader not accepted: " + sim->stderrLog().toStdString();
        return false;
    }
    return true;
}

bool QxBox::waitForDiscover(std::string* why, int timeoutMs)
{
    auto d = qx->waitForPacket(zt::OP_DISCOVER, timeoutMs);
    if (!d) {
        *why = "no OP_DISCOVER";
        return false;
    }
    discover = *d;
    return true;
}

std::optional<std::int32_t> QxBox::attach(int timeoutMs, const std::uint8_t* pcIp, const std::uint8_t* boxIp)
{
    return qx->request(QxClient::Attach(ToolMac, boxIp, pcIp), timeoutMs);
}

bool QxBox::bootForNetwork(const zt::test::NetnsPair& pair, QStringList args, std::string* why)
{
    args << QStringLiteral("--net-if") << pair.boxDevice();
    if (!boot(args, why, QStringLiteral("QX110"), Qx110Banner, pair.boxNamespace()) || !waitForDiscover(why))
        return false;
    std::uint8_t boxIp[4], pcIp[4];
    Octets(pair.options().boxIp, boxIp);
    Octets(pair.options().toolIp, pcIp);
    // A timeout gives an empty optional, which also differs from 0 and counts as failure.
    if (attach(5000, pcIp, boxIp) != 0) {
        *why = "the box did not take the ATTACH";
        return false;
    }
    return true;
}

bool SecondStage::boot(const QStringList& args, std::string* why, bool expectLoop, const QString& model,
                       const std::string& banner, const QString& boxIp, const QString& netns)
{
    sim = std::make_unique<BoxSimProcess>(BoxSimOptions{model, args, netns, 50});
    QString error;
    if (!sim->start(&error)) {
        *why = error.toStdString();
        return false;
    }
    if (!pty.open(sim->ptyPath()) || !BootAndUpload(pty, banner, PrepareLoader(model, boxIp), why))
        return false;
    if (!pty.waitFor("2ND STAGE", 10000)) {
        *why = "no 2ND STAGE: " + sim->stderrLog().toStdString();
        return false;
    }
    pty.write("T");
    if (expectLoop && !pty.waitFor("entering serial loop...\r\n", 5000)) {
        *why = "no serial loop";
        return false;
    }
    return true;
}

void SecondStage::put(const std::string& body, std::uint32_t crc)
{
    pty.write("PUT /FLASH HTTP/1.1\r\n");
    pty.write("Content-Length: " + std::to_string(body.size()) + "\r\n");
    pty.write("Content-Type: application/x-flash-image\r\n");
    pty.write("X-Content-CRC: " + std::to_string(crc) + "\r\n");
    pty.write("\n");
    // A body of 5000 bytes goes out as nine pieces of 512 and a last one of 392, as substr stops
    // at the end.
    for (std::size_t at = 0; at < body.size(); at += 512)
        pty.write(body.substr(at, 512));
}

} // namespace simtest
