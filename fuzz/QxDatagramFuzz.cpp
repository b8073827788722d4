// A UDP datagram with dispatch: datagrams from the box's address and from
// elsewhere, attached and not (a DISCOVER then starts the attach, whose
// answers are further datagrams of the input), through the poll and while
// a request of the tool waits for its answer.
#include "FuzzSupport.h"
#include "QxRig.h"
#include "ScriptedLink.h"
#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

using namespace zt;
using namespace zt::test;
using zt::fuzz::Input;

namespace {

void QueueOne(Rig& r, Input& in)
{
    const std::uint8_t kind = in.byte();
    const std::size_t n = (kind & 32) ? in.u16() % 2200 : in.byte();
    Bytes d;
    d.reserve(n + 7);
    if ((kind & 3) == 0) {
        in.takeInto(d, n);
    } else {
        const std::uint8_t op = (kind & 4) ? std::uint8_t(in.byte() % 16) : in.byte();
        const std::uint8_t seq = in.byte();
        in.takeInto(d, n);
        WrapAsRequest(d, 0, op, seq);
        if (kind & 16)
            d[in.byte() % d.size()] ^= std::uint8_t(1 << (in.byte() & 7));
    }
    Ipv4Address sender = r.link.remote;
    std::uint16_t port = QxUdpPort;
    if (kind & 64)
        sender = Ipv4Address::FromValue(in.u32());
    if (kind & 128)
        port = in.u16();
    r.link.queueUdp(d, sender, port);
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
    const bool attached = flags & 1;
    r.c.net.useNet = true;
    r.c.net.boxIp = QStringLiteral("192.168.1.20");
    r.c.net.pcIp = QStringLiteral("192.168.1.10");
    // An echo that is not answered takes its time.
    r.link.pingAnswer = [&](Ipv4Address, int ms) {
        const bool answered = (flags & 32) != 0;
        r.link.now += answered ? 1 : ms;
        return answered;
    };
    if (attached) {
        r.c.link_state = 1;
        r.c.udp_on = true;
        r.c.device = QxUdp;
        r.c.attach_allowed = 0;
    } else {
        r.c.link_state = 0;
        r.c.udp_on = (flags & 2) != 0;
        r.c.attach_allowed = 1;
    }
    r.c.rx_expected = in.byte();
    r.c.dl_base = 0x1000;
    r.c.dl_size = 8192;
    r.c.dl_buffer.assign(4096, 0);
    // Whatever the engine waits for comes as the next datagram.
    r.link.onPump = [&] {
        // Time passes while the tool works, whatever it reads; once the box
        // has said all it will, the waits run into their time-outs at once.
        r.link.now += in.empty() ? 1000 : 5;
        if (!in.empty() && r.link.udpIn.empty())
            QueueOne(r, in);
    };

    if (flags & 4) {
        std::uint8_t packet[QxLenNop];
        qxtest_build_nop(r.c, packet, sizeof packet);
        qxtest_request(r.c, packet, sizeof packet, QxUdp);
        zt::fuzz::CheckQxRig(r);
    }
    while (!in.empty()) {
        QueueOne(r, in);
        qxtest_poll(r.c);
        zt::fuzz::CheckQxRig(r);
        if (attached && (flags & 8))
            r.c.link_state = 1; // the box detached; it stays attached here
    }
    r.link.onPump = nullptr;
    return 0;
}
