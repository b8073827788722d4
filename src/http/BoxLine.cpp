#include "http/BoxLine.h"

#include "common/BoxConstants.h"
#include "common/Convert.h"

#include <limits>

namespace zt {

namespace {

int BarValue(std::uint32_t value)
{
    constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    return static_cast<int>(value > largest ? largest : value);
}

// The value part of a progress line: from its 19th character on, at most
// 256 characters.
void ReadProgress(const QByteArray& line, const ProgressBarState& bar, BoxLineAction& action)
{
    const QByteArray value = line.mid(BoxProgressValueStart, BoxProgressValueLength);
    const qsizetype separator = value.indexOf(BoxProgressSeparator);
    if (separator < 0) {
        if (const auto position = ReadHexField(value))
            action.position = BarValue(*position);
        return;
    }
    const QByteArray separatorText(BoxProgressSeparator);
    const auto done = ReadHexField(value.left(separator));
    const auto total = ReadHexField(value.mid(separator + separatorText.size(), BoxProgressTotalDigits));
    if (!done || !total)
        return;
    if (bar.maximum == bar.flashMaximum)
        action.maximum = BarValue(*total);
    action.position = BarValue(*done);
}

} // namespace

std::optional<std::uint32_t> ReadHexField(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        if (significant == 0 && digit == 0)
            continue;
        if (++significant > 8)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

BoxLineAction HandleBoxLine(const QByteArray& rawLine, const ProgressBarState& bar)
{
    // Lines end with CR LF: the CR is no part of what the box says.
    const QByteArray line = rawLine.endsWith('\r') ? rawLine.chopped(1) : rawLine;
    BoxLineAction action;
    action.text = QString::fromLatin1(line);
    if (line.contains(BoxProgressMark)) {
        action.kind = BoxLineKind::Progress;
        ReadProgress(line, bar, action);
    } else if (line.contains(BoxActionMark)) {
        action.kind = line.contains(BoxSuccessMark) ? BoxLineKind::Success : BoxLineKind::Action;
    } else if (line.contains(BoxNoteMark)) {
        action.kind = BoxLineKind::Note;
    } else if (line.contains(BoxErrorMark)) {
        action.kind = BoxLineKind::Failure;
    }
    return action;
}

} // namespace zt
