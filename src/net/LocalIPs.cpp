#include "net/LocalIPs.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace zt {

QStringList LocalIPv4Addresses()
{
    // The addresses of the interfaces that are up, interface by interface in
    // the order the system lists them.
    QStringList result;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            result.append(address.toString());
    }
    return result;
}

} // namespace zt
