// What the jobs on the service protocol share: the model's flash layout as
// the job found it, requests that belong to the job's connection, and the
// transport fallback while a job runs.
#pragma once
#include "qxtest/qxtest.h"
#include "common/BoxConstants.h"

#include <cstdint>
#include <functional>

namespace zt {

class BoxSession;
struct TBoxInfo;
struct qx_context;

// Data bytes of one upload packet.
inline constexpr int UploadBlock = 1024;
// Buffer of a request: the protocol's largest packet, so that an upload of a
// whole block (header, 1024 data bytes, checksum: 1039 bytes) fits.
inline constexpr int RequestBufferSize = QxMaxPacket;
static_assert(RequestBufferSize >= QxLenUploadHeader + UploadBlock, "an upload packet must fit");

// The recognised model's flash parameters, taken when a job starts.  A
// Disconnect during the job zero-fills BoxInfo; the job goes on failing with
// the numbers it began with instead of reading zeros (a lock loop stepping
// by a block size of 0 would never end).  Addresses and sizes are unsigned
// 32-bit values: the flash base plus the firmware area of the bigger models
// lies above the signed range.
struct FlashLayout {
    std::uint32_t loadAddr = 0;    // where uploads go in the box's memory
    std::uint32_t flashBase = 0;   // first flash byte
    std::uint32_t osSize = 0;      // firmware area, from flashBase
    std::uint32_t flashSize = 0;   // offset at which the flash ends
    std::uint32_t eraseBlock = 0;  // erase block size
    std::uint32_t progressMax = 0; // progress bar maximum while the box writes
    bool lockBits = false;
    bool erase = false;
    bool verify = false;

    static FlashLayout Of(const TBoxInfo& info);
};

// Sends a request of the running job on the context's current transport and
// waits for its answer, at most timeoutS whole seconds of the box's silence
// per transmission.  Once the connection the job started on is gone
// (Disconnect, an abort) it is aborted at once, without sending.  Without
// the network, a serial port whose device went away raises the job's
// failure with that reason.  whileWaiting, when given, runs once while the
// box handles the request (qxtest_ask's); it does not run when nothing is
// sent.
QxAnswer JobRequest(BoxSession& session, std::uint8_t* packet, int size, int timeoutS,
                    const std::function<void()>& whileWaiting = {});

// The same with the record's time-out of the moment (timeout_s) and the
// protocol's integer (the value, -1 without an answer): for a job whose
// steps set the record's time-out for a run of requests.
std::int32_t JobRequest(BoxSession& session, std::uint8_t* packet, int size);

// The box's CRC-32 register (from all ones, not inverted) over size bytes
// of its memory or flash from address (OP_CALCCRC32): the check of the
// flash job, the backup and the verify.
QxAnswer BoxCrc32(BoxSession& session, std::uint32_t address, std::uint32_t size, int timeoutS);
// The same with the record's time-out of the moment; -1 without an answer.
std::int32_t BoxCrc32(BoxSession& session, std::uint32_t address, std::uint32_t size);

// Reads size bytes from address into the context's download buffer
// (dl_base, dl_size, dl_buffer; OP_DOWNLOAD), as the backup reads the
// firmware area: the box's data packets fill it while the request waits.
// The count the box reports.  The caller checks it and dl_overrun.
QxAnswer DownloadRange(BoxSession& session, std::uint32_t address, std::uint32_t size, int timeoutS);

// While a job runs over the network the engine may carry a request that UDP
// loses four times over the serial line (and stays there while it works):
// a job on a lossy network then still gets through.  The attach switches
// this off once the box is ready; the job puts it back the way it found it.
class TransportFallback {
public:
    explicit TransportFallback(BoxSession& session);
    ~TransportFallback();
    TransportFallback(const TransportFallback&) = delete;
    TransportFallback& operator=(const TransportFallback&) = delete;

private:
    BoxSession& session_;
    std::uint32_t generation_;
    bool saved_;
};

} // namespace zt
