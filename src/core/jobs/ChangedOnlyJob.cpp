// Flashing only the erase blocks that changed: the box's CRC-32s over
// ranges of the image's blocks tell which of them its flash does not hold
// yet; only those go into its memory, each at its own offset from the load
// address, and only their ranges are erased and written.  Everything else
// is as in the full flash: the lock bits, the messages and what they tell
// the user to do next, the check of the whole image in flash (which
// decides), the final erase.  When that check fails the whole image is
// flashed once before a failure is reported.
#include "session/JobSession.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "jobs/ChangedBlocks.h"
#include "jobs/EraseRange.h"
#include "jobs/FlashSteps.h"
#include "jobs/ImageSource.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "jobs/TransferRate.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace zt {

namespace {

// How the job ended, as its closing steps read it (the full flash's
// numbers, and one of its own).
enum ChangedResult {
    Flashed = 0,
    Unexpected = 1, // the program ends afterwards
    NoFile = 2,
    TooBig = -1,
    UploadFailed = -2,
    NoMemCrc = -3,
    MemCrcDiffers = -4,
    LockBitsFailed = -5,
    EraseFailed = -6,
    CopyFailed = -7,
    NoFlashCrc = -8,
    FlashCrcDiffers = -9,
    FinalEraseFailed = -10,
    ImageChanged = -11,     // what was sent is not the image the job began with
    WholeFlashFailed = -12, // the check failed, and so did the full flash after it
};

QString Hex(std::int64_t value)
{
    return Format(QStringLiteral("0x%x"), {static_cast<unsigned long long>(std::uint32_t(value))});
}

class ChangedOnlyJob {
public:
    // announced: the CRC-32 the job that chose the image named it with.
    ChangedOnlyJob(JobSession& session, QString chosen, std::optional<std::uint32_t> announced)
        : session_(session), c_(session.qx()), job_(session, QStringLiteral("flash-changed")),
          chosen_(std::move(chosen)), announced_(announced), layout_(FlashLayout::Of(session.boxInfo())),
          offered_(session.offers(Command::FlashChanged)), savedLevel_(DebugLevel)
    {
        job_.purpose = QStringLiteral("Flashing the box's changed blocks");
    }

    JobOutcome run()
    {
        job_.closing = [this](JobOutcome) {
            if (image_)
                image_->close();
            DebugLevel = savedLevel_;
            session_.SetFigures(QString());
            c_.timeout_s = 1;
        };
        job_.onUnexpected = [this](const QString& what) {
            result_ = Unexpected;
            if (!what.isEmpty())
                session_.MemoAddLine(TimedLine(what));
            session_.MessageBox(MsgType::Error, Translate(62, QStringLiteral("Aborted by User, Exiting")));
        };
        const JobOutcome outcome = job_.run([this] { steps(); });
        if (result_ == Unexpected)
            session_.Terminate();
        return outcome;
    }

private:
    void steps()
    {
        // The front ends offer it only where the loader has the checksum
        // and the erase; a call for another model is refused before
        // anything is sent.
        if (!offered_)
            throw EFlashError(QStringLiteral("Flashing only changed blocks is not offered for the %1").arg(session_.boxModel()));
        TransportFallback fallback(session_);
        openImage();
        compare();
        if (differing_.empty()) {
            // Nothing to write: no upload, no lock bits, no erase, no copy.
            if (verify()) {
                const QString held = Translate(143, QStringLiteral("the box already holds this image"));
                succeed(held, held);
                return;
            }
            flashWhole();
            succeed(Translate(30, QStringLiteral("OK, flash-copy succeeded")),
                    Translate(31, QStringLiteral("Box was flashed successfully")));
            return;
        }
        findEraseRange();
        upload();
        checkUnchanged();
        checkMemory();
        qxtest_flush(c_);
        c_.timeout_s = 2;
        if (layout_.lockBits)
            resetLockBits();
        erase();
        program();
        if (!verify())
            flashWhole();
        else if (eraseAnswer_)
            finalErase();
        succeed(Translate(30, QStringLiteral("OK, flash-copy succeeded")),
                Translate(31, QStringLiteral("Box was flashed successfully")));
    }

