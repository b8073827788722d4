#include "ChangedOnlyCli.h"

#include "core/jobs/ChangedBlocks.h"
#include "core/session/BoxSession.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"

namespace zt::cli {

bool ChangedOnlyApplies(const CliOptions& options, const BoxSession& session, const QString& model, QString* why)
{
    if (!options.changedOnly)
        return true;
    if (options.command == Command::Restore2ndStage) {
        *why = QStringLiteral("--changed-only does not apply to restore-2nd-stage: the built-in second stage is "
                              "always written whole");
        return false;
    }
    if (session.offers(zt::Command::FlashChanged))
        return true;
    *why = QStringLiteral("the %1 does not offer flash --changed-only: %2")
               .arg(model, session.boxInfo().QX_HTTPFLASH != 0
                               ? QStringLiteral("its second-stage loader takes the image whole and has no checksum request")
                               : QStringLiteral("its loader does not check its flash"));
    return false;
}

QJsonObject ChangedBlocksFields(const std::optional<ChangedBlocksReport>& report)
{
    if (!report)
        return {};
    return QJsonObject{{QStringLiteral("blocks"), report->blocks},
                       {QStringLiteral("blocks_differed"), report->differing},
                       {QStringLiteral("ranges"), report->ranges},
                       {QStringLiteral("bytes_sent"), double(report->bytesSent)},
                       {QStringLiteral("bytes_image"), double(report->size)},
                       {QStringLiteral("crc_requests"), report->crcRequests},
                       {QStringLiteral("fell_back"), report->fellBack}};
}

QString ChangedBlocksResultText(const std::optional<ChangedBlocksReport>& report)
{
    if (!report)
        return QString();
    QString text = ChangedBlocksSummary(*report);
    if (report->fellBack)
        text += QStringLiteral("; ")
                + Translate(144, QStringLiteral("The flash check after writing the changed blocks failed: flashing the "
                                                "whole image once"));
    return text;
}

} // namespace zt::cli
