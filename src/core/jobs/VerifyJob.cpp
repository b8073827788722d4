// Verify: whether the box's flash holds an image, without writing anything
// to the box.  The image is checked as the flash job checks it, the box
// gives the CRC-32 of its flash over the image's size, and when the two
// differ, the CRCs of halves narrow the difference down to one erase block;
// that block can then be read back to find the first differing byte.
#include "session/JobSession.h"
#include "common/Exceptions.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "jobs/ImageSource.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "jobs/QxJob.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"

#include <algorithm>
#include <vector>

namespace zt {

namespace {

QString Hex8(std::uint32_t value)
{
    return Format(QStringLiteral("%8.8x"), {static_cast<unsigned long long>(value)});
}

class VerifyJob {
public:
    explicit VerifyJob(JobSession& session)
        : session_(session), c_(session.qx()), job_(session, QStringLiteral("verify")),
          layout_(FlashLayout::Of(session.boxInfo())), offered_(session.offers(Command::Verify))
    {
        job_.purpose = QStringLiteral("Verifying the box's flash");
        // A difference is what the user asked to find out: its figures come
        // as a result, not as an error (the job still ends as failed, for
        // its record and the command line's exit status).
        const auto standard = job_.onFailure;
        job_.onFailure = [this, standard](const EFlashError& e) {
            if (differenceText_.isEmpty())
                standard(e);
            else
                session_.MessageBox(MsgType::Information, differenceText_);
        };
    }

    JobOutcome run()
    {
        job_.closing = [this](JobOutcome) {
            if (image_)
                image_->close();
            std::vector<std::uint8_t>().swap(c_.dl_buffer);
            c_.dl_size = 0;
        };
        return job_.run([this] { steps(); });
    }

private:
    void steps()
    {
        // The front ends offer it only where the box can answer; a call
        // for another model is refused before anything is sent.
        if (!offered_)
            throw EFlashError(QStringLiteral("Verify is not offered for the %1: %2")
                                  .arg(session_.boxModel(),
                                       session_.boxInfo().QX_HTTPFLASH != 0
                                           ? QStringLiteral("its second-stage loader has no read or checksum request")
                                           : QStringLiteral("its loader does not check its flash")));
        TransportFallback fallback(session_);
        openImage();
        report_.size = size_;
        const std::uint32_t whole = imageCrc(0, size_);
        report_.imageCrc = ~whole;
        job_.noteChecksum(QStringLiteral("CRC-32"), ~whole);
        job_.announceImage(path_, size_, QStringLiteral("CRC-32"), ~whole);

        qxtest_flush(c_);
        session_.StepLine(Translate(27, QStringLiteral("calculating CRC32 on STB's flash...")));
        session_.Repaint();
        const std::uint32_t box = boxCrc(0, size_);
        if (box == whole) {
            report_.matches = true;
            session_.frontEnd().verified(report_);
            const QString text = Translate(98, QStringLiteral("OK, the box's flash matches the image"));
            session_.StepLine(text);
            session_.MessageBox(MsgType::Information, text);
            return;
        }
        narrow(box);
        const QString block = Format(
            Translate(97, QStringLiteral("The box's flash differs from the image in the block at 0x%8.8x (offset 0x%x in "
                                         "the image)")),
            {static_cast<unsigned long long>(report_.blockAddress), static_cast<long long>(report_.blockOffset)});
        session_.StepLine(block);
        QString detail = block;
        QString result = Format(
            Translate(194, QStringLiteral("The box differs from the image: first in the block at 0x%8.8x (offset 0x%x in "
                                          "the image).")),
            {static_cast<unsigned long long>(report_.blockAddress), static_cast<long long>(report_.blockOffset)});
        if (session_.MessageBox(MsgType::Confirmation,
                                Translate(96, QStringLiteral("Read this block back to find the first differing byte?")),
                                MsgButtons::YesNo)
            == MsgResult::Yes) {
            readBlockBack();
            const QString byte = Format(
                Translate(95, QStringLiteral("First differing byte at offset 0x%x in the image: box 0x%2.2x, image 0x%2.2x")),
                {static_cast<long long>(report_.byteOffset), report_.boxByte, report_.imageByte});
            session_.StepLine(byte);
            detail += QStringLiteral("\r\n") + byte;
            result += QStringLiteral("\r\n") + byte;
        }
        session_.frontEnd().verified(report_);
        differenceText_ = result;
        throw EFlashError(detail);
    }

    // The flash job's check of the image: a regular file the user picks,
    // not larger than the firmware area.
    void openImage()
    {
        TFileDialog dialog = session_.imageDialog();
        // Not the flash's image dialog (its recent images are for a flash).
        dialog.role = DialogRole::Other;
        // The dialog's title is the menu entry's text without its
        // accelerator and dots.
        dialog.title = Translate(99, QStringLiteral("Verify against image..."));
        dialog.title.remove(u'&');
        while (dialog.title.endsWith(u'.') || dialog.title.endsWith(QChar(0x2026)))
            dialog.title.chop(1);
        path_ = session_.OpenFile(dialog);
        if (path_.isEmpty())
            job_.cancel();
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
            throw EFlashError();
        }
        // The box's CRC over no bytes is all ones, which is also its answer
        // when it fails: an empty image cannot be compared.
        if (size_ == 0)
            throw EFlashError(QStringLiteral("The image %1 is empty").arg(path_));
    }