    // The flash job's image: a regular file the user picks (or the one the
    // job that runs this one chose), not larger than the firmware area,
    // named with its CRC-32 before anything is sent.
    void openImage()
    {
        path_ = chosen_.isEmpty() ? session_.frontEnd().openFile(session_.imageDialog()) : chosen_;
        if (path_.isEmpty()) {
            result_ = NoFile;
            job_.cancel();
        }
        DebugLog(1, path_);
        int error = 0;
        image_ = OpenImageFile(path_, &error);
        if (!image_)
            throw EFlashError(FileErrorText(QStringLiteral("ERROR opening File"), error));
        size_ = image_->size();
        job_.noteImage(QStringLiteral("image"), path_, size_);
        if (size_ > std::int64_t(layout_.osSize)) {
            image_->close();
            session_.StepLine(Translate(58, QStringLiteral("file to big!")));
            result_ = TooBig;
            throw EFlashError();
        }
        // The box's CRC over no bytes is all ones, which is also its answer
        // when it fails: an empty image cannot be compared.
        if (size_ == 0)
            throw EFlashError(QStringLiteral("The image %1 is empty").arg(path_));
        std::uint32_t crc = 0;
        try {
            crc = ImageCrc32(*image_, [this] { job_.pumpAndCheck(); });
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File"));
        }
        // The job that chose the image named it already: the figure it gave
        // is the image this job must write.
        if (announced_ && job_.step() && crc != *announced_)
            fail(ImageChanged, ImageChangedText(QStringLiteral("CRC-32"), *announced_, crc));
        localCrc_ = ~crc;
        job_.noteChecksum(QStringLiteral("CRC-32"), crc);
        if (!announced_ || !job_.step())
            job_.announceImage(path_, size_, QStringLiteral("CRC-32"), crc);
    }

    // Before anything that changes the flash: what was sent is the image as
    // it was when the job began (a file that changes while it is read would
    // otherwise be written as a mixture).
    void checkUnchanged()
    {
        std::uint32_t now = 0;
        try {
            now = ImageCrc32(*image_, {});
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File"));
        }
        bool same = now == ~localCrc_;
        for (std::size_t i = 0; same && i < ranges_.size(); ++i)
            same = imageCrc(ranges_[i]) == rangeCrcs_[i];
        if (!same)
            fail(ImageChanged, ImageChangedText(QStringLiteral("CRC-32"), ~localCrc_, now));
    }

    // The CRC-32 register of the image's bytes in r, as the box computes it
    // (from all ones, not inverted).
    std::uint32_t imageCrc(const ByteRange& r)
    {
        try {
            return ImageRangeCrc32(*image_, r.offset, r.offset + r.length, {});
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File %1").arg(path_));
        }
    }

    // Which blocks the box's flash does not hold: its CRCs over ranges of
    // blocks, halved where they differ.  Nothing that changes the box.
    void compare()
    {
        qxtest_flush(c_);
        session_.StepLine(Translate(141, QStringLiteral("comparing the box's flash with the image...")));
        session_.Repaint();
        c_.timeout_s = 12;
        const int blocks = BlockCount(size_, layout_.eraseBlock);
        report_.size = size_;
        report_.blocks = blocks;
        differing_ = FindDifferingBlocks(blocks, [&](int first, int end) {
            const ByteRange r = BlocksBytes(first, end, size_, layout_.eraseBlock);
            const std::uint32_t local = first == 0 && end == blocks ? localCrc_ : imageCrc(r);
            const std::int32_t box = BoxCrc32(session_, layout_.flashBase + std::uint32_t(r.offset), std::uint32_t(r.length));
            ++report_.crcRequests;
            job_.pumpAndCheck();
            DebugLog(1, QStringLiteral("changed blocks: 0x%1 size 0x%2: box %3, image %4")
                            .arg(layout_.flashBase + std::uint32_t(r.offset), 8, 16, QLatin1Char('0'))
                            .arg(std::uint32_t(r.length), 0, 16)
                            .arg(std::uint32_t(box), 8, 16, QLatin1Char('0'))
                            .arg(local, 8, 16, QLatin1Char('0')));
            // All ones is also the answer of a failed request: such a block
            // counts as differing.
            if (box == -1)
                return RangeCheck::Unknown;
            return std::uint32_t(box) == local ? RangeCheck::Same : RangeCheck::Differs;
        });
        ranges_ = MergeBlocks(differing_, size_, layout_.eraseBlock);
        report_.differing = int(differing_.size());
        report_.ranges = int(ranges_.size());
        for (const ByteRange& r : ranges_)
            report_.bytesSent += r.length;
        summary_ = ChangedBlocksSummary(report_);
        DebugLog(0, TimedLine(summary_));
        for (const ByteRange& r : ranges_)
            DebugLog(1, QStringLiteral("changed blocks: offset ") + Hex(r.offset) + QStringLiteral(" size ") + Hex(r.length));
        job_.noteChangedBlocks(report_);
        session_.frontEnd().changedBlocks(report_);
    }

