// The PC's own IPv4 addresses.
#pragma once
#include <QStringList>

namespace zt {

// Every IPv4 address of the network interfaces, dotted decimal, in the
// order the system reports them (loopback included).
QStringList LocalIPv4Addresses();

} // namespace zt
