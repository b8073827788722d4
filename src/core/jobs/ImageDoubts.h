// What makes an image look wrong for the box before anything is sent: a
// name that does not end as the model's images do, a file of nothing but
// 0xFF (an erased flash) or 0x00, and a dump of the whole flash where the
// firmware area belongs.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace zt {

// The extensions a dialog filter names ("Images (*.bin; *.img)|*.bin; *.img||"
// gives ".bin" and ".img"), lower case, without the catch-all "*.*" or "*".
QStringList FilterExtensions(const QString& filter);

// How a file's bytes are filled.
enum class ImageFill { Mixed, AllFF, All00, Empty };

// Reads the file in pieces, calling `between` before each (it may raise);
// Mixed as well when it cannot be read (the job's own read then says why).
ImageFill ReadImageFill(const QString& path, const std::function<void()>& between);

struct ImageFacts {
    QString path;
    std::int64_t size = 0;
    QString model;            // "QX110"
    QString filter;           // the image dialog's filter for the model
    std::int64_t flashSize = 0; // the box's whole flash, 0 when unknown
    std::int64_t osSize = 0;    // its firmware area
    ImageFill fill = ImageFill::Mixed;
};

// The whole flash, boot monitor included, where the firmware area belongs:
// the reason in words, "" when the size is no such dump.  Never flashed.
QString WholeFlashDump(const ImageFacts& facts);

// The reasons the image looks wrong that the user may overrule, one a
// line, in the current language; empty when it looks right.
QStringList ImageDoubts(const ImageFacts& facts);

// The question the window asks about them (default No).
QString ImageDoubtQuestion(const QString& model, const QStringList& doubts);

class JobFrame;

// The checks a flash job makes of its image before it sends anything: a
// whole-flash dump fails the job with the reason; doubts are told in the
// log and asked about (No, or a front end that refuses, cancels the job).
// checkSize runs between the two: the job's own refusal of a file larger
// than the firmware area, which no question can overrule.
void CheckImageForBox(JobFrame& job, const QString& path, std::int64_t size, const std::function<void()>& checkSize);

} // namespace zt