    // The full flash's final erase range and its question.
    void findEraseRange()
    {
        const std::uint32_t jffs2 = FindJffs2(size_, layout_.eraseBlock, [this](std::int64_t at, std::uint8_t* out, int n) {
            return image_->readAt(at, out, n);
        });
        const EraseRange range = ComputeEraseRange(size_, jffs2, layout_.eraseBlock, layout_.osSize);
        DebugLog(1, QStringLiteral("EraseStart ") + Hex(range.start));
        DebugLog(1, QStringLiteral("EraseSize ") + Hex(range.size));
        eraseSize_ = range.size;
        if (range.start != 0) {
            eraseStart_ = range.start + layout_.flashBase;
            eraseAsked_ = true;
            eraseAnswer_ = session_.MessageBox(MsgType::Confirmation, FinalEraseQuestion(eraseStart_, eraseSize_),
                                               MsgButtons::YesNo)
                           == MsgResult::Yes;
        } else {
            DebugLog(0, TimedLine(Translate(73, QStringLiteral("Found no valid jffs2 in image, flash-erase not supported"))));
            eraseAsked_ = true;
            eraseAnswer_ = false;
        }
    }

    // The differing ranges into the box's memory, each at its own offset
    // from the load address.
    void upload()
    {
        DebugLevel = 0; // no packet traces while streaming
        session_.SetProgressRange(0, int(report_.bytesSent));
        session_.SetProgress(0);
        session_.StepLine(Translate(18, QStringLiteral("Uploading file to box...")));
        session_.Repaint();
        TransferRate rate(report_.bytesSent, qxtest_now(c_),
                          {Translate(56, QStringLiteral("uploading (%u KiB/s)")),
                           Translate(57, QStringLiteral("approx. %2.2u minutes and %2.2u seconds left"))});
        std::uint8_t packet[RequestBufferSize];
        std::uint8_t block[UploadBlock];
        std::int64_t sent = 0;
        rangeCrcs_.clear();
        for (const ByteRange& r : ranges_) {
            std::uint32_t crc = 0xFFFFFFFFu;
            for (std::int64_t at = r.offset; at < r.offset + r.length;) {
                const int n = int(std::min<std::int64_t>(UploadBlock, r.offset + r.length - at));
                if (image_->readAt(at, block, n) != n) {
                    result_ = UploadFailed;
                    FailUpload(session_, ImageUnreadableReason(QStringLiteral("ERROR reading File %1").arg(path_)));
                }
                crc = CalcCrc32(crc, block, std::uint16_t(n));
                const int length = qxtest_build_upload(c_, packet, int(sizeof packet), layout_.loadAddr + std::uint32_t(at),
                                                       std::uint32_t(n), block);
                const QxAnswer answer = JobRequest(session_, packet, length, c_.timeout_s);
                if (answer.orMinusOne() < 0) {
                    result_ = UploadFailed;
                    FailUpload(session_, UploadRefusedReason(answer));
                }
                at += n;
                sent += n;
                session_.SetProgress(int(sent));
                bool due = false;
                const QString figures = rate.update(sent, qxtest_now(c_), &due);
                if (due)
                    session_.SetFigures(figures);
            }
            rangeCrcs_.push_back(crc);
        }
        session_.SetFigures(QString());
        DebugLevel = savedLevel_;
        c_.link->sleep(100);
        c_.timeout_s = 9;
    }

    // As the full flash fails: after the lock bits, with what to do next.
    [[noreturn]] void fail(ChangedResult result, const QString& text)
    {
        result_ = result;
        FailFlashStep(session_, text, bootMonitorLocked_);
    }

    // The box's CRC of what it received, range by range.
    void checkMemory()
    {
        session_.StepLine(Translate(55, QStringLiteral("calculating CRC32 on STB...")));
        session_.Repaint();
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            const std::int32_t crc = BoxCrc32(session_, layout_.loadAddr + std::uint32_t(ranges_[i].offset),
                                              std::uint32_t(ranges_[i].length));
            if (crc == -1)
                fail(NoMemCrc, Translate(20, QStringLiteral("ERROR while getting memCRC32 from box!!")));
            if (std::uint32_t(crc) != rangeCrcs_[i])
                fail(MemCrcDiffers, Translate(21, QStringLiteral("ERROR, memCRC32 from box not equal local CRC32!!")));
        }
    }

    void resetLockBits()
    {
        if (ResetFlashLockBits(session_)) {
            bootMonitorLocked_ = true;
            return;
        }
        result_ = LockBitsFailed;
        throw EFlashError();
    }

    // The full flash's erase and programming steps, range by range.
    void erase()
    {
        BeginFlashErase(session_);
        for (const ByteRange& r : ranges_)
            if (!EraseFlashRange(job_, layout_.flashBase + std::uint32_t(r.offset), std::uint32_t(r.length)))
                fail(EraseFailed, EraseFailedText(bootMonitorLocked_));
    }

