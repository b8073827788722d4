// The floor of the UDP flash figure: a minimal blocking stop-and-wait client
// of the service protocol, with the tool's packets (1024-byte OP_UPLOAD
// blocks, each sent once with sendto and its acknowledgement awaited with a
// blocking recvfrom), against the same simulated box in the same pair of
// network namespaces.
#pragma once
#include <QString>
#include <cstdint>

namespace zt::test {
class NetnsPair;
}

namespace zt::bench {

struct FloorResult {
    double seconds = 0;     // the upload alone, first send to last acknowledgement
    std::int64_t bytes = 0;
    int retries = 0;        // blocks sent again after a second without an answer
    double cpuSeconds = 0;  // the client thread's CPU time in the upload
    double turnaroundUs = 0; // mean time from an acknowledgement received to the next block sent
};

// Boots a QX110 in the pair's box namespace, attaches it over the serial
// line for the network, uploads `bytes` of the image pattern to its memory
// over UDP and checks the box's CRC of what arrived.  False with a reason
// when anything fails.
bool RunUdpFloor(zt::test::NetnsPair& pair, const QString& imagePath, std::int64_t bytes, FloorResult* result,
                 QString* error);

} // namespace zt::bench
