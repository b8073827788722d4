// Flashing a box whose loader speaks the service protocol: the image goes
// into the box's memory block by block, the box checks it, erases its
// flash, programs it from memory and checks the result.
#include "session/JobSession.h"
#include "common/Exceptions.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "jobs/EraseRange.h"
#include "jobs/FlashSteps.h"
#include "jobs/ImageDoubts.h"
#include "jobs/ImageSource.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "jobs/TransferRate.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "loader/LoaderSet.h"
#include "loader/LoaderImages.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace zt {

namespace {

// How long each request of the flash waits for the box (whole seconds of
// its silence per transmission).
constexpr int UploadTimeoutS = QxDefaultTimeoutS;
constexpr int CrcTimeoutS = 9;
constexpr int LockBitsTimeoutS = 2;
constexpr int EraseTimeoutS = 3;
constexpr int CopyTimeoutS = 9;

} // namespace

namespace {

// How the job ended, as its closing steps read it.
enum FlashResult {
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
    ImageChanged = -11, // what was sent is not the image the job began with
};

QString Hex(std::int64_t value)
{
    return Format(QStringLiteral("0x%x"), {static_cast<unsigned long long>(std::uint32_t(value))});
}

class FlashJob {
public:
    // source 0: the built-in second stage; else a file, the one given
    // (chosen already) or, when none is, one the user picks now.
    // `announced`: the CRC-32 the job that chose the image has named it with.
    // eraseAnswer: the answer to the final erase's question, when the job
    // that runs this one as its step has asked it already.
    FlashJob(JobSession& session, int source, QString chosen = QString(), std::optional<std::uint32_t> announced = {},
             std::optional<bool> eraseAnswer = {})
        : session_(session), c_(session.qx()), job_(session, QStringLiteral("flash")), source_(source),
          chosen_(std::move(chosen)), announced_(announced), givenEraseAnswer_(eraseAnswer),
          layout_(FlashLayout::Of(session.boxInfo())), savedLevel_(DebugLevel)
    {
        job_.purpose = QStringLiteral("Flashing the box");
        if (source_ == 0)
            job_.recordName = QStringLiteral("second-stage");
    }