    void program()
    {
        BeginFlashCopy(session_);
        for (const ByteRange& r : ranges_) {
            const QxAnswer done = CopyIntoFlash(job_, layout_.flashBase + std::uint32_t(r.offset),
                                                layout_.loadAddr + std::uint32_t(r.offset), std::uint32_t(r.length),
                                                layout_.progressMax);
            if (done.orMinusOne() < r.length)
                fail(CopyFailed, CopyFailedText(done, std::uint32_t(r.length), bootMonitorLocked_));
        }
        session_.SetProgress(session_.progressMax());
    }

    // The full flash's check of the whole image in flash; false when it
    // failed (its message shown).  Aborted by the user, it fails
    // as the full flash's check fails.
    bool verify()
    {
        qxtest_flush(c_);
        session_.StepLine(Translate(27, QStringLiteral("calculating CRC32 on STB's flash...")));
        session_.Repaint();
        c_.timeout_s = 9;
        const std::int32_t crc = BoxCrc32(session_, layout_.loadAddr | layout_.flashBase, std::uint32_t(size_));
        if (crc != -1 && std::uint32_t(crc) == localCrc_)
            return true;
        const ChangedResult result = crc == -1 ? NoFlashCrc : FlashCrcDiffers;
        const QString text = crc == -1 ? Translate(28, QStringLiteral("ERROR while getting flashCRC32 from box!!"))
                                  : Translate(29, QStringLiteral("ERROR, CRC32 on flash from box not equal local CRC32!!"));
        if (job_.aborted())
            fail(result, text);
        session_.SetProgress(0);
        session_.StepLine(text);
        return false;
    }

    // The check failed: the whole image, once, as the full flash writes it
    // (with the final erase's answer already given); its failure is this
    // job's.
    void flashWhole()
    {
        const QString text = Translate(144, QStringLiteral("The flash check after writing the changed blocks failed: "
                                                           "flashing the whole image once"));
        DebugLog(0, TimedLine(text));
        session_.SetStatus(text);
        report_.fellBack = true;
        report_.bytesSent += size_;
        image_->close();
        const JobOutcome whole =
            FlashImageFile(session_, path_, ~localCrc_, eraseAsked_ ? std::optional<bool>(eraseAnswer_) : std::nullopt);
        job_.noteChangedBlocks(report_);
        session_.frontEnd().changedBlocks(report_);
        if (job_.aborted())
            throw EAbortError();
        if (whole != JobOutcome::Succeeded) {
            result_ = WholeFlashFailed;
            throw EFlashError(job_.stepDetail());
        }
    }

    // The step line, and the information box with what was sent (a step
    // of another job leaves that to the job).
    void succeed(const QString& step, const QString& box)
    {
        session_.StepLine(step);
        session_.SetProgress(session_.progressMax());
        session_.Repaint();
        if (!job_.step())
            session_.MessageBox(MsgType::Information, box + QStringLiteral("\r\n") + summary_);
        result_ = Flashed;
    }

    // As the full flash's after its check: the box starts from the image
    // whatever this erase does.
    void finalErase()
    {
        if (EraseRest(job_, eraseStart_, eraseSize_, false))
            return;
        result_ = FinalEraseFailed;
        FailEraseRestAfterCheck(session_);
    }

    JobSession& session_;
    qx_context& c_;
    JobFrame job_;
    const QString chosen_;
    const std::optional<std::uint32_t> announced_;
    const FlashLayout layout_;
    const bool offered_;
    const int savedLevel_;
    int result_ = Flashed;
    std::unique_ptr<ImageSource> image_;
    QString path_;
    std::int64_t size_ = 0;
    std::uint32_t localCrc_ = 0xFFFFFFFFu; // the register over the whole image
    std::vector<int> differing_;
    std::vector<ByteRange> ranges_;
    std::vector<std::uint32_t> rangeCrcs_; // the register over each range, as uploaded
    ChangedBlocksReport report_;
    QString summary_;
    std::uint32_t eraseStart_ = 0;
    std::uint32_t eraseSize_ = 0;
    bool eraseAnswer_ = false;
    bool eraseAsked_ = false; // the final erase's question was asked (or had none)
    bool bootMonitorLocked_ = false;
};

} // namespace

JobOutcome FlashChangedBlocks(JobSession& session)
{
    return ChangedOnlyJob(session, QString(), std::nullopt).run();
}

JobOutcome FlashChangedBlocksFile(JobSession& session, const QString& path, std::uint32_t crc)
{
    return ChangedOnlyJob(session, path, crc).run();
}

} // namespace zt
