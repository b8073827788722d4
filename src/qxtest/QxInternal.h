// Helpers the protocol's modules share (not for callers).
#pragma once
#include "qxtest/qxtest.h"

#include <QString>
#include <cstdint>

namespace zt::qxdetail {

// The connection flag, false without a link.
bool Connected(const qx_context& c);
// The box is reached over the serial line alone and its device has gone
// away: every wait for the box is over.
bool SerialLineLost(const qx_context& c);

// "a.b.c.d" of four address bytes.
QString Dotted(const std::uint8_t ip[4]);

// The bytes of a packet as traced: two hex digits and a blank each.
QString Dump(const std::uint8_t* packet, int length);

// One step of input.  True when it took a serial packet or read a
// datagram, so that more input may already be waiting.
bool PollOnce(qx_context& c);

} // namespace zt::qxdetail
