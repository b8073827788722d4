/*
 * Simulates a flash box in memory and wires it to a form, so that whole jobs run without hardware.
 * Each packet the form's side sends reaches take() through the link's onSend hook; it is decoded,
 * recorded, possibly dropped, then carried out by execute() on the ram and flash vectors, and the
 * answer goes back through the link. Downloads bypass execute() and advance one block per
 * acknowledgement. The sequence number ties it together: a request already answered gets its
 * stored result again and is not executed twice. The rig also generates repeatable images from a
 * seed.
 */
#include "JobRig.h"

#include "loader/Crc32.h"

#include <QFile>
#include <algorithm>

namespace zt::test {

namespace {

std::uint32_t Be(const Bytes& p, int offset)
{
    return ReadBe32(p, offset);
}

} // namespace

FakeQxBox::FakeQxBox(ScriptedLink& link, std::uint32_t ramSize, std::uint32_t flashSize)
    : ram(ramSize, 0), flash(flashSize), link_(link)
{
    // Since i * 7 alone repeats every 256 bytes, the i >> 11 term shifts the pattern by one every
    // 2 KiB: flash[0] is 0 and flash[2048] is 1. Data from a wrong offset therefore usually shows,
    // though the whole pattern repeats every 512 KiB.
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = std::uint8_t((i * 7 + (i >> 11)) & 0xFF);
    // The boot monitor's two blocks, locked at power-on.
    locked = {FlashBase + flashSize - 2 * eraseBlock, FlashBase + flashSize - eraseBlock};
    // The hook captures this, so the box must stay at its address while the link can still send.
    link_.onSend = [this](const Sent& s) { take(s); };
}

std::vector<BoxRequest> FakeQxBox::requestsWith(std::uint8_t op) const
{
    std::vector<BoxRequest> out;
    // Repeats are left out, so a retransmitted request counts once, even if its first transmission
    // was lost.
    for (const BoxRequest& r : requests)
        if (r.op == op && !r.repeat)
            out.push_back(r);
    return out;
}

std::uint32_t FakeQxBox::flashCrc(std::uint32_t offset, std::uint32_t length) const
{
    // offset counts from the start of flash, not from FlashBase, and is not range-checked here.
    return CalcCrc32Pieces(0xFFFFFFFFu, flash.data() + offset, length);
}

void FakeQxBox::sendOwn(int transport, Bytes packet)
{
    link_.deliver(transport, packet);
}

void FakeQxBox::deliverNextDownload()
{
    Download& d = download_;
    const std::uint32_t deliver = downloadShort ? d.length - 1 : d.length;
    // Reached on the acknowledgement of the last block. A length of 2500 goes out as 1024, 1024
    // and 452 bytes and then an ACK with 2500; with downloadShort the last block has 451 and the
    // ACK says 2499. The result is stored so that a repeated request can be answered again.
    if (d.sent >= deliver) {
        d.active = false;
        lastResult_ = std::int32_t(d.sent);
        lastSeq_ = d.seq;
        sendOwn(d.transport, MakeAck(d.seq, lastResult_));
        return;
    }
    const std::uint32_t n = std::min<std::uint32_t>(1024, deliver - d.sent);
    const std::uint32_t offset = d.address - FlashBase + d.sent;
    Bytes data(flash.begin() + offset, flash.begin() + offset + n);
    d.awaited = ++ownSeq_;
    sendOwn(d.transport, MakeUpload(d.awaited, d.address + d.sent, data));
    d.sent += n;
}

void FakeQxBox::take(const Sent& s)
{
    const Bytes& p = s.bytes;
    if (p.size() < 6)
        return;
    const std::uint8_t op = p[4];
    if (op == OP_ACK) {
        // Only the acknowledgement of the awaited block moves the download on; a late or doubled
        // one is ignored.
        if (download_.active && p[5] == download_.awaited)
            deliverNextDownload();
        return;
    }
    BoxRequest r{op, p[5], s.transport};
    if (p.size() >= 15) {
        r.a = Be(p, 6);
        r.b = Be(p, 10);
    }
    if (op == OP_FLASHCOPY && p.size() >= 19)
        r.c = Be(p, 14);
    // The mode byte at 6 shifts the operands by one, so a and b, read above from the usual
    // offsets, are read again here.
    if (op == OP_FLASHLOCK && p.size() >= 16) {
        r.mode = p[6];
        r.a = Be(p, 7);
        r.b = Be(p, 11);
    }
    // A changed sequence number marks a new request. Upload 5 sent twice and then upload 6 give
    // transmissions 1, 2, 1 and, from a fresh box, upload indexes 0, 0, 1.
    if (int(r.seq) != currentSeq_) {
        currentSeq_ = r.seq;
        transmission_ = 0;
        if (op == OP_UPLOAD)
            ++uploadIndex_;
    }
    ++transmission_;
    r.repeat = transmission_ > 1;
    requests.push_back(r);
    if (onRequest)
        onRequest(r);
    // Recorded but not executed, and lastSeq_ stays as it was, so the next transmission is carried
    // out normally.
    if (lose && lose(r, uploadIndex_, transmission_))
        return;
    if (download_.active)
        return; // busy
    // Executing again would repeat the flash work and use up another entry of lockResults.
    if (int(r.seq) == lastSeq_) { // its answer was lost: answer again
        link_.deliver(s.transport, MakeAck(r.seq, lastResult_));
        return;
    }
    if (op == OP_NOP && noNop)
        return;
    if (op == OP_DOWNLOAD) {
        download_ = {true, r.a, 0, r.b, r.seq, s.transport, 0};
        deliverNextDownload();
        return;
    }
    const std::int32_t result = execute(r, p);
    if ((op == OP_FLASHERASE || op == OP_FLASHCOPY) && progressReports > 0) {
        // Three reports give 33, 66 and 100 percent. They use the box's own sequence numbers and
        // go out after the work is done, before the ACK.
        for (int i = 1; i <= progressReports; ++i)
            sendOwn(s.transport, MakeProgress(++ownSeq_, std::uint32_t(i * 100 / progressReports)));
    }
    lastSeq_ = r.seq;
    lastResult_ = result;
    link_.deliver(s.transport, MakeAck(r.seq, result));
}

std::int32_t FakeQxBox::execute(const BoxRequest& r, const Bytes& p)
{
    if (answer) {
        if (const std::optional<std::int32_t> forced = answer(r))
            return *forced;
    }
    // The sum is taken in 64 bits, so a huge length cannot wrap around and pass as inside.
    const auto inRam = [&](std::uint32_t a, std::uint32_t n) { return a >= RamBase && a - RamBase + std::uint64_t(n) <= ram.size(); };
    const auto inFlash = [&](std::uint32_t a, std::uint32_t n) {
        return a >= FlashBase && a - FlashBase + std::uint64_t(n) <= flash.size();
    };
    switch (r.op) {
    case OP_NOP:
        return std::int32_t(QxNopAnswer);
    case OP_UPLOAD:
        // The data lies between 14 header bytes and one trailing byte. A packet under 15 bytes has
        // r.a at 0, below RamBase, so inRam fails before the unsigned subtraction could wrap.
        if (!inRam(r.a, r.b) || r.b > p.size() - 15)
            return -1;
        std::copy(p.begin() + 14, p.begin() + 14 + r.b, ram.begin() + (r.a - RamBase));
        return std::int32_t(r.b);
    case OP_CALCCRC32: {
        std::uint32_t crc = 0;
        if (inRam(r.a, r.b))
            crc = CalcCrc32Pieces(0xFFFFFFFFu, ram.data() + (r.a - RamBase), r.b) ^ (wrongMemCrc ? 1u : 0u);
        else if (inFlash(r.a, r.b))
            crc = flashCrc(r.a - FlashBase, r.b) ^ (wrongFlashCrc ? 1u : 0u);
        else
            return -1;
        return std::int32_t(crc);
    }
    case OP_FLASHERASE: {
        if (!inFlash(r.a, r.b))
            return -1;
        // The start is rounded down to its block. Offset 0x30000 with length 0x20000 gives first
        // 0x20000, end 0x50000 and 2 blocks; with failErase the loop stops at 0x40000 and the
        // answer is 0x10000, the bytes done counted from the requested start.
        const std::uint32_t first = (r.a - FlashBase) / eraseBlock * eraseBlock;
        const std::uint32_t end = r.a - FlashBase + r.b;
        const std::uint32_t blocks = (end - first + eraseBlock - 1) / eraseBlock;
        // A failing erase stops after half of its blocks.
        const std::uint32_t stopAt = failErase ? first + blocks / 2 * eraseBlock : end;
        std::uint32_t block = first;
        for (; block < end; block += eraseBlock) {
            if (locked.count(FlashBase + block) || block >= stopAt)
                break;
            std::fill(flash.begin() + block, flash.begin() + std::min<std::uint32_t>(block + eraseBlock, std::uint32_t(flash.size())), 0xFF);
        }
        return block >= end ? std::int32_t(r.b) : std::int32_t(std::max<std::int64_t>(0, std::int64_t(block) - (r.a - FlashBase)));
    }
    case OP_FLASHCOPY: {
        if (!inFlash(r.a, r.c) || !inRam(r.b, r.c))
            return -1;
        const std::uint32_t length = failCopy ? r.c / 2 : r.c;
        if (eraseOnCopy)
            std::fill(flash.begin() + (r.a - FlashBase) / eraseBlock * eraseBlock,
                      flash.begin() + std::min<std::size_t>(flash.size(), (r.a - FlashBase + r.c + eraseBlock - 1) / eraseBlock * eraseBlock), 0xFF);
        // Programming can only clear bits, as on NOR: 0xF3 over 0x0F leaves 0x03. Without an erase
        // first the contents come out wrong and the CRC shows it.
        for (std::uint32_t i = 0; i < length; ++i)
            flash[r.a - FlashBase + i] &= ram[r.b - RamBase + i];
        return std::int32_t(length);
    }
    case OP_FLASHLOCK: {
        if (!lockResults.empty()) {
            const std::int32_t v = lockResults.front();
            lockResults.erase(lockResults.begin());
            return v;
        }
        if (!inFlash(r.a, std::max<std::uint32_t>(r.b, 1)))
            return -1;
        // Mode 0 unlocks the whole flash whatever the address and answers the block count, 64 for
        // 8 MiB. Another mode locks just the block that holds a.
        if (r.mode == 0) {
            locked.clear();
            return std::int32_t(flash.size() / eraseBlock);
        }
        locked.insert((r.a - FlashBase) / eraseBlock * eraseBlock + FlashBase);
        return 1;
    }
    default:
        return -1;
    }
}

JobRig::JobRig(const char* model, bool network, TForm1Options options)
    : h(std::move(options)), link(*h.form), box(link, 8u << 20, 8u << 20)
{
    ClearSettings();
    h->FormCreate();
    h->BoxIP.text = QStringLiteral("192.168.0.20");
    h->GetLoader(QString::fromLatin1(model));
    qx_context& c = h->session().qx();
    c.link = &link;
    c.clock = link.clock();
    qxtest_zero(c);
    qxtest_reset(c);
    h->session().assumeConnected(true);
    // Set after qxtest_zero and qxtest_reset, so that nothing those calls write replaces these
    // values.
    c.link_state = 1;
    c.rx_expected = 1;
    c.attach_allowed = 0;
    if (QString::fromLatin1(model) == QLatin1String("QX220")) {
        box.eraseOnCopy = true; // NAND, no lock bits
        box.locked.clear();
    }
    if (network) {
        c.udp_on = true;
        c.device = QxUdp;
    }
    h->EnableButtons(true);
}

std::vector<std::uint8_t> JobRig::ImageBytes(std::int64_t n, std::int64_t jffs2At, int seed)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    std::uint32_t x = 0x9E3779B9u * std::uint32_t(seed) + 1;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = std::uint8_t(x >> 24);
        if (b == 0x19)
            b = 0x18; // no magic anywhere by chance
    }
    // The magic is planted only if both bytes fit: with n = 10, offset 8 works and offset 9 leaves
    // the image without it.
    if (jffs2At >= 0 && jffs2At + 2 <= n) {
        bytes[std::size_t(jffs2At)] = 0x19;
        bytes[std::size_t(jffs2At + 1)] = 0x85;
    }
    return bytes;
}

QString JobRig::writeImage(const QString& name, std::int64_t n, std::int64_t jffs2At, int seed)
{
    const std::vector<std::uint8_t> bytes = ImageBytes(n, jffs2At, seed);
    QFile f(path(name));
    f.open(QIODevice::WriteOnly);
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    return f.fileName();
}

bool JobRig::jobButtonsOn() const
{
    const TForm1& f = *h.form;
    // A hidden Bt_Ping is left out of the answer, whatever its enabled state.
    return f.Bt_Flash.enabled && (!f.Bt_Ping.visible || f.Bt_Ping.enabled);
}

} // namespace zt::test
