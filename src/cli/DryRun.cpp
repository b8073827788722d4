// zentaro-cli --dry-run: what the flash or erase job would do, from its own
// computations, with nothing sent that changes the box.
#include "DryRun.h"

#include "core/jobs/EraseRange.h"
#include "core/jobs/ImageSource.h"
#include "http/FlashRequest.h"
#include "loader/Crc32.h"
#include "locale/Catalogue.h"

namespace zt::cli {

namespace {

// A dry run's result is no flash: its outcome says so, for people and for
// the scripts that record a box as flashed on "succeeded".
BoxResult DryRunDone()
{
    return {QStringLiteral("dry-run"), ExitOk, QStringLiteral("nothing was written"),
            QJsonObject{{QStringLiteral("dry_run"), true}}};
}

} // namespace

BoxResult DryRun(const CliOptions& options_, const DryRunOutput& out, const ReadyBox& box,
                 std::optional<FileFacts>* image_)
{
    const FlashLayout& layout = box.layout;
    const auto hex = [](std::int64_t value) {
        return QStringLiteral("0x%1").arg(quint64(std::uint32_t(value)), 8, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
    };
    const auto say = [&out](const QString& text) { out.say(QStringLiteral("dry run: ") + text); };
    say(QStringLiteral("model %1").arg(out.model));
    if (options_.command == Command::Erase) {
        say(QStringLiteral("transport %1").arg(box.useNet ? QStringLiteral("UDP") : QStringLiteral("serial line")));
        say(QStringLiteral("question \"%1\"").arg(Translate(59, QStringLiteral("Really erase entire flash without Bmon?"))));
        say(QStringLiteral("lock bits: clear from %1, then lock %2 .. %3 in blocks of %4")
                .arg(hex(layout.flashBase), hex(layout.flashBase + layout.osSize), hex(layout.flashBase + layout.flashSize),
                     hex(layout.eraseBlock)));
        say(QStringLiteral("erase %1 size %2").arg(hex(layout.flashBase), hex(layout.osSize)));
        say(QStringLiteral("nothing was sent that changes the box"));
        return DryRunDone();
    }
    const QString path = out.file;
    int error = 0;
    std::unique_ptr<ImageSource> image = OpenImageFile(path, &error);
    if (!image)
        return BoxResult{QStringLiteral("failed"), ExitJobFailed, FileErrorText(QStringLiteral("ERROR opening File"), error)};
    const std::int64_t size = image->size();
    const FlashRoute route = box.route;
    const bool http = route != FlashRoute::Qxtest;
    say(QStringLiteral("image %1 size %2 (%3 bytes)").arg(options_.argument, hex(size)).arg(size));
    if (size > std::int64_t(http ? box.flashOsSize : layout.osSize)) {
        image->close();
        out.complain(Translate(58, QStringLiteral("file to big!")));
        return BoxResult{QStringLiteral("failed"), ExitJobFailed, Translate(58, QStringLiteral("file to big!"))};
    }
    // The job's register (started at 0xFFFFFFFF, never inverted); shown as
    // the standard CRC-32, its complement, as the flash job's first line
    // names the image.
    std::uint32_t crc = 0xFFFFFFFFu;
    FlashChecksum bzip2;
    std::uint8_t block[UploadBlock];
    for (std::int64_t at = 0; at < size;) {
        const int n = image->readAt(at, block, int(std::min<std::int64_t>(UploadBlock, size - at)));
        if (n <= 0) {
            image->close();
            return BoxResult{QStringLiteral("failed"), ExitJobFailed, QStringLiteral("ERROR reading File")};
        }
        if (http)
            bzip2.add(block, std::size_t(n));
        // The standard CRC-32 also for the HTTP models: the run's record
        // names the image by it.
        crc = CalcCrc32(crc, block, std::uint16_t(n));
        at += n;
    }
    if (image_)
        *image_ = FileFacts{QStringLiteral("image"), path, size, ~crc};
    if (http) {
        image->close();
        say(QStringLiteral("checksum CRC-32/BZIP2 %1").arg(hex(bzip2.value())));
        say(QStringLiteral("transport %1").arg(route == FlashRoute::HttpTcp ? QStringLiteral("TCP (HTTP upload)")
                                                                             : QStringLiteral("serial HTTP upload")));
        say(QStringLiteral("the box's second stage erases and writes; no HTTP request was sent"));
        return DryRunDone();
    }
    say(QStringLiteral("checksum CRC-32 %1").arg(hex(~crc)));
    say(QStringLiteral("transport %1").arg(box.useNet ? QStringLiteral("UDP") : QStringLiteral("serial line")));
    say(QStringLiteral("upload %1 .. %2").arg(hex(layout.loadAddr), hex(layout.loadAddr + size)));
    if (layout.lockBits)
        say(QStringLiteral("lock bits: clear from %1, then lock %2 .. %3").arg(hex(layout.flashBase), hex(layout.flashBase + layout.osSize),
                                                                               hex(layout.flashBase + layout.flashSize)));
    if (layout.erase) {
        say(QStringLiteral("erase %1 size %2").arg(hex(layout.flashBase), hex(size)));
        const std::uint32_t jffs2 = FindJffs2(size, layout.eraseBlock, [&](std::int64_t at, std::uint8_t* out, int n) {
            return image->readAt(at, out, n);
        });
        const EraseRange range = ComputeEraseRange(size, jffs2, layout.eraseBlock, layout.osSize);
        if (range.start != 0) {
            say(QStringLiteral("final erase %1 size %2").arg(hex(range.start + layout.flashBase), hex(range.size)));
            say(QStringLiteral("question 63 \"%1\"").arg(Translate(63, QStringLiteral("Perform a flash-erase during the process?"))));
        } else {
            say(QStringLiteral("final erase none"));
            say(QStringLiteral("question none"));
        }
    } else {
        say(QStringLiteral("erase none"));
        say(QStringLiteral("final erase none"));
        say(QStringLiteral("question none"));
    }
    image->close();
    say(QStringLiteral("copy %1 -> %2 size %3").arg(hex(layout.loadAddr), hex(layout.flashBase), hex(size)));
    say(QStringLiteral("nothing was sent that changes the box"));
    return DryRunDone();
}

} // namespace zt::cli
