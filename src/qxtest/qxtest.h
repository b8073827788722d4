// The qxtest service protocol: state record, framing, transports, request
// engine, dispatch and attach.  The PC is the protocol's "server".
#pragma once
#include "common/BoxConstants.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace zt {

// What the protocol needs of the program around it: the main window's event
// pump and fields, the serial port, the UDP component, the shared event.
class QxHost {
public:
    virtual ~QxHost() = default;

    virtual bool qxConnected() const = 0;     // connection flag (Connect button's tag != 0)
    virtual void qxProcessMessages() = 0;     // main window's event pump
    virtual bool qxSignalEvent() = 0;         // set QXHANDLE01; false when that failed
    virtual void qxWaitEvent(int ms) = 0;     // sleep on QXHANDLE01, at most ms

    // Serial line: one write; bytes written (errors of the port are swallowed).
    virtual int qxSerialWrite(const std::uint8_t* data, int length) = 0;

    // UDP component.
    virtual int qxUdpSend(const std::uint8_t* data, int length) = 0;
    virtual int qxUdpRecv(std::uint8_t* buffer, int size, std::uint32_t& sender) = 0;
    virtual std::uint32_t qxUdpRemoteAddress() const = 0;
    virtual void qxUdpConfigure(const QString& remoteHost, std::uint16_t remotePort,
                                std::uint16_t localPort) = 0;
    virtual bool qxUdpOpen() = 0;             // Activate, SetActive(true); the active flag

    // Main window.
    virtual void qxSetProgress(int position) = 0;           // PB_Progress position
    virtual void qxSetBytesPanel(const QString& text) = 0;  // StatusBar1 panel 2
    virtual void qxSetStatus(const QString& text) = 0;      // Lb_Status
    virtual void qxRepaint() = 0;
    virtual bool qxUseNet() const = 0;                      // CB_UseNet ticked
    virtual QString qxBoxIPText() const = 0;                // BoxIP
    virtual QString qxPcIPText() const = 0;                 // PcIP
    virtual void qxDisablePing() = 0;                       // Bt_Ping disabled
    virtual void qxEnableButtons(bool enable) = 0;          // EnableButtons
    virtual bool qxPing(const QString& address, int timeoutMs) = 0; // doPing
};

inline constexpr int QxSerialRingSize = 20481;
inline constexpr int QxRxBufferSize = 2049;

struct qx_context {
    std::uint8_t box_ip[4];
    std::uint8_t pc_ip[4];
    std::int32_t device;          // 0 serial line, 1 UDP
    std::int32_t baud;
    std::int32_t rx_pos;
    std::uint8_t rx_buf[QxRxBufferSize];
    std::int64_t rx_started;      // NowMs() of the frame's first byte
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
    std::int64_t last_activity;   // NowMs()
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

    // Not part of the record: the services the protocol runs on.  Kept by
    // qxtest_zero.
    QxHost* host = nullptr;
};

// Connect: every field zero, the download buffer empty (host kept).
void qxtest_zero(qx_context& c);

// Framing and transports.
void qxtest_reset(qx_context& c);
void qxtest_flush(qx_context& c);
void qxtest_touch(qx_context& c);
void qxtest_serial_put(qx_context& c, const std::uint8_t* bytes, int count);
bool qxtest_serial_take(qx_context& c, std::uint8_t& out);
int qxtest_parse_byte(qx_context& c, std::uint8_t byte);
void qxtest_receive_packet(qx_context& c, const std::uint8_t* packet, int transport);
void qxtest_poll(qx_context& c);
void qxtest_send(qx_context& c, const std::uint8_t* packet, int transport);
std::uint8_t qxtest_checksum(const std::uint8_t* packet);
std::uint8_t qxtest_byte(std::uint32_t value, int n);

// Request builders: write the packet into buffer, return its length.
int qxtest_build_attach(qx_context& c, std::uint8_t* buffer, int size);
int qxtest_build_nop(qx_context& c, std::uint8_t* buffer, int size);
int qxtest_build_upload(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                        std::uint32_t count, const std::uint8_t* data);
int qxtest_build_download(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                          std::uint32_t length);
int qxtest_build_calccrc32(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                           std::uint32_t length);
int qxtest_build_flasherase(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t address,
                            std::uint32_t length);
int qxtest_build_flashcopy(qx_context& c, std::uint8_t* buffer, int size, std::uint32_t flashAddress,
                           std::uint32_t sourceAddress, std::uint32_t length);
int qxtest_build_flashlock(qx_context& c, std::uint8_t* buffer, int size, int mode,
                           std::uint32_t address, std::uint32_t length);
int qxtest_build_ack(qx_context& c, std::uint8_t* buffer, int size, std::uint8_t sequence,
                     std::int32_t result);

// Engine and dispatch.
std::int32_t qxtest_request(qx_context& c, std::uint8_t* packet, int size, int transport);
int qxtest_wait_ack(qx_context& c);
void qxtest_dispatch(qx_context& c, const std::uint8_t* packet, int size, int transport);

// Attach.
void qxtest_attach(qx_context& c);
void qxtest_net_settings(qx_context& c);
int qxtest_parse_ip(const QString& text, std::uint8_t target[4]);

} // namespace zt
