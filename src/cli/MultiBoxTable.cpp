// The display's table on a terminal, its text helpers and the summary.
#include "MultiBoxDisplay.h"
#include "MultiBoxText.h"
#include "TerminalText.h"

#include "common/Clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <sys/ioctl.h>

namespace zt::cli {

namespace display {

void Write(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

namespace {

// The columns a character takes on a terminal: two for the wide East
// Asian ones (the catalogue's Chinese defaults), none for combining marks.
int CharColumns(char32_t c)
{
    if (c < 0x20 || (c >= 0x0300 && c <= 0x036f))
        return 0;
    const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3)
        || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60)
        || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

} // namespace

int Columns(const QString& text)
{
    int columns = 0;
    for (const char32_t c : text.toUcs4())
        columns += CharColumns(c);
    return columns;
}

// The text cut to at most `columns` columns.
QString Cut(const QString& text, int columns)
{
    QString cut;
    int used = 0;
    for (const char32_t c : text.toUcs4()) {
        const int w = CharColumns(c);
        if (used + w > columns)
            break;
        used += w;
        cut += QString::fromUcs4(&c, 1);
    }
    return cut;
}

// Cut or filled with spaces to exactly `columns` columns.
QString Fit(const QString& text, int columns, bool right)
{
    const QString cut = Cut(text, columns);
    const QString fill(std::max(0, columns - Columns(cut)), u' ');
    return right ? fill + cut : cut + fill;
}

QString Percent(int position, int maximum)
{
    if (maximum <= 0 || position <= 0)
        return QString();
    return QStringLiteral("%1%").arg(qint64(position) * 100 / maximum);
}

} // namespace display

using namespace display;

namespace {

constexpr int ColumnGap = 2;

} // namespace

// ---------------------------------------------------------------------------
// The table

int MultiBoxDisplay::terminalColumns() const
{
    winsize size{};
    if (::ioctl(fileno(human_), TIOCGWINSZ, &size) == 0 && size.ws_col > 10)
        return size.ws_col;
    return 80;
}

void MultiBoxDisplay::scheduleDraw()
{
    if (!table_ || finished_)
        return;
    dirty_ = true;
    const std::int64_t t = now();
    if (lastDraw_ < 0 || t - lastDraw_ >= RedrawEveryMs)
        draw();
    else if (!drawTimer_.isActive())
        drawTimer_.start(int(RedrawEveryMs - (t - lastDraw_)));
}

QStringList MultiBoxDisplay::rows(int columns) const
{
    const bool counters = options_.continuous;
    using Cells = std::vector<QString>;
    std::vector<Cells> table;
    Cells heading{QStringLiteral("SLOT"), QStringLiteral("MODEL")};
    if (counters)
        heading.push_back(QStringLiteral("BOX"));
    const int stepColumn = int(heading.size());
    heading.push_back(QStringLiteral("STEP"));
    const int percentColumn = int(heading.size());
    heading.push_back(QStringLiteral("%"));
    const int rateColumn = int(heading.size());
    heading.push_back(QStringLiteral("RATE"));
    heading.push_back(QStringLiteral("RESULT"));
    if (counters) {
        heading.push_back(QStringLiteral("PASS"));
        heading.push_back(QStringLiteral("FAIL"));
    }
    table.push_back(heading);
    for (const Box& b : boxes_) {
        Cells cells{b.port, b.model};
        if (counters)
            cells.push_back(QString::number(b.number));
        cells.push_back(PlainText(b.step).simplified());
        cells.push_back(Percent(b.position, b.maximum));
        cells.push_back(PlainText(b.rate).simplified());
        cells.push_back(b.finished || b.boxDone || (counters && b.passed + b.failed > 0) ? b.outcome : QString());
        if (counters) {
            cells.push_back(QString::number(b.passed));
            cells.push_back(QString::number(b.failed));
        }
        table.push_back(cells);
    }
    const int count = int(heading.size());
    std::vector<int> width(std::size_t(count), 0);
    for (const Cells& cells : table) {
        for (int c = 0; c < count; ++c)
            width[std::size_t(c)] = std::max(width[std::size_t(c)], Columns(cells[std::size_t(c)]));
    }
    // A row never reaches the last column: a wrapped row would move the
    // rows below it out of the cursor's reach.
    const int room = columns - 1;
    const auto total = [&] {
        int sum = ColumnGap * (count - 1);
        for (const int w : width)
            sum += w;
        return sum;
    };
    // Too narrow: the step gives way first, then the rate, each down to its
    // heading; what still does not fit is cut at the row's end.
    for (const int c : {stepColumn, rateColumn}) {
        const int over = total() - room;
        if (over <= 0)
            break;
        const int least = std::min(width[std::size_t(c)], Columns(table.front()[std::size_t(c)]));
        width[std::size_t(c)] = std::max(least, width[std::size_t(c)] - over);
    }

    QStringList lines;
    for (const Cells& cells : table) {
        QString line;
        for (int c = 0; c < count; ++c) {
            if (c > 0)
                line += QString(ColumnGap, u' ');
            line += Fit(cells[std::size_t(c)], width[std::size_t(c)], c == percentColumn);
        }
        while (line.endsWith(u' '))
            line.chop(1);
        lines << Cut(line, room);
    }
    if (counters)
        lines << Cut(stationLine(), room);
    return lines;
}

void MultiBoxDisplay::draw()
{
    if (!table_)
        return;
    drawTimer_.stop();
    dirty_ = false;
    lastDraw_ = now();
    // Back to the table's first row; what was written above it stays.
    if (drawnRows_ > 0)
        Write(human_, QStringLiteral("\033[%1A\r").arg(drawnRows_));
    // The lines that came meanwhile go where the table was ...
    for (const auto& [stream, lines] : pending_) {
        QString shown;
        for (const QString& line : lines.split(u'\n', Qt::SkipEmptyParts))
            shown += line + QStringLiteral("\033[K\n");
        Write(stream, shown);
    }
    pending_.clear();
    // ... and the table below them, every row over the one drawn there.
    QString shown;
    const QStringList table = rows(terminalColumns());
    for (const QString& row : table)
        shown += u'\r' + row + QStringLiteral("\033[K\n");
    Write(human_, shown);
    drawnRows_ = int(table.size());
}

} // namespace zt::cli
