// Everything logged while it lives, at the given verbosity, a call each.
#pragma once
#include "common/DebugLog.h"

#include <QStringList>

namespace zt::test {

class LogCapture {
public:
    explicit LogCapture(int level) : level_(level)
    {
        zt::SetDebugLogSink([this](const QString& text) { lines << text; });
    }
    ~LogCapture() { zt::SetDebugLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QStringList lines;

private:
    zt::DebugLevelHold level_;
};

} // namespace zt::test
