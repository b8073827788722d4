// The boxes of one zentaro-cli run: which serial port each box hangs on and
// which address its loader is prepared with.
//
// --port may be given more than once, one box per port, in the order given.
// --box-ip is then given either once (the first box's address; each next
// box gets the next address in the last number: .20, .21, ...) or once per
// port in the same order.  Without --box-ip the first box takes the default
// the single box takes today (the stored setting, or 192.168.0.20) and the
// next ones count up from it.  Counting never leaves the first address's
// last number range: past .254 there is no address for the next box and the
// plan is refused (exit 2), rather than wrapping to .0, .255 or into another
// network.  The addresses are planned with or without --net: the loader's
// configuration block carries the box's address either way.
//
// Refused as well: a count of --box-ip that is neither 1 nor the number of
// ports, an address that two boxes would share, and two ports that are the
// same device (the same device and inode when both exist, else the same
// absolute path), and two slots of one name (two ports whose basenames
// clash are fine when their slots are named).
#pragma once
#include "CliOptions.h"

#include <QString>
#include <optional>
#include <vector>

namespace zt::cli {

struct PlannedBox {
    QString slot;   // the slot's name: as given (--port NAME=PATH), else the port's basename
    QString port;   // the serial device, as given (absolute)
    QString boxIp;  // the address the box's loader is prepared with
    bool boxIpGiven = false; // from --box-ip, not the default or counted
};

// The address the loader examples use: the default when nothing is stored.
inline constexpr const char DefaultBoxIpText[] = "192.168.0.20";

// The stored settings' port and box address (the window's), the box
// address falling back to DefaultBoxIpText; only read.
QString StoredPort();
QString StoredBoxIp();

// The address after `address` for the next box: its last number plus one;
// nothing when that would pass .254 (or the text is no dotted quad).
std::optional<QString> NextBoxIp(const QString& address);

// Whether two port paths are the same device.
bool SamePort(const QString& a, const QString& b);

// The boxes of a run from the command line's ports and box addresses.
// defaultPort is the port when no --port is given (the stored one, may be
// empty: the run then says that no port was chosen); defaultBoxIp the
// first box's address when no --box-ip is given (what the single box would
// use).  ExitOk with *boxes filled, or ExitUsage with *error saying why.
int PlanBoxes(const CliOptions& options, const QString& defaultPort, const QString& defaultBoxIp,
              std::vector<PlannedBox>* boxes, QString* error);

} // namespace zt::cli