    JobOutcome run()
    {
        job_.closing = [this](JobOutcome) { closingSteps(); };
        job_.onUnexpected = [this](const QString& what) {
            // The socket layer's silent abort, or anything else unforeseen.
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
        TransportFallback fallback(session_);
        openImage();
        // A file the user picked is checked against the box first (a
        // whole-flash dump is told as such before it is too big).
        if (source_ != 0)
            CheckImageForBox(job_, imageName_, size_, [this] { checkSize(); });
        checkSize();
        announceImage();
        if (layout_.erase)
            findEraseRange();
        upload();
        checkUnchanged();
        checkMemory();
        qxtest_flush(c_);
        if (layout_.lockBits)
            resetLockBits();
        if (layout_.erase)
            eraseForImage();
        program();
        if (layout_.verify)
            verify();
        if (layout_.erase && eraseAnswer_)
            finalErase();
        succeed();
    }

    void openImage()
    {
        if (source_ == 0) {
            const EmbeddedImage second = session_.loaders().image(LoaderImage::SecondStage);
            image_ = MemoryImage(second.data, std::int64_t(second.size));
        } else {
            const QString path = chosen_.isEmpty() ? session_.OpenFile(session_.imageDialog()) : chosen_;
            if (path.isEmpty()) {
                result_ = NoFile;
                job_.cancel();
            }
            DebugLog(1, path);
            int error = 0;
            image_ = OpenImageFile(path, &error);
            if (!image_)
                throw EFlashError(FileErrorText(QStringLiteral("ERROR opening File"), error));
            imageName_ = path;
        }
        size_ = image_->size();
        job_.noteImage(QStringLiteral("image"), imageName_, size_);
    }

    void checkSize()
    {
        if (size_ <= std::int64_t(layout_.osSize))
            return;
        image_->close();
        session_.StepLine(Translate(58, QStringLiteral("file to big!")));
        result_ = TooBig;
        throw EFlashError();
    }

    // The upload computes the box's CRC on the fly; the user needs the
    // image's figure before anything is sent, so one pass over the file
    // first (the job that runs this one as its step and chose the image
    // has named it already, before it sent anything, and gave its figure).
    // The figure is also what the upload's own must come to: a file that
    // changes while it is read would otherwise be flashed as a mixture.
    void announceImage()
    {
        if (announced_ && job_.step()) {
            announcedCrc_ = *announced_;
            return;
        }
        try {
            announcedCrc_ = ImageCrc32(*image_, [this] { job_.pumpAndCheck(); });
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File"));
        }
        job_.announceImage(imageName_, size_, QStringLiteral("CRC-32"), announcedCrc_);
    }

    // Before anything that changes the flash: the box holds what was sent,
    // which must be the image as it was when the job began.
    void checkUnchanged()
    {
        if (~localCrc_ == announcedCrc_)
            return;
        fail(ImageChanged, ImageChangedText(QStringLiteral("CRC-32"), announcedCrc_, ~localCrc_));
    }

    void findEraseRange()
    {
        const std::uint32_t jffs2 = FindJffs2(size_, layout_.eraseBlock, [this](std::int64_t at, std::uint8_t* out, int n) {
            return image_->readAt(at, out, n);
        });
        DebugLog(1, QStringLiteral("imgSize ") + Hex(size_));
        DebugLog(1, QStringLiteral("Found Jffs2 magic at ") + Hex(jffs2));
        const EraseRange range = ComputeEraseRange(size_, jffs2, layout_.eraseBlock, layout_.osSize);
        DebugLog(1, QStringLiteral("BoxInfo.QX_FLASHOSSIZE ") + Hex(layout_.osSize));
        DebugLog(1, QStringLiteral("EraseStart ") + Hex(range.firstStart));
        DebugLog(1, QStringLiteral("EraseSize ") + Hex(range.firstSize));
        DebugLog(1, QStringLiteral("EraseStart ") + Hex(range.start));
        DebugLog(1, QStringLiteral("EraseSize ") + Hex(range.size));
        eraseSize_ = range.size;
        if (range.start != 0) {
            eraseStart_ = range.start + layout_.flashBase;
            eraseAnswer_ = givenEraseAnswer_ ? *givenEraseAnswer_
                                             : session_.MessageBox(MsgType::Confirmation,
                                                                   FinalEraseQuestion(eraseStart_, eraseSize_),
                                                                   MsgButtons::YesNo)
                               == MsgResult::Yes;
        } else {
            DebugLog(0, TimedLine(Translate(73, QStringLiteral("Found no valid jffs2 in image, flash-erase not supported"))));
            eraseAnswer_ = false;
        }
    }

    void upload()
    {
        DebugLevel = 0; // no packet traces while streaming
        session_.SetProgressRange(0, int(size_));
        session_.SetProgress(0);
        session_.StepLine(Translate(18, QStringLiteral("Uploading file to box...")));
        session_.Repaint();

        TransferRate rate(size_, qxtest_now(c_),
                          {Translate(56, QStringLiteral("uploading (%u KiB/s)")),
                           Translate(57, QStringLiteral("approx. %2.2u minutes and %2.2u seconds left"))});
        localCrc_ = 0xFFFFFFFFu;
        // Two packets: the box stores one while the next block is read from
        // the image and built, so that once its answer is in only the
        // sequence number is left to give.  A read that fails is told when
        // its block is due, after the answer to the one before it, as if
        // it had been read then.
        std::uint8_t packets[2][RequestBufferSize];
        std::uint8_t block[UploadBlock];
        std::exception_ptr readError;
        int nextSlot = 0;
        std::int64_t nextAt = 0;
        bool nextReady = false;
        const std::function<void()> readNext = [&] {
            nextReady = true;
            const int n = int(std::min<std::int64_t>(UploadBlock, size_ - nextAt));
            try {
                image_->next(block, n);
            } catch (...) {
                readError = std::current_exception();
                return;
            }
            localCrc_ = CalcCrc32(localCrc_, block, std::uint16_t(n));
            qxtest_build_upload_ahead(packets[nextSlot], RequestBufferSize, layout_.loadAddr + std::uint32_t(nextAt),
                                      std::uint32_t(n), block);
        };
        const std::function<void()> nothingToRead;

        std::int64_t position = 0;
        int slot = 0;
        readNext();
        while (position < size_) {
            if (readError)
                failUpload(readFailure(readError));
            const int n = int(std::min<std::int64_t>(UploadBlock, size_ - position));
            std::uint8_t* packet = packets[slot];
            qxtest_take_sequence(c_, packet);
            nextSlot = slot ^ 1;
            nextAt = position + n;
            nextReady = nextAt >= size_;
            // No answer, or the box's refusal (-1).
            const QxAnswer answer =
                JobRequest(session_, packet, RequestBufferSize, UploadTimeoutS, nextReady ? nothingToRead : readNext);
            if (answer.orMinusOne() < 0)
                failUpload(UploadRefusedReason(answer));
            if (!nextReady)
                readNext();
            position += n;
            slot ^= 1;
            session_.SetProgress(int(position));
            bool due = false;
            const QString figures = rate.update(position, qxtest_now(c_), &due);
            if (due)
                session_.SetFigures(figures);
            // No pass of the event pump here: the next request's own poll
            // runs the one that is due, once its packet is on its way.
        }
        session_.SetFigures(QString());
        image_->close();
        // The summary names the standard CRC-32, as the first line does;
        // the register the box compares is its complement.
        job_.noteChecksum(QStringLiteral("CRC-32"), ~localCrc_);
        DebugLevel = savedLevel_;
        c_.link->sleep(100);
    }

    // The upload ended before the box had the whole image: why, in the
    // step line (message 19).
    [[noreturn]] void failUpload(const QString& reason)
    {
        image_->close();
        result_ = UploadFailed;
        FailUpload(session_, reason);
    }

    // The reason of a block that could not be read from the image (a read
    // error, a file that shrank), its own words in the log.
    static QString readFailure(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            return ImageUnreadableReason(e.message());
        } catch (const std::exception& e) {
            return ImageUnreadableReason(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            return ImageUnreadableReason(QStringLiteral("ERROR reading File"));
        }
    }

    // Sends the packet; the box's answer.
    QxAnswer request(std::uint8_t* packet, int size, int timeoutS) { return JobRequest(session_, packet, size, timeoutS); }

    [[noreturn]] void fail(FlashResult result, const QString& text)
    {
        result_ = result;
        FailFlashStep(session_, text, bootMonitorLocked_);
    }

    void checkMemory()
    {
        session_.StepLine(Translate(55, QStringLiteral("calculating CRC32 on STB...")));
        // One request, which the box answers when it is done: the bar is
        // the step's own, empty until then.
        session_.SetProgressRange(0, 100);
        session_.SetProgress(0);
        session_.Repaint();
        std::uint8_t packet[QxLenCalcCrc32];
        qxtest_build_calccrc32(c_, packet, int(sizeof packet), layout_.loadAddr, std::uint32_t(size_));
        const QxAnswer crc = request(packet, int(sizeof packet), CrcTimeoutS);
        if (crc.orMinusOne() == -1)
            fail(NoMemCrc, Translate(20, QStringLiteral("ERROR while getting memCRC32 from box!!")));
        if (std::uint32_t(crc.value) != localCrc_)
            fail(MemCrcDiffers, Translate(21, QStringLiteral("ERROR, memCRC32 from box not equal local CRC32!!")));
        session_.SetProgress(100);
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

    void eraseForImage()
    {
        BeginFlashErase(session_);
        if (!EraseFlashRange(job_, layout_.flashBase, std::uint32_t(size_)))
            fail(EraseFailed, EraseFailedText(bootMonitorLocked_));
    }

    void program()
    {
        BeginFlashCopy(session_);
        const QxAnswer done = CopyIntoFlash(job_, layout_.flashBase, layout_.loadAddr, std::uint32_t(size_),
                                            layout_.progressMax);
        if (done.orMinusOne() < size_)
            fail(CopyFailed, CopyFailedText(done, std::uint32_t(size_), bootMonitorLocked_));
        session_.SetProgress(session_.progressMax());
    }

    void verify()
    {
        qxtest_flush(c_);
        session_.StepLine(Translate(27, QStringLiteral("calculating CRC32 on STB's flash...")));
        session_.SetProgressRange(0, 100);
        session_.SetProgress(0);
        session_.Repaint();
        const QxAnswer crc = BoxCrc32(session_, layout_.loadAddr | layout_.flashBase, std::uint32_t(size_), CrcTimeoutS);
        if (crc.orMinusOne() == -1)
            fail(NoFlashCrc, Translate(28, QStringLiteral("ERROR while getting flashCRC32 from box!!")));
        if (std::uint32_t(crc.value) != localCrc_)
            fail(FlashCrcDiffers, Translate(29, QStringLiteral("ERROR, CRC32 on flash from box not equal local CRC32!!")));
        session_.SetProgress(100);
        checked_ = true;
        job_.flashChecked();
    }

    void finalErase()
    {
        // Once the image is programmed and checked over the flash, the box
        // starts from it: the erase of what lies behind it changes nothing
        // that needs a new flash, and its failure says so.
        if (EraseRest(job_, eraseStart_, eraseSize_, !layout_.verify))
            return;
        if (!layout_.verify)
            fail(FinalEraseFailed, EraseFailedText(bootMonitorLocked_));
        result_ = FinalEraseFailed;
        FailEraseRestAfterCheck(session_);
    }

    void succeed()
    {
        session_.StepLine(Translate(30, QStringLiteral("OK, flash-copy succeeded")));
        session_.SetProgress(session_.progressMax());
        session_.Repaint();
        // A step of another job: that job tells the user how it went.
        if (!job_.step())
            session_.MessageBox(MsgType::Information,
                                job_.withSummary(Translate(31, QStringLiteral("Box was flashed successfully")),
                                                 JobFrame::Done::Flashed, QStringLiteral("image"), checked_));
        result_ = Flashed;
    }

    void closingSteps()
    {
        if (image_)
            image_->close();
        DebugLevel = savedLevel_;
        session_.SetFigures(QString());
    }

    JobSession& session_;
    qx_context& c_;
    JobFrame job_;
    const int source_;
    const QString chosen_;
    const std::optional<std::uint32_t> announced_;
    const std::optional<bool> givenEraseAnswer_;
    const FlashLayout layout_;
    const int savedLevel_;
    int result_ = Flashed;
    std::unique_ptr<ImageSource> image_;
    QString imageName_ = QStringLiteral("(the built-in second-stage loader)");
    std::int64_t size_ = 0;
    std::uint32_t localCrc_ = 0xFFFFFFFFu;
    std::uint32_t announcedCrc_ = 0; // the standard CRC-32 of the image at the start
    std::uint32_t eraseStart_ = 0;
    std::uint32_t eraseSize_ = 0;
    bool eraseAnswer_ = false;
    bool checked_ = false; // the box's flash holds the image (its CRC-32 matched)
    bool bootMonitorLocked_ = false; // the lock bits of its blocks are set again
};

} // namespace

JobOutcome FlashImage(JobSession& session, int source)
{
    return FlashJob(session, source).run();
}

JobOutcome FlashImageFile(JobSession& session, const QString& path, std::uint32_t crc, std::optional<bool> eraseAnswer)
{
    return FlashJob(session, -1, path, crc, eraseAnswer).run();
}

} // namespace zt
