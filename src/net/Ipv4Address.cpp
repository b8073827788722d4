#include "net/Ipv4Address.h"

#include "common/Convert.h"
#include "common/Exceptions.h"

namespace zt {

namespace {

// The low eight bits of a decimal part; raises EConvertError for anything else.
std::uint8_t Octet(const QString& part)
{
    return static_cast<std::uint8_t>(StrToInt(part) & 0xFF);
}

// Splits a dotted quad into its four parts; false when there are fewer.
bool SplitDottedQuad(const QString& text, QString parts[4])
{
    qsizetype start = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype dot = text.indexOf(u'.', start);
        if (dot < 0)
            return false;
        parts[i] = text.mid(start, dot - start);
        start = dot + 1;
    }
    parts[3] = text.mid(start);
    return true;
}

} // namespace

Ipv4Address Ipv4Address::FromOctets(const std::uint8_t octets[4])
{
    return Ipv4Address((std::uint32_t(octets[0]) << 24) | (std::uint32_t(octets[1]) << 16)
                       | (std::uint32_t(octets[2]) << 8) | std::uint32_t(octets[3]));
}

void Ipv4Address::toOctets(std::uint8_t out[4]) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = octet(i);
}

QString Ipv4Address::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(octet(0)).arg(octet(1)).arg(octet(2)).arg(octet(3));
}

std::optional<Ipv4Address> Ipv4Address::FromDottedQuad(const QString& text)
{
    try {
        return ConvertDottedQuad(text);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

Ipv4Address Ipv4Address::ConvertDottedQuad(const QString& text)
{
    QString parts[4];
    if (!SplitDottedQuad(text, parts))
        throw EConvertError(QStringLiteral("'%1' is not a valid IPv4 address").arg(text));
    std::uint8_t octets[4];
    for (int i = 0; i < 4; ++i)
        octets[i] = Octet(parts[i]);
    return FromOctets(octets);
}

int Ipv4Address::ReadParts(const QString& text, std::uint8_t out[4])
{
    QString rest = text;
    for (int i = 0; i < 4; ++i) {
        if (rest.isEmpty())
            return i;
        const qsizetype dot = rest.indexOf(u'.');
        out[i] = Octet(dot < 0 ? rest : rest.left(dot));
        if (i == 3)
            break; // anything after a fourth "." is ignored
        if (dot < 0)
            return i + 1;
        rest = rest.mid(dot + 1);
    }
    return 4;
}

} // namespace zt
