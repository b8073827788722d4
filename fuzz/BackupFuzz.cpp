// The download data path of the backup into its buffer: the real backup
// job over the scripted link (serial line or UDP), where the box's data
// packets during the download come from the input: blocks in and out of
// range, overlapping, repeated, longer than asked, damaged packets and
// answers with any count.  The box's flash checksum is the true one, so a
// backup reported successful must have saved exactly the box's flash.
#include "FormFuzz.h"
#include "jobs/Jobs.h"
#include "FuzzSupport.h"
#include "JobRig.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "qxtest/qxtest.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>

using namespace zt;
using namespace zt::test;
using namespace zt::fuzz;

namespace {

// The firmware area: a few blocks of the largest size the box sends, enough
// for every way a download can go (the job does not depend on the size,
// and each byte costs its framing and parsing under the coverage hooks).
constexpr std::uint32_t OsSize = 0x1000;
constexpr std::size_t ScriptBudget = 3 * OsSize;

struct BackupRig {
    JobRig rig;
    Bytes flash;
    std::uint32_t base = 0;
    explicit BackupRig(bool network) : rig("QX110", network)
    {
        // No records: the rig starts from empty settings, where every job
        // would keep one (a database transaction per input, more than the
        // backup itself costs here).
        rig.form().records().configure(QStringLiteral("none"));
        rig.form().session().boxInfo().QX_FLASHOSSIZE = std::int32_t(OsSize);
        base = std::uint32_t(rig.form().session().boxInfo().QX_FLASHBASE);
        flash.resize(OsSize);
        for (std::uint32_t i = 0; i < OsSize; ++i)
            flash[i] = std::uint8_t((i * 13 + (i >> 9)) & 0xFF);
    }
};

BackupRig* rigs[2] = {nullptr, nullptr};

// The box during one backup.
struct Box {
    BackupRig& r;
    Input& in;
    bool downloading = false;
    std::uint8_t requestSeq = 0;
    int transport = 0;
    std::uint32_t address = 0, length = 0, next = 0;
    std::uint8_t ownSeq = 0;
    Bytes last;
    int quietPumps = 0;
    std::size_t said = 0; // bytes of the script's packets so far

    void deliver(const Bytes& p)
    {
        last = p;
        said += p.size();
        r.rig.link.deliver(transport, p);
    }

    // The flash where the block lies in the area, the input's bytes
    // elsewhere (a run of the area copied at once: this box answers every
    // download).
    Bytes flashBytes(std::uint32_t at, std::uint32_t n)
    {
        Bytes out(n);
        for (std::uint32_t i = 0; i < n;) {
            const std::uint32_t a = at + i - r.base;
            if (at + i >= r.base && a < OsSize) {
                const std::uint32_t run = std::min(n - i, OsSize - a);
                std::memcpy(out.data() + i, r.flash.data() + a, run);
                i += run;
            } else {
                out[i++] = in.byte();
            }
        }
        return out;
    }

    // The next packet of the script, while the download runs.
    void piece()
    {
        if (!downloading)
            return;
        // The script ran out, or has said three areas' worth (every byte
        // costs the tool its framing and parsing, and a few hundred bytes
        // of script could make megabytes of blocks): the box finishes
        // honestly.
        if (in.empty() || said >= ScriptBudget) {
            if (next < address + length) {
                const std::uint32_t n = std::min<std::uint32_t>(1024, address + length - next);
                deliver(MakeUpload(++ownSeq, next, flashBytes(next, n)));
                next += n;
            } else {
                downloading = false;
                deliver(MakeAck(requestSeq, std::int32_t(length)));
            }
            return;
        }
        const std::uint8_t kind = in.byte();
        switch (kind & 7) {
        case 0:
        case 1: { // the next block, as the box sends it
            const std::uint32_t n = std::min<std::uint32_t>(1 + (kind >> 3) * 64, 2033);
            deliver(MakeUpload(++ownSeq, next, flashBytes(next, n)));
            next += n;
            break;
        }
        case 2: { // a block anywhere near the area, of any size
            const std::int32_t shift = std::int32_t(std::int16_t(in.u16())) * 16;
            const std::uint32_t at = address + std::uint32_t(shift);
            const std::uint32_t n = in.u16() % 2040;
            deliver(MakeUpload((kind & 8) ? ownSeq : ++ownSeq, at, flashBytes(at, n)));
            break;
        }
        case 3: { // a block with a length field that does not fit its data
            Bytes p = MakeUpload(++ownSeq, next, flashBytes(next, in.byte()));
            if (p.size() >= 14) {
                p[10] = in.byte(), p[11] = in.byte(), p[12] = in.byte(), p[13] = in.byte();
                p.back() = 0;
                std::uint8_t x = 0;
                for (std::uint8_t b : p)
                    x ^= b;
                p.back() = x;
            }
            deliver(p);
            break;
        }
        case 4: // the answer, with any count
            deliver(MakeAck((kind & 8) ? requestSeq : in.byte(), std::int32_t(in.u32())));
            if (kind & 16)
                downloading = false;
            break;
        case 5: // the last packet again
            if (!last.empty()) {
                said += last.size();
                r.rig.link.deliver(transport, last);
            }
            break;
        case 6: // raw bytes
            deliver(in.take(in.byte()));
            break;
        default: // a pause
            break;
        }
    }

