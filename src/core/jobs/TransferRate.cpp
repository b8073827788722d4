#include "jobs/TransferRate.h"

#include "common/Format.h"

#include <utility>

namespace zt {

QString TransferFigures(std::int64_t position, std::int64_t size, std::int64_t elapsedMs,
                        const TransferTexts& texts)
{
    const std::int64_t seconds = elapsedMs / 1000;
    if (seconds < 1 || position < 0)
        return QString();
    const std::int64_t perSecond = position / seconds;
    QString text = Format(texts.rate, {static_cast<long long>(perSecond / 1024)});
    if (perSecond > 0) {
        const std::int64_t left = std::max<std::int64_t>(0, size - position) / perSecond;
        const std::int64_t minutes = left / 60;
        text += QStringLiteral("   ")
                + Format(texts.left, {static_cast<long long>(minutes), static_cast<long long>(left - 60 * minutes)});
    }
    return text;
}

TransferRate::TransferRate(std::int64_t size, std::int64_t startMs, TransferTexts texts)
    : size_(size), start_(startMs), lastRefresh_(startMs), texts_(std::move(texts))
{
}

QString TransferRate::update(std::int64_t position, std::int64_t nowMs, bool* due)
{
    const bool refresh = (nowMs - lastRefresh_) / 1000 >= 1;
    if (due)
        *due = refresh;
    if (!refresh)
        return QString();
    lastRefresh_ = nowMs;
    return TransferFigures(position, size_, nowMs - start_, texts_);
}

} // namespace zt