    // The CRC-32 register of the image's bytes from..to, as the box computes
    // it (from all ones, not inverted).
    std::uint32_t imageCrc(std::int64_t from, std::int64_t to)
    {
        try {
            return ImageRangeCrc32(*image_, from, to, [this] { job_.pumpAndCheck(); });
        } catch (const EImageRead&) {
            throw EFlashError(QStringLiteral("ERROR reading File %1").arg(path_));
        }
    }

    // The box's CRC-32 of its flash over the image's bytes from..to.
    std::uint32_t boxCrc(std::int64_t from, std::int64_t to)
    {
        const QxAnswer crc = BoxCrc32(session_, layout_.flashBase + std::uint32_t(from), std::uint32_t(to - from), 12);
        if (crc.orMinusOne() == -1) {
            session_.SetProgress(0);
            session_.StepLine(Translate(28, QStringLiteral("ERROR while getting flashCRC32 from box!!")));
            throw EFlashError();
        }
        return std::uint32_t(crc.value);
    }

    // Whether the box's flash differs from the image over from..to; the
    // box's value in *box.
    bool differs(std::int64_t from, std::int64_t to, std::uint32_t* box)
    {
        const std::uint32_t local = imageCrc(from, to);
        *box = boxCrc(from, to);
        DebugLog(1, QStringLiteral("verify: 0x%1 size 0x%2: box %3, image %4")
                        .arg(Hex8(layout_.flashBase + std::uint32_t(from)))
                        .arg(std::uint32_t(to - from), 0, 16)
                        .arg(Hex8(*box), Hex8(local)));
        return *box != local;
    }

    // Halves the range known to differ, on erase block boundaries, until
    // one erase block (or the image's shorter last one) is left.
    void narrow(std::uint32_t wholeBox)
    {
        const std::int64_t block = std::max<std::int64_t>(layout_.eraseBlock, 1);
        std::int64_t from = 0, to = size_;
        blockBoxCrc_ = wholeBox;
        while (to - from > block) {
            const std::int64_t half = std::max<std::int64_t>((to - from) / 2 / block * block, block);
            const std::int64_t mid = from + half;
            std::uint32_t box = 0;
            if (differs(from, mid, &box)) {
                to = mid;
            } else if (differs(mid, to, &box)) {
                from = mid;
            } else {
                // Both halves agree with the image although the whole did
                // not: the flash changed under the comparison.
                session_.SetProgress(0);
                throw EFlashError(QStringLiteral("The box's flash from 0x%1 gave another CRC-32 than its two halves: it "
                                                 "changed while it was compared")
                                      .arg(Hex8(layout_.flashBase + std::uint32_t(from))));
            }
            blockBoxCrc_ = box;
        }
        report_.blockOffset = from;
        report_.blockSize = to - from;
        report_.blockAddress = layout_.flashBase + std::uint32_t(from);
    }

    // The backup's download of the one block, checked by the box's CRC of
    // it, then compared with the image byte by byte.
    void readBlockBack()
    {
        const auto length = std::uint32_t(report_.blockSize);
        qxtest_flush(c_);
        session_.StepLine(Translate(69, QStringLiteral("downloading image from box...")));
        session_.Repaint();
        session_.SetProgressRange(0, int(length));
        session_.SetProgress(0);
        const std::int32_t received = DownloadRange(session_, report_.blockAddress, length, 2).orMinusOne();
        session_.SetFigures(QString());
        DebugLog(1, Format(QStringLiteral("verify: download finished with RC=%d, size was=%d"), {received, c_.dl_size}));
        if (c_.dl_overrun || received != std::int32_t(length) || c_.dl_buffer.size() < length) {
            session_.SetProgress(0);
            session_.StepLine(Translate(68, QStringLiteral("ERROR while downloading image from box!!")));
            throw EFlashError();
        }
        if (CalcCrc32Pieces(0xFFFFFFFFu, c_.dl_buffer.data(), length, 32768) != blockBoxCrc_) {
            session_.SetProgress(0);
            session_.StepLine(Translate(29, QStringLiteral("ERROR, CRC32 on flash from box not equal local CRC32!!")));
            throw EFlashError();
        }
        std::vector<std::uint8_t> local(length);
        if (image_->readAt(report_.blockOffset, local.data(), int(length)) != int(length))
            throw EFlashError(QStringLiteral("ERROR reading File %1").arg(path_));
        const auto at = std::mismatch(local.begin(), local.end(), c_.dl_buffer.begin()).first;
        if (at == local.end()) // the CRCs said otherwise: not a difference to report as one
            throw EFlashError(QStringLiteral("The block read back equals the image, although its CRC-32 differs"));
        const auto i = std::size_t(at - local.begin());
        report_.byteOffset = report_.blockOffset + std::int64_t(i);
        report_.boxByte = c_.dl_buffer[i];
        report_.imageByte = local[i];
    }

    JobSession& session_;
    qx_context& c_;
    JobFrame job_;
    const FlashLayout layout_;
    const bool offered_;
    std::unique_ptr<ImageSource> image_;
    QString path_;
    std::int64_t size_ = 0;
    std::uint32_t blockBoxCrc_ = 0; // the box's CRC of the block narrowed to
    QString differenceText_;        // the result box of a difference found
    VerifyReport report_;
};

} // namespace

JobOutcome VerifyImage(JobSession& session)
{
    return VerifyJob(session).run();
}

} // namespace zt
