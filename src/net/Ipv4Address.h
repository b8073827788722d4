// An IPv4 address and the two ways the tool reads one from a text.
//
// The dotted quad: four decimal numbers separated by "."; the fourth runs to
// the end of the text, so "1.2.3.4.5" and "10.0.0.2." are not addresses.
// Used wherever an address is used as such (ping, the ARP lookup, the box
// address the protocol talks to).
//
// The part reading of the loader's configuration block and of the ATTACH
// addresses: the text is cut at "." up to four times and anything after a
// fourth "." is ignored, so "1.2.3.4.5" reads as 1.2.3.4.
//
// Both cut every number to its low eight bits (10.0.0.300 reads as
// 10.0.0.44) and never look a name up.
#pragma once
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace zt {

class Ipv4Address {
public:
    Ipv4Address() = default; // 0.0.0.0
    static Ipv4Address FromValue(std::uint32_t value) { return Ipv4Address(value); }
    static Ipv4Address FromOctets(const std::uint8_t octets[4]);

    // (a << 24) | (b << 16) | (c << 8) | d for a.b.c.d.
    std::uint32_t value() const { return value_; }
    std::uint8_t octet(int i) const { return std::uint8_t(value_ >> (8 * (3 - i))); }
    void toOctets(std::uint8_t out[4]) const;
    QString toString() const;

    bool operator==(const Ipv4Address& o) const { return value_ == o.value_; }
    bool operator!=(const Ipv4Address& o) const { return value_ != o.value_; }

    // The dotted quad; nothing when the text is not one.
    static std::optional<Ipv4Address> FromDottedQuad(const QString& text);
    // The same, raising EConvertError when the text is not one: a part that
    // is not a decimal number is named as the conversion names it ("'2.' is
    // not a valid integer value"); a text with fewer than four parts gives
    // "'<text>' is not a valid IPv4 address".
    static Ipv4Address ConvertDottedQuad(const QString& text);

    // The part reading: stores the octets it reads into out, first number
    // first, and returns how many there were (below 4 when the text ran
    // out, or when the fourth part is empty; the octets after them are left
    // as they were).  A part that is not a decimal number raises
    // EConvertError; the octets before it stay stored.
    static int ReadParts(const QString& text, std::uint8_t out[4]);

private:
    explicit Ipv4Address(std::uint32_t value) : value_(value) {}
    std::uint32_t value_ = 0;
};

} // namespace zt
