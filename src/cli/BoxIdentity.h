// Who a box of a result is: its model, its MAC, its address, the transport
// its job went over, the image and how long the job took.
#pragma once
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace zt {
class BoxSession;
}

namespace zt::cli {

struct BoxIdentity {
    QString model;     // "" before a banner was recognised
    QString mac;       // as the box announced it (DISCOVER), over TCP the ARP entry; "" when unknown
    QString boxIp;     // the box's address; "" over the serial line alone
    QString transport; // "udp", "serial" or "tcp"; "" when no box was ready
    qint64 imageSize = -1;             // flash, verify: the image
    std::optional<quint32> imageCrc;   // its standard CRC-32
    qint64 durationMs = -1;            // the job's, from its start to its end
    // The PC's ARP entry for the box's address (udp, tcp; "" when none).
    QString neighbourMac;
    // Another device's MAC on the box's address, or a box that announced
    // another MAC during the job ("" when none was seen).
    QString otherMac;
};

// Whether the box changed within its job: the MAC its loader announced at
// the start and at the end (or the ARP entry for its address) differ.  The
// message that says so, or "".
QString MacChange(const BoxIdentity& atStart, const BoxIdentity& atEnd, QString* otherMac);

// The box as the session knows it; on the session's thread.  The image
// and the duration are the run's to fill in.
BoxIdentity ReadIdentity(BoxSession& session);

// The identity as the result's JSON fields ("model", "mac", "box_ip",
// "transport", "image_size", "image_crc32", "duration_ms", "other_mac";
// what is unknown is left out) inserted into event.
void InsertIdentity(QJsonObject& event, const BoxIdentity& box);

// The identity for people: "QX110, MAC 02-5A-7E-00-00-01, 10.0.0.21 udp,
// image 1048576 bytes CRC-32 0x1A2B3C4D, 12.3 s" (what is unknown left out).
QString IdentityText(const BoxIdentity& box);

// "0x1A2B3C4D".
QString Crc32Hex(quint32 value);

} // namespace zt::cli
