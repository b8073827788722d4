// A station's set-up in one file (--station FILE): its slots with their
// ports and box addresses, the command, the image and its expected CRC-32,
// the answers to the questions and the time-outs.  Either a small INI file
//
//   command = flash
//   image = qx110.img          ; relative to the station file's folder
//   crc32 = 0x1A2B3C4D
//   net = yes
//   pc-ip = 10.0.0.1
//   yes = yes
//   final-erase = no
//   timeout = 120
//   job-timeout = 1800
//   continuous = yes
//   count = 0
//   [slot 1]
//   port = /dev/serial/by-id/usb-...-if00-port0
//   box-ip = 10.0.0.21
//
// or the same as JSON: {"command": "flash", "image": "...", "crc32":
// "0x1A2B3C4D", ..., "slots": [{"name": "1", "port": "...", "box-ip":
// "..."}]}.  What the command line gives itself wins over the file.
#pragma once
#include "CliOptions.h"

#include <QString>

namespace zt::cli {

// Reads the station file into the options: false with *error saying why
// (the line, the key) when the file cannot be read or holds what it may not.
bool ApplyStationFile(const QString& path, CliOptions* options, QString* error);

// The standard CRC-32 (zlib's) of a whole file; false when it cannot be read.
bool FileCrc32(const QString& path, quint32* crc, qint64* size, QString* error);

// Whether text names a slot: letters, digits, '.', '_' and '-' (it goes
// into file names: the backup of a slot).
bool ValidSlotName(const QString& text);

} // namespace zt::cli
