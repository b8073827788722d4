// The protocol targets' context and scripted link, as after Connect, fresh
// for every input (one allocation for the whole run).
#pragma once
#include "FuzzSupport.h"
#include "ScriptedLink.h"
#include "qxtest/qxtest.h"

namespace zt::fuzz {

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

// What must hold after every piece of input, whatever the box sent: the
// framer's position and the serial ring's ends in range, the download
// buffer its size.
inline void CheckQxRig(const zt::test::Rig& r)
{
    ZT_FUZZ_CHECK(r.c.rx_pos >= 0 && r.c.rx_pos <= QxMaxPacket);
    ZT_FUZZ_CHECK(r.c.ser_read >= -1 && r.c.ser_read < QxSerialRingSize);
    ZT_FUZZ_CHECK(r.c.ser_write >= 0 && r.c.ser_write < QxSerialRingSize);
    ZT_FUZZ_CHECK(r.c.dl_buffer.size() == 4096);
}

} // namespace zt::fuzz
