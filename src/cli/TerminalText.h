// Small text helpers the terminal front ends share.
#pragma once
#include "CliOptions.h"
#include "core/session/SessionFrontEnd.h"
#include "loader/LoaderSet.h"

#include <QString>
#include <QStringList>

namespace zt::cli {

// The log's CR LF line breaks as a terminal wants them.
inline QString PlainText(const QString& text)
{
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain.remove(u'\r');
    return plain;
}

// The lines every session writes first into its log (where each model's
// loader comes from): a terminal shows them once.
inline QStringList LoaderNoticeLines(const CliOptions& options)
{
    return (options.loaders ? options.loaders : LoaderSet::BuiltIn())->noticeLines();
}

// A message's kind as the JSON events name it.
inline const char* KindName(MsgType type)
{
    switch (type) {
    case MsgType::Error:
        return "error";
    case MsgType::Warning:
        return "warning";
    case MsgType::Information:
        return "information";
    case MsgType::Confirmation:
        return "confirmation";
    }
    return "information";
}

} // namespace zt::cli
