// The service loader of the NOR-flash boxes once the boot code has started
// it: announces itself with OP_DISCOVER on the serial line until the PC
// attaches it, then executes the PC's requests on the transport each came
// on (serial line or UDP 20824) and sends requests of its own (download
// data, progress, detach), each until the PC acknowledges it.
#pragma once
#include "sim/EventLoop.h"
#include "sim/Faults.h"
#include "sim/Memory.h"
#include "sim/Network.h"
#include "sim/Options.h"
#include "sim/QxPacket.h"
#include "sim/SerialLine.h"
#include "sim/StaleJunk.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace boxsim {

class QxLoader {
public:
    static constexpr int DiscoverIntervalMs = 1000;
    static constexpr int OwnRequestTries = 8;
    static constexpr int OwnRequestTimeoutMs = 1000;

    QxLoader(EventLoop& loop, SerialLine& serial, const Options& options, Faults& faults, NorFlash& flash,
             SparseRam& ram, NetInterface& net);
    ~QxLoader();
    QxLoader(const QxLoader&) = delete;
    QxLoader& operator=(const QxLoader&) = delete;

    void start();
    void stop();
    bool running() const { return running_; }
    bool attached() const { return attached_; }

    void onSerialBytes(const std::uint8_t* data, std::size_t length);

    // Called when the box is to lose power (--power-cycle-after-requests).
    void setPowerFail(std::function<void()> powerFail) { powerFail_ = std::move(powerFail); }

private:
    EventLoop& loop_;
    SerialLine& serial_;
    const Options& options_;
    Faults& faults_;
    NorFlash& flash_;
    SparseRam& ram_;
    NetInterface& net_;

    bool running_ = false;
    bool attached_ = false;
    std::uint8_t boxIp_[4];
    std::uint8_t mac_[6];
    std::uint8_t pcIp_[4] = {0, 0, 0, 0};
    std::uint32_t baud_ = 115200;
    int udpFd_ = -1;
    Framer framer_;
    EventLoop::TimerId discoverTimer_ = 0;
    int discovers_ = 0;
    std::function<void()> powerFail_;
    StaleJunk junk_;
    std::int64_t lastToolPacketMs_ = 0;

    // The PC's requests.
    int lastSeq_ = -1;            // sequence of the last request executed
    std::int32_t lastResult_ = 0; // and its result
    bool lastAnswered_ = false;
    bool busy_ = false;           // a request is being executed
    int busySeq_ = -1;
    int requestsSinceAttach_ = 0;
    Transport lastTransport_ = Transport::Serial;

    // The box's own requests.
    std::uint8_t boxSeq_ = 0;
    bool waitingAck_ = false;
    std::uint8_t waitSeq_ = 0;
    bool acked_ = false;

    void sendDiscover();
    void onUdp();
    void onPacket(Bytes packet, Transport transport);
    void onAck(const Bytes& packet, Transport transport);
    void onAttach(const Bytes& packet, Transport transport);
    void onRequest(const Bytes& packet, Transport transport);
    // Executes a request; false when it is to go unanswered.
    bool execute(const Bytes& packet, Transport transport, std::int32_t* result);
    void answer(std::uint8_t seq, std::int32_t result, Transport transport);
    void send(Bytes packet, Transport transport);
    // Sends one of the box's own requests and waits for its acknowledgement,
    // up to OwnRequestTries transmissions.
    bool boxRequest(const Bytes& packet, Transport transport);
    std::uint8_t nextBoxSeq() { return ++boxSeq_; }
    void detach(Transport transport);
    // --power-cycle-after-requests: true when this request is the one at
    // which the power fails.
    bool powerFailsNow();
    // Sends bytes as they are: no loss or corruption rates.
    void sendRaw(const Bytes& packet, Transport transport);
    bool idleForJunk() const;

    std::int32_t doUpload(const Bytes& p);
    // No value: the request is not answered.
    std::optional<std::int32_t> doDownload(const Bytes& p, Transport transport);
    std::int32_t doCalcCrc(const Bytes& p);
    std::int32_t doErase(const Bytes& p, Transport transport);
    std::int32_t doCopy(const Bytes& p, Transport transport);
    std::int32_t doLock(const Bytes& p);

    // Reads box memory (RAM or flash) for a download or checksum.
    bool readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;
    // The same, bytes outside both memories read 0xA5.
    void readOrFill(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;

    // OP_PROGRESS while erasing or programming: at about every 5 % of the
    // work, scaled to the model's progress maximum (or what
    // --progress-values makes of it).
    class Progress {
    public:
        Progress(QxLoader& loader, Transport transport, std::uint64_t total);
        void advance(std::uint64_t done);

    private:
        QxLoader& loader_;
        Transport transport_;
        std::uint64_t total_;
        std::uint64_t step_;
        std::uint64_t next_;
        int sent_ = 0;
    };
};

} // namespace boxsim
