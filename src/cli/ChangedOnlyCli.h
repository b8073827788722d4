// flash --changed-only on the command line: whether it applies to the box,
// and what the result says about it.
#pragma once
#include "CliOptions.h"
#include "core/session/SessionFrontEnd.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace zt {
class BoxSession;
}

namespace zt::cli {

// False with *why when --changed-only is given and cannot apply: the
// second stage, or a model whose loader lacks the flash checksum or erase.
bool ChangedOnlyApplies(const CliOptions& options, const BoxSession& session, const QString& model, QString* why);
// The result's fields of a flash of only changed blocks (none without one).
QJsonObject ChangedBlocksFields(const std::optional<ChangedBlocksReport>& report);
// The result line's text of a successful one ("3 of 62 blocks differed: ...").
QString ChangedBlocksResultText(const std::optional<ChangedBlocksReport>& report);

} // namespace zt::cli
