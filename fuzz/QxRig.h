// The protocol targets' context and scripted link, as after Connect, fresh
// for every input (one allocation for the whole run).
#pragma once
#include "ScriptedLink.h"
#include "FuzzSupport.h"
#include "common/BoxConstants.h"
#include "qxtest/qxtest.h"

namespace zt::fuzz {

// Appends a request packet (magic, length, opcode, sequence, operands,
// checksum) whose operands are the last `operands` bytes of out already:
// the packet is built where the input put its bytes, without a copy.
inline void WrapAsRequest(Bytes& out, std::size_t start, std::uint8_t opcode, std::uint8_t seq)
{
    const std::size_t operands = out.size() - start;
    const std::size_t length = 6 + operands + 1;
    const std::uint8_t head[6] = {QxMagic0, QxMagic1, std::uint8_t(length >> 8), std::uint8_t(length), opcode, seq};
    out.insert(out.begin() + std::ptrdiff_t(start), head, head + 6);
    std::uint8_t x = 0;
    for (std::size_t i = start; i < out.size(); ++i)
        x ^= out[i];
    out.push_back(x);
}

inline zt::test::Rig& FreshQxRig()
{
    static zt::test::Rig* rig = new zt::test::Rig;
    zt::test::Rig& r = *rig;
    zt::test::ScriptedLink& l = r.link;
    l.onPump = nullptr;
    l.onSend = nullptr;
    l.now = 1000000;
    l.connectionFlag = true;
    l.generationCounter = 1;
    l.serialIn.clear();
    l.udpIn.clear();
    l.consoleParses = false;
    l.remote = Ipv4Address::FromValue(0xC0A80114);
    l.udpOpenOk = true;
    l.sent.clear();
    l.pinged.clear();
    l.pingAnswer = [](Ipv4Address, int) { return true; };
    r.view = zt::test::RecordingView();
    r.c.net = QxNetSettings();
    qxtest_zero(r.c);
    qxtest_reset(r.c);
    return r;
}

} // namespace zt::fuzz
