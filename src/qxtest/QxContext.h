// The service protocol's state record and the numbers that rule it.
#pragma once
#include "common/BoxConstants.h"
#include "qxtest/QxLink.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zt {

// Transports, as requests and packets name them.
enum QxTransport : int {
    QxCurrent = -1, // the context's device
    QxSerial = 0,
    QxUdp = 1,
};

inline constexpr int QxSerialRingSize = 20481;  // positions 0 .. 20480
inline constexpr int QxRxBufferSize = 2049;

// Timing and retries.
inline constexpr std::int64_t QxFrameGapMs = 500; // a frame stalled this long is dropped
inline constexpr int QxWaitSliceMs = 10;          // longest sleep of a wait between polls
inline constexpr int QxTransmissions = 7;         // a request goes out at most this often
inline constexpr int QxSwitchAfter = 4;           // transmissions before trying the other transport
inline constexpr int QxDefaultTimeoutS = 1;       // inactivity time-out of a wait

// The attach.
inline constexpr int QxAttachTimeoutS = 4;     // inactivity time-out of the ATTACH request
inline constexpr int QxBoxPingAttempts = 5;    // counted echo attempts before the UDP link opens
inline constexpr int QxBoxPingTimeoutMs = 500;
inline constexpr int QxBoxPingFastFailCapS = 5; // fast failures end the wait after this
inline constexpr int QxBoxPingFastFailPauseMs = 50; // between a fast failure and the next echo
inline constexpr int QxNopChecks = 2;
inline constexpr int QxNopCheckGapMs = 10;

// Download data moves the progress display every this many bytes.
inline constexpr int QxProgressStep = 10240;

struct qx_context {
    std::uint8_t box_ip[4];
    std::uint8_t pc_ip[4];
    std::int32_t device;          // 0 serial line, 1 UDP
    std::int32_t baud;
    std::int32_t rx_pos;
    std::uint8_t rx_buf[QxRxBufferSize];
    std::int64_t rx_started;      // clock time of the frame's first byte
    bool udp_on;
    std::uint8_t mac[6];
    std::uint8_t tx_seq;
    std::uint8_t rx_expected;
    std::uint8_t acked_seq;
    std::int32_t link_state;      // -1 closing, 0 no box, 1 box ready
    std::int32_t result;
    std::int32_t dl_base;
    std::vector<std::uint8_t> dl_buffer;
    std::int32_t dl_size;
    // Download data the box sent in this transmission of the OP_DOWNLOAD
    // request, stored or not; more than dl_size (while a download buffer
    // is set up) is a box that does not stop: dl_overrun, and the request
    // ends failed at once.  Cleared when the next request starts.
    std::int64_t dl_received;
    bool dl_overrun;
    std::int64_t last_activity;   // clock time
    std::int32_t retries;
    std::int32_t timeout_s;
    std::int32_t processing;
    std::int32_t attach_allowed;
    std::int32_t use_net;
    std::uint8_t ser_ring[QxSerialRingSize];
    std::int32_t ser_write;
    std::int32_t ser_read;
    bool ser_pending;
    bool try_other_device;
    bool ping_ok;
    // Result carried by the last ACK received.  `result` is also written by
    // every request of the box that is handled, so a box request arriving
    // right behind an ACK must not change what the request returns.
    std::int32_t acked_result;

    // Not part of the record: what the protocol runs on.  qxtest_zero keeps
    // these.
    QxLink* link = nullptr;
    QxView* view = nullptr;
    std::function<std::int64_t()> clock; // milliseconds; empty: the monotonic clock
    QxNetSettings net;                   // handed over at Connect
    // The hardware address the box announced in its DISCOVER (mac is
    // replaced by the fixed one when the network settings are loaded).
    std::uint8_t announced_mac[6] = {};
    bool mac_announced = false;
};

// The context's clock in milliseconds.
std::int64_t qxtest_now(const qx_context& c);

} // namespace zt
