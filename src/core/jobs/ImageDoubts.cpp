#include "jobs/ImageDoubts.h"

#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "jobs/JobFrame.h"
#include "loader/BoxInfo.h"
#include "session/JobSession.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <vector>

namespace zt {

QStringList FilterExtensions(const QString& filter)
{
    QStringList out;
    static const QRegularExpression pattern(QStringLiteral("\\*(\\.[A-Za-z0-9]+)"));
    for (auto it = pattern.globalMatch(filter); it.hasNext();) {
        const QString ext = it.next().captured(1).toLower();
        if (!out.contains(ext))
            out << ext;
    }
    return out;
}

ImageFill ReadImageFill(const QString& path, const std::function<void()>& between)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ImageFill::Mixed;
    constexpr qint64 Piece = 64 * 1024;
    std::vector<char> buffer(Piece);
    bool any = false, allFF = true, all00 = true;
    for (;;) {
        if (between)
            between();
        const qint64 n = file.read(buffer.data(), Piece);
        if (n < 0)
            return ImageFill::Mixed;
        if (n == 0)
            break;
        any = true;
        for (qint64 i = 0; i < n && (allFF || all00); ++i) {
            const auto b = static_cast<unsigned char>(buffer[std::size_t(i)]);
            allFF = allFF && b == 0xFF;
            all00 = all00 && b == 0x00;
        }
        if (!allFF && !all00)
            return ImageFill::Mixed;
    }
    if (!any)
        return ImageFill::Empty;
    return allFF ? ImageFill::AllFF : ImageFill::All00;
}

QString WholeFlashDump(const ImageFacts& f)
{
    if (f.flashSize <= 0 || f.flashSize <= f.osSize || f.size != f.flashSize)
        return QString();
    return Format(Translate(173, QStringLiteral("The image is %s bytes, the size of the box's whole flash: it looks like a dump "
                                                "of the whole flash (boot monitor included), not a firmware image of at most "
                                                "%s bytes.")),
                  {QString::number(f.size), QString::number(f.osSize)});
}

QStringList ImageDoubts(const ImageFacts& f)
{
    QStringList doubts;
    const QStringList extensions = FilterExtensions(f.filter);
    // A file handed over open (/proc/self/fd/N, as the command line does)
    // is named by the file it is.
    const QString shownPath = f.path.startsWith(QLatin1String("/proc/self/fd/")) ? QFile::symLinkTarget(f.path) : f.path;
    const QString name = QFileInfo(shownPath.isEmpty() ? f.path : shownPath).fileName();
    bool known = extensions.isEmpty();
    for (const QString& ext : extensions)
        known = known || name.toLower().endsWith(ext);
    if (!known)
        doubts << Format(Translate(170, QStringLiteral("The name %s does not end in %s, as images for the %s do.")),
                         {name, extensions.join(QStringLiteral(", ")), f.model});
    if (f.fill == ImageFill::AllFF)
        doubts << Translate(171, QStringLiteral("The image holds nothing but 0xFF bytes: it is an erased flash, not firmware."));
    else if (f.fill == ImageFill::All00)
        doubts << Translate(172, QStringLiteral("The image holds nothing but 0x00 bytes: it is no firmware."));
    return doubts;
}

QString ImageDoubtQuestion(const QString& model, const QStringList& doubts)
{
    return Format(Translate(174, QStringLiteral("This image looks wrong for the %s:\r\n%s\r\n\r\nFlash it anyway?")),
                  {model, doubts.join(QStringLiteral("\r\n"))});
}

void CheckImageForBox(JobFrame& job, const QString& path, std::int64_t size, const std::function<void()>& checkSize)
{
    JobSession& session = job.session();
    ImageFacts facts;
    facts.path = path;
    facts.size = size;
    facts.model = session.boxModel();
    facts.filter = session.imageDialog().filter;
    facts.flashSize = session.boxInfo().QX_FLASHSIZE;
    facts.osSize = session.boxInfo().QX_FLASHOSSIZE;
    const QString dump = WholeFlashDump(facts);
    if (!dump.isEmpty()) {
        session.SetProgress(session.progressMin());
        session.StepLine(dump);
        throw EFlashError(dump);
    }
    if (checkSize)
        checkSize();
    facts.fill = ReadImageFill(path, [&] { job.pumpAndCheck(); });
    const QStringList doubts = ImageDoubts(facts);
    if (doubts.isEmpty())
        return;
    for (const QString& doubt : doubts)
        DebugLog(0, TimedLine(doubt));
    if (!session.frontEnd().imageDoubted(ImageDoubtQuestion(facts.model, doubts), doubts)) {
        DebugLog(0, TimedLine(Translate(175, QStringLiteral("The image was not flashed."))));
        job.cancel();
    }
}

} // namespace zt
