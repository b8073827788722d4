// Small text helpers the terminal front ends share.
#pragma once
#include "app/session/SessionFrontEnd.h"

#include <QString>

namespace zt::cli {

// The log's CR LF line breaks as a terminal wants them.
inline QString PlainText(const QString& text)
{
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain.remove(u'\r');
    return plain;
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
