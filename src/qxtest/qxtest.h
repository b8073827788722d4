// The qxtest service protocol: state record, framing, transports, request
// engine, dispatch and attach.  The PC is the protocol's "server".
//
// Everything runs on the window thread.  Waits poll input, and input
// processing dispatches the box's packets, so handlers are re-entered from
// inside their own waits (a DISCOVER runs the whole attach inside its own
// dispatch).
#pragma once
#include "qxtest/QxContext.h"
#include "qxtest/QxFraming.h"
#include "qxtest/QxLink.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace zt {

// Connect: every field of the record zero, the download buffer empty (link,
// view, clock and network settings kept).
void qxtest_zero(qx_context& c);

// Start of a protocol phase, and Disconnect.
void qxtest_reset(qx_context& c);
// Discards what waits in the serial queue and, with the network path in
// use, the datagrams that queued up on the socket: answers that arrive
// while no exchange runs are stale.
void qxtest_flush(qx_context& c);
void qxtest_touch(qx_context& c);

// Serial receive queue.
void qxtest_serial_put(qx_context& c, const std::uint8_t* bytes, int count);
bool qxtest_serial_take(qx_context& c, std::uint8_t& out);

// Frames one byte at the context's clock and hands a complete frame to
// qxtest_receive_packet on the serial transport: 1, 0 or -1.
int qxtest_parse_byte(qx_context& c, std::uint8_t byte);
void qxtest_receive_packet(qx_context& c, const std::uint8_t* packet, int transport);
void qxtest_poll(qx_context& c);
void qxtest_send(qx_context& c, const std::uint8_t* packet, int transport);

// What a request came back with: the box's answer and its value, no
// answer (every transmission went unacknowledged, the serial line went
// away, a download overran), or the end of the connection (Disconnect, an
// abort) before an answer came.  The box itself answers a request it could
// not carry out with -1: that is an answer with the value -1, which the
// caller judges (for a CRC-32 it cannot be told from a register of all
// ones, and counts as no CRC).
struct QxAnswer {
    enum class Kind { Answered, NoAnswer, Aborted };
    Kind kind = Kind::NoAnswer;
    std::int32_t value = 0; // the box's result (answered only)

    bool answered() const { return kind == Kind::Answered; }
    bool aborted() const { return kind == Kind::Aborted; }
    // The value, or -1 without an answer: for results that are counts or
    // codes, where -1 is never a value the box gives.
    std::int32_t orMinusOne() const { return answered() ? value : -1; }
    static QxAnswer With(std::int32_t value) { return {Kind::Answered, value}; }
};

// Engine and dispatch.
// Sends the packet and waits for its acknowledgement: at most timeoutS
// whole seconds without anything from the box per transmission (the wait
// in progress reads it from the record's timeout_s, which holds it for
// the request's duration).  whileWaiting, when given, runs once after the
// first transmission left and before the wait for the answer (the next
// block's read); it sends nothing, and keeps its failures to itself.
QxAnswer qxtest_ask(qx_context& c, std::uint8_t* packet, int size, int transport, int timeoutS,
                    const std::function<void()>& whileWaiting = {});
// The same with the record's timeout_s and the protocol's integer result
// (the value, -1 without an answer).
std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport);
// The same, with whileWaiting as qxtest_ask runs it.
std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport,
                            const std::function<void()>& whileWaiting);
int qxtest_wait_ack(qx_context& c);
void qxtest_dispatch(qx_context& c, const std::uint8_t* packet, int size, int transport);

// Attach.
void qxtest_attach(qx_context& c);
void qxtest_net_settings(qx_context& c);
int qxtest_parse_ip(const QString& text, std::uint8_t target[4]);

} // namespace zt
