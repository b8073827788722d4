// The serial framer with dispatch: bytes from the box's serial line, framed
// byte by byte, through the receive queue and the poll, and while a request
// of the tool waits for its answer.  Parts of the input are packets the
// target completes (magic, length, checksum), so that fuzzing reaches
// dispatch and not only the framer's rejections.
#include "FuzzSupport.h"
#include "QxRig.h"
#include "ScriptedLink.h"
#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

using namespace zt;
using namespace zt::test;
using zt::fuzz::Input;

namespace {

// One piece of the stream, appended to out: raw bytes, or a packet built
// from the input.
void AppendPiece(Input& in, Bytes& out)
{
    const std::uint8_t kind = in.byte();
    const std::size_t n = in.byte();
    if ((kind & 3) == 0) {
        in.takeInto(out, n);
        return;
    }
    const std::uint8_t op = (kind & 4) ? std::uint8_t(in.byte() % 16) : in.byte();
    const std::uint8_t seq = in.byte();
    const std::size_t start = out.size();
    in.takeInto(out, n);
    const std::size_t operands = out.size() - start;
    if (op == OP_UPLOAD && (kind & 8) && operands >= 8) {
        // Download data: address and length that agree with the data.
        const std::uint32_t len = std::uint32_t(operands - 8);
        out[start + 4] = std::uint8_t(len >> 24);
        out[start + 5] = std::uint8_t(len >> 16);
        out[start + 6] = std::uint8_t(len >> 8);
        out[start + 7] = std::uint8_t(len);
    }
    WrapAsRequest(out, start, op, seq);
    if (kind & 16) // damaged on the way
        out[start + in.byte() % (out.size() - start)] ^= std::uint8_t(1 << (in.byte() & 7));
}

// One piece on its own (the buffer is reused from piece to piece).
const Bytes& Piece(Input& in)
{
    static Bytes piece;
    piece.clear();
    AppendPiece(in, piece);
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zt::fuzz::Init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    Rig& r = zt::fuzz::FreshQxRig();
    r.link.recordSent = false;
    r.c.link_state = (flags & 1) ? 1 : 0;
    r.c.attach_allowed = 0;
    r.c.rx_expected = in.byte();
    r.c.dl_base = 0x1000;
    r.c.dl_size = (flags & 2) ? 8192 : 4096; // more than the buffer holds, or all of it
    r.c.dl_buffer.assign(4096, 0);

    switch ((flags >> 2) & 3) {
    case 0: // byte by byte at the framer, with pauses between pieces
        while (!in.empty()) {
            for (std::uint8_t b : Piece(in))
                qxtest_parse_byte(r.c, b);
            r.link.now += in.byte() * 4;
            zt::fuzz::CheckQxRig(r);
        }
        break;
    case 1: // through the receive queue and the poll
        while (!in.empty()) {
            r.link.queueSerial(Piece(in));
            for (int i = in.byte() & 3; i >= 0; --i)
                qxtest_poll(r.c);
            if ((in.byte() & 15) == 0)
                qxtest_flush(r.c);
            zt::fuzz::CheckQxRig(r);
        }
        break;
    default: { // a request waits for its answer while the bytes arrive
        r.link.consoleParses = true;
        r.link.onPump = [&] {
            // Time passes while the tool works; once the box has said all it
            // will, the waits run into their time-outs at once.
            r.link.now += in.empty() ? 1000 : 5;
            if (!in.empty())
                r.link.queueSerial(Piece(in));
        };
        std::uint8_t packet[QxLenCalcCrc32];
        if (flags & 16)
            qxtest_build_nop(r.c, packet, sizeof packet);
        else
            qxtest_build_calccrc32(r.c, packet, sizeof packet, 0x1000, 0x100);
        const std::int32_t result = qxtest_request(r.c, packet, sizeof packet, QxSerial);
        (void)result;
        r.link.onPump = nullptr;
        zt::fuzz::CheckQxRig(r);
        break;
    }
    }
    return 0;
}
