// The names the system gives serial adapters: the links under
// /dev/serial/by-id, named after the adapter's maker, product and serial
// number, that point at the adapter's device node.
#pragma once
#include <QHash>
#include <QString>

namespace zt {

inline constexpr char SerialByIdFolder[] = "/dev/serial/by-id";

// The adapter's name a link's name holds:
// "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0" gives
// "FTDI FT232R USB UART A10K1234".  "" when nothing is left of it.
QString AdapterNameFromLink(const QString& linkName);

// The device nodes the links of `folder` point at (by their resolved
// paths), each with its adapter's name.  Empty when the folder does not
// exist (no adapter is plugged in); links to nothing are left out.
QHash<QString, QString> SerialAdapterNames(const QString& folder = QString::fromLatin1(SerialByIdFolder));

// The adapter's name of a port from such a table, "" when none is known.
// A port named by a link is resolved first.
QString AdapterNameOf(const QString& port, const QHash<QString, QString>& names);

} // namespace zt