    void take(const Sent& s)
    {
        const Bytes& p = s.bytes;
        if (p.size() < 6)
            return;
        const std::uint8_t op = p[4];
        if (op == OP_ACK) {
            piece();
            return;
        }
        transport = s.transport;
        if (op == OP_DOWNLOAD && p.size() >= 14) {
            downloading = true;
            requestSeq = p[5];
            address = ReadBe32(p, 6);
            length = ReadBe32(p, 10);
            next = address;
            piece();
            return;
        }
        std::int32_t result = 0;
        if (op == OP_NOP)
            result = std::int32_t(QxNopAnswer);
        if (op == OP_CALCCRC32 && p.size() >= 14) {
            const std::uint32_t at = ReadBe32(p, 6), n = ReadBe32(p, 10);
            result = (at >= r.base && at - r.base + std::uint64_t(n) <= OsSize)
                         ? std::int32_t(CalcCrc32Pieces(0xFFFFFFFFu, r.flash.data() + (at - r.base), n))
                         : -1;
        }
        r.rig.link.deliver(s.transport, MakeAck(p[5], result));
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The backups land on a memory file system, where the flush to the
    // disk every saved file gets costs nothing.
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir())
        qputenv("TMPDIR", "/dev/shm");
    Init(argc, argv);
    rigs[0] = new BackupRig(false);
    rigs[1] = new BackupRig(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    BackupRig& r = *rigs[flags & 1];
    JobRig& j = r.rig;
    Forget(j.h);
    qx_context& c = j.form().session().qx();
    qxtest_zero(c);
    qxtest_reset(c);
    c.link_state = 1;
    c.rx_expected = 1;
    c.attach_allowed = 0;
    if (flags & 1) {
        c.udp_on = true;
        c.device = QxUdp;
    }
    j.link.recordSent = false;
    j.link.serialIn.clear();
    j.link.udpIn.clear();
    Box box{r, in, false, 0, 0, 0, 0, 0, 0, {}, 0};
    j.link.onSend = [&box](const Sent& s) { box.take(s); };
    // A box that waits: the next piece comes with the next pump.
    j.link.onPump = [&box, &j] {
        j.link.now += (box.in.empty() && !box.downloading) ? 1000 : 5;
        if (++box.quietPumps % 4 == 0)
            box.piece();
    };
    const QString path = j.path(QStringLiteral("backup.bin"));
    QFile::remove(path);
    j.rec().fileAnswers.push_back(path);
    j.form().Invoke([&] { BackupFlash(j.form().session()); });
    j.link.onPump = nullptr;
    j.link.onSend = nullptr;
    if (!j.rec().finishedJobs.empty())
        Note(QStringLiteral("job %1: outcome %2, %3")
                 .arg(j.rec().finishedJobs.back().name)
                 .arg(int(j.rec().finishedJobs.back().outcome))
                 .arg(j.rec().finishedJobs.back().detail));
    ZT_FUZZ_CHECK(!j.form().jobRunning());
    ZT_FUZZ_CHECK(j.rec().finishedJobs.size() == 1);
    ZT_FUZZ_CHECK(c.dl_buffer.empty()); // the buffer lives only while the backup runs
    QFile saved(path);
    if (j.rec().finishedJobs.back().outcome == JobOutcome::Succeeded) {
        ZT_FUZZ_CHECK(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        ZT_FUZZ_CHECK(bytes.size() == qsizetype(OsSize));
        ZT_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), r.flash.begin(),
                                 [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
    } else {
        ZT_FUZZ_CHECK(!saved.exists());
    }
    return 0;
}
