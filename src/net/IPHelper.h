// Hardware addresses from the kernel's ARP table.
#pragma once
#include <QString>
#include <cstdint>

namespace zt {

// True when the ARP table can be read on this system.
bool LoadIpHlpApi();

// MAC text ("02-5A-7E-12-34-56") that the ARP table holds for the dotted
// quad address; "" when there is none.
QString GetMacForIp(const QString& address);

// The same lookup over the text of an ARP table in the form of
// /proc/net/arp (header line, then one row per entry).
QString MacFromArpTable(const QString& table, const QString& address);

// Two upper-case hex digits per byte joined by "-"; length 0 gives
// "00-00-00-00-00-00".
QString MacText(const std::uint8_t* bytes, int length);

} // namespace zt
