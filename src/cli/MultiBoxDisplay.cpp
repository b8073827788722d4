#include "MultiBoxDisplay.h"
#include "TerminalText.h"

#include "common/Clock.h"
#include "locale/Catalogue.h"
#include "Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <array>
#include <sys/ioctl.h>

namespace zt::cli {

namespace {

// Flushes after every write: draw() alternates between the two standard streams on one terminal,
// and buffered text would land away from the cursor position it was meant for.
void Write(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The other kinds, such as "information" and "confirmation", get no label and show just their
// text.
QString KindLabel(const QString& kind)
{
    if (kind == QLatin1String("error"))
        return QStringLiteral("Error: ");
    if (kind == QLatin1String("warning"))
        return QStringLiteral("Warning: ");
    return QString();
}

// The columns a character takes on a terminal: two for the wide East
// Asian ones (the catalogue's Chinese defaults), none for combining marks.
int CharColumns(char32_t c)
{
    // Control characters count as zero columns too, like the combining marks.
    if (c < 0x20 || (c >= 0x0300 && c <= 0x036f))
        return 0;
    const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3)
        || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60)
        || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

// Counts code points, not QChars: a character outside the basic plane is two QChars in the string
// but is measured once.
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
        // A wide character that would fit only by half is left out, so the cut can be one column
        // short: two wide characters cut to 3 columns leave one, which takes 2.
        if (used + w > columns)
            break;
        used += w;
        cut += QString::fromUcs4(&c, 1);
    }
    return cut;
}

// Cut or filled with spaces to exactly `columns` columns.
QString Fit(const QString& text, int columns, bool right = false)
{
    const QString cut = Cut(text, columns);
    // The fill is measured on the cut text, so it also makes up the column lost before a wide
    // character. In the example of 3 columns, one space is added.
    const QString fill(std::max(0, columns - Columns(cut)), u' ');
    return right ? fill + cut : cut + fill;
}

QString Percent(int position, int maximum)
{
    // Nothing is shown before the first movement or while the maximum is unknown; this also keeps
    // zero out of the division.
    if (maximum <= 0 || position <= 0)
        return QString();
    // The product needs 64 bits: 50,000,000 of 64,000,000 gives 5,000,000,000 before the division,
    // beyond an int, and then 78%. The division rounds down, so a position below the maximum does
    // not show as 100%.
    return QStringLiteral("%1%").arg(qint64(position) * 100 / maximum);
}

// The order is that of the columns on screen. rows() fills its cells by position, so a change here
// must be made there as well; ColumnCount stays last because it sizes the arrays.
enum Column { PortColumn, ModelColumn, StepColumn, PercentColumn, RateColumn, ResultColumn, ColumnCount };
constexpr int ColumnGap = 2;

} // namespace

int CombinedExitStatus(const std::vector<int>& statuses, bool interrupted)
{
    int highest = ExitOk;
    for (const int status : statuses)
        highest = std::max(highest, status);
    // Tested before the interrupt: when every box had already succeeded, a late interrupt still
    // gives ExitOk. Statuses 0, 3, 0 give 3, or ExitAborted when interrupted.
    if (highest == ExitOk)
        return ExitOk;
    return interrupted ? int(ExitAborted) : highest;
}

// With --json, people's text moves to standard error so that standard output carries nothing but
// JSON objects, and the table then depends on that stream being a terminal. The options are kept
// by reference and must outlive the display.
MultiBoxDisplay::MultiBoxDisplay(const CliOptions& options, TerminalStreams streams, const QStringList& ports,
                                 QObject* parent)
    : QObject(parent), options_(options), io_(streams), human_(options.json ? streams.err : streams.out),
      table_(options.json ? streams.errTty : streams.outTty), notice_(LoaderNoticeLines(options))
{
    // Makes the rows in the given order before any event arrives; a port named twice shares one
    // row.
    for (const QString& port : ports)
        box(port);
    drawTimer_.setSingleShot(true);
    // The timer only wakes the display; the clock says whether it is time.
    connect(&drawTimer_, &QTimer::timeout, this, [this] {
        // If the timer fires slightly early, scheduleDraw() finds the interval not yet over and
        // starts it again for the rest.
        if (dirty_)
            scheduleDraw();
    });
}

MultiBoxDisplay::~MultiBoxDisplay() = default;

void MultiBoxDisplay::setClock(std::function<std::int64_t()> nowMs)
{
    now_ = std::move(nowMs);
}

std::int64_t MultiBoxDisplay::now() const
{
    return now_ ? now_() : NowMs();
}

// True means the call was posted and the slot must return at once. The posted lambda calls the
// same slot again on the display's thread, where this gives false and the work is done. The
// callers capture by value because their reference arguments may be gone by then.
bool MultiBoxDisplay::elsewhere(std::function<void()> call)
{
    if (QThread::currentThread() == thread())
        return false;
    // The display is the context object, so a call still queued when it is destroyed is dropped.
    // Its thread must run an event loop for posted calls to arrive.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
    return true;
}

MultiBoxDisplay::Box& MultiBoxDisplay::box(const QString& port)
{
    for (Box& b : boxes_) {
        if (b.port == port)
            return b;
    }
    // A port the plan did not name still gets a row of its own.
    Box b;
    b.port = port;
    boxes_.push_back(b);
    // The reference holds only until another port is added, since growing the vector may move the
    // boxes.
    return boxes_.back();
}

bool MultiBoxDisplay::allFinished() const
{
    return std::all_of(boxes_.begin(), boxes_.end(), [](const Box& b) { return b.finished; });
}

// ---------------------------------------------------------------------------
// Output

void MultiBoxDisplay::emitJson(const QJsonObject& event)
{
    if (!options_.json)
        return;
    QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    // Compact JSON has no line breaks of its own, so each line of the output is one whole object.
    line += '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), io_.out);
    std::fflush(io_.out);
}

void MultiBoxDisplay::emitJson(QJsonObject event, const Box& box)
{
    // The event was taken by value so that the port can be added without changing the caller's
    // object.
    event.insert(QStringLiteral("port"), box.port);
    emitJson(event);
}

bool MultiBoxDisplay::isTerminal(FILE* stream) const
{
    if (stream == io_.out)
        return io_.outTty;
    if (stream == io_.err)
        return io_.errTty;
    return false;
}

void MultiBoxDisplay::writeLines(FILE* stream, const QString& lines)
{
    // A stream redirected to a file is written directly even while the table is on. After finish()
    // no drawing would empty pending_, so lines must not be queued then.
    if (table_ && isTerminal(stream) && !finished_) {
        // Shown above the table at its next drawing (at once, unless the
        // table was drawn a moment ago).
        pending_.push_back({stream, lines});
        scheduleDraw();
        return;
    }
    Write(stream, lines);
}

void MultiBoxDisplay::say(const Box& box, const QString& text)
{
    writeLines(human_, u'[' + box.port + QStringLiteral("] ") + text + u'\n');
}

// ---------------------------------------------------------------------------
// The table

int MultiBoxDisplay::terminalColumns() const
{
    winsize size{};
    // A failed query or a tiny size, such as the 0 some terminals report, falls back to 80
    // columns.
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
    // The first drawing is immediate. With one at 1000 ms, a change at 1030 starts the timer for
    // 70 ms, and one at 1050 leaves it running, so a burst of events ends in one drawing that
    // shows the latest state.
    if (lastDraw_ < 0 || t - lastDraw_ >= RedrawEveryMs)
        draw();
    else if (!drawTimer_.isActive())
        drawTimer_.start(int(RedrawEveryMs - (t - lastDraw_)));
}

QStringList MultiBoxDisplay::rows(int columns) const
{
    using Cells = std::array<QString, ColumnCount>;
    std::vector<Cells> table;
    table.push_back({QStringLiteral("PORT"), QStringLiteral("MODEL"), QStringLiteral("STEP"), QStringLiteral("%"),
                     QStringLiteral("RATE"), QStringLiteral("RESULT")});
    // simplified() turns line breaks in step and rate into spaces; a break inside a cell would
    // make the row two lines high and upset the count draw() moves up by.
    for (const Box& b : boxes_) {
        table.push_back({b.port, b.model, PlainText(b.step).simplified(), Percent(b.position, b.maximum),
                         PlainText(b.rate).simplified(), b.finished ? b.outcome : QString()});
    }
    // Each column becomes as wide as its widest cell. The heading is one of the rows, so no column
    // starts out narrower than its title.
    std::array<int, ColumnCount> width{};
    for (const Cells& cells : table) {
        for (int c = 0; c < ColumnCount; ++c)
            width[std::size_t(c)] = std::max(width[std::size_t(c)], Columns(cells[std::size_t(c)]));
    }
    // A row never reaches the last column: a wrapped row would move the
    // rows below it out of the cursor's reach.
    const int room = columns - 1;
    const auto total = [&] {
        int sum = ColumnGap * (ColumnCount - 1);
        for (const int w : width)
            sum += w;
        return sum;
    };
    // Too narrow: the step gives way first, then the rate, each down to its
    // heading; what still does not fit is cut at the row's end.
    for (const int c : {int(StepColumn), int(RateColumn)}) {
        // Measured anew for each column. With 80 columns the room is 79; at a total of 95 the step
        // gives up 16, from 30 to 14, and the rate is left alone. A step of 12 can only go down to
        // 4, which leaves 8 for the rate.
        const int over = total() - room;
        if (over <= 0)
            break;
        const int least = std::min(width[std::size_t(c)], Columns(table.front()[std::size_t(c)]));
        width[std::size_t(c)] = std::max(least, width[std::size_t(c)] - over);
    }

    QStringList lines;
    for (const Cells& cells : table) {
        QString line;
        for (int c = 0; c < ColumnCount; ++c) {
            if (c > 0)
                line += QString(ColumnGap, u' ');
            line += Fit(cells[std::size_t(c)], width[std::size_t(c)], c == PercentColumn);
        }
        // Trailing spaces are not needed to cover older text, because draw() erases the rest of
        // each line.
        while (line.endsWith(u' '))
            line.chop(1);
        lines << Cut(line, room);
    }
    return lines;
}

// Relies on the cursor resting on the line below the table, where the last newline of the previous
// drawing left it. Boxes are not removed, so the new table has at least as many rows as the old
// one and covers it.
void MultiBoxDisplay::draw()
{
    if (!table_)
        return;
    // This drawing also serves whatever the timer was waiting for.
    drawTimer_.stop();
    dirty_ = false;
    lastDraw_ = now();
    // Back to the table's first row; what was written above it stays.
    if (drawnRows_ > 0)
        Write(human_, QStringLiteral("\033[%1A\r").arg(drawnRows_));
    // The lines that came meanwhile go where the table was ...
    for (const auto& [stream, lines] : pending_) {
        // Each line erases what remains of the table row beneath it. Empty lines are dropped here.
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

// ---------------------------------------------------------------------------
// Events

void MultiBoxDisplay::boxReady(const QString& port, const QString& model, const QString& mode, bool networked)
{
    if (elsewhere([=] { boxReady(port, model, mode, networked); }) || finished_)
        return;
    Box& b = box(port);
    // A session may report the same readiness again; only a change of model, mode or network state
    // is announced anew.
    const bool again = b.ready && b.model == model && b.mode == mode && b.networked == networked;
    b.ready = true;
    b.model = model;
    b.mode = mode;
    b.networked = networked;
    if (again)
        return;
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("box")},
                         {QStringLiteral("model"), model},
                         {QStringLiteral("mode"), mode},
                         {QStringLiteral("networked"), networked}},
             b);
    if (table_)
        scheduleDraw();
    else
        say(b, Translate(49, QStringLiteral("box type:")) + u' ' + model + QStringLiteral(" (") + mode + u')');
}

void MultiBoxDisplay::jobStarted(const QString& port, const QString& name)
{
    if (elsewhere([=] { jobStarted(port, name); }) || finished_)
        return;
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("job")}, {QStringLiteral("name"), name}}, box(port));
}

void MultiBoxDisplay::flashChanged(const QString& port)
{
    if (elsewhere([=] { flashChanged(port); }) || finished_)
        return;
    box(port).flashChanged = true;
}

void MultiBoxDisplay::imageChecked(const QString& port, const QString& name, qint64 size, const QString& kind,
                                   quint32 value)
{
    if (elsewhere([=] { imageChecked(port, name, size, kind, value); }) || finished_)
        return;
    // The checksum is padded to eight hexadecimal digits: 0x1a2b is written as "0x00001a2b". The
    // size goes in as a double, JSON's number type in Qt.
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("image")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("size"), double(size)},
                         {QStringLiteral("checksum"), QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'))},
                         {QStringLiteral("kind"), kind}},
             box(port));
}

void MultiBoxDisplay::step(const QString& port, const QString& text)
{
    if (elsewhere([=] { step(port, text); }) || finished_)
        return;
    Box& b = box(port);
    // An empty or repeated text is no new step, so it neither adds output nor delays the next
    // plain progress line.
    if (text.isEmpty() || text == b.step)
        return;
    b.step = text;
    // A step that ends within a few seconds shows no progress line of its own.
    b.lastPlainProgress = now();
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("step")}, {QStringLiteral("text"), PlainText(text)}},
             b);
    if (table_)
        scheduleDraw();
    else
        say(b, PlainText(text).simplified());
}

void MultiBoxDisplay::progress(const QString& port, int position, int maximum, const QString& rate)
{
    if (elsewhere([=] { progress(port, position, maximum, rate); }) || finished_)
        return;
    Box& b = box(port);
    // The new values are stored even when the limits below hold back the output, so the next
    // drawing or line starts from current numbers.
    const bool moved = position != b.position || maximum != b.maximum || rate != b.rate;
    b.position = position;
    b.maximum = maximum;
    b.rate = rate;
    if (!moved)
        return;

    const std::int64_t t = now();
    const bool atEnd = maximum > 0 && position >= maximum;
    // A change of rate alone gives no object. The first position, the end and a new maximum pass
    // at once; other positions wait for the interval. Without the exception for the end, a reader
    // could miss the final position.
    if (options_.json && (position != b.lastJsonPosition || maximum != b.lastJsonMaximum)
        && (b.lastJsonProgress < 0 || t - b.lastJsonProgress >= JsonProgressEveryMs || atEnd
            || maximum != b.lastJsonMaximum)) {
        b.lastJsonProgress = t;
        b.lastJsonPosition = position;
        b.lastJsonMaximum = maximum;
        emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("progress")},
                             {QStringLiteral("position"), position},
                             {QStringLiteral("maximum"), maximum},
                             {QStringLiteral("percent"), maximum > 0 ? int(qint64(position) * 100 / maximum) : 0},
                             {QStringLiteral("rate"), rate.simplified()},
                             {QStringLiteral("text"), PlainText(b.step)}},
                 b);
    }

    // The table has its own limit in scheduleDraw(). The plain lines count their interval from the
    // last line or the start of the step, and the end of the job gets no exception here.
    if (table_) {
        scheduleDraw();
    } else if (maximum > 0 && position > 0 && t - b.lastPlainProgress >= plainProgressEveryMs_) {
        b.lastPlainProgress = t;
        QString line = PlainText(b.step).simplified();
        line += (line.isEmpty() ? QString() : QStringLiteral("  ")) + Percent(position, maximum);
        if (!rate.isEmpty())
            line += QStringLiteral("  ") + rate.simplified();
        say(b, line);
    }
}

void MultiBoxDisplay::logText(const QString& port, const QString& text)
{
    if (elsewhere([=] { logText(port, text); }) || finished_)
        return;
    Box& b = box(port);
    // Text can arrive broken anywhere: "Era" and then "sing\nWri" shows "Erasing" and keeps "Wri"
    // for the next call.
    b.partialLog += PlainText(text);
    const int end = int(b.partialLog.lastIndexOf(u'\n'));
    if (end < 0)
        return;
    // The last newline is left out of the split, which would otherwise give an extra empty line at
    // the end.
    const QStringList lines = b.partialLog.left(end).split(u'\n');
    b.partialLog.remove(0, end + 1);
    QString shown;
    for (const QString& line : lines) {
        // Every session shows the loaders' notice; once is enough.
        if (notice_.contains(line)) {
            // The list is shared by all boxes, so the first session to print a notice line shows
            // it for everyone, without a port in front.
            if (noticeShown_.contains(line))
                continue;
            noticeShown_.append(line);
            shown += line + u'\n';
            continue;
        }
        shown += u'[' + b.port + QStringLiteral("] ") + line + u'\n';
    }
    // Nothing is left to write when every line was a notice already shown.
    if (!shown.isEmpty())
        writeLines(io_.err, shown);
}

void MultiBoxDisplay::message(const QString& port, const QString& kind, const QString& text, const QString& answer)
{
    if (elsewhere([=] { message(port, kind, text, answer); }) || finished_)
        return;
    Box& b = box(port);
    const QString plain = PlainText(text);
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("message")},
                      {QStringLiteral("kind"), kind},
                      {QStringLiteral("text"), plain}};
    if (!answer.isEmpty())
        event.insert(QStringLiteral("answer"), answer);
    emitJson(event, b);
    // People get the message on a single line; the JSON text above is not simplified.
    say(b, KindLabel(kind) + plain.simplified() + (answer.isEmpty() ? QString() : u' ' + answer));
}

void MultiBoxDisplay::result(const QString& port, const QString& outcome, int status, const QString& detail)
{
    if (elsewhere([=] { result(port, outcome, status, detail); }) || finished_)
        return;
    Box& b = box(port);
    // The first result counts. A repeated one changes nothing and cannot raise finishedAll()
    // again.
    if (b.finished)
        return;
    takeResult(b, outcome, status, detail);
    // Raised as the last act, with the box's state complete, so a slot connected directly may call
    // finish().
    if (allFinished())
        emit finishedAll();
}

void MultiBoxDisplay::takeResult(Box& b, const QString& outcome, int status, const QString& detail)
{
    b.finished = true;
    b.outcome = outcome;
    b.status = status;
    b.detail = detail;
    // What the box's log still held belongs before its result.
    if (!b.partialLog.isEmpty()) {
        const QString rest = b.partialLog;
        b.partialLog.clear();
        writeLines(io_.err, u'[' + b.port + QStringLiteral("] ") + rest + u'\n');
    }
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("result")},
                      {QStringLiteral("command"), options_.commandName},
                      {QStringLiteral("outcome"), outcome},
                      {QStringLiteral("status"), status}};
    if (!detail.isEmpty())
        event.insert(QStringLiteral("detail"), PlainText(detail));
    if (b.ready) {
        event.insert(QStringLiteral("model"), b.model);
        event.insert(QStringLiteral("mode"), b.mode);
    }
    if (b.flashChanged)
        event.insert(QStringLiteral("flash_changed"), true);
    emitJson(event, b);
    if (table_) {
        dirty_ = true;
        if (!finished_)
            draw();
        return;
    }
    QString line = QStringLiteral("result: ") + options_.commandName + u' ' + outcome;
    if (!detail.isEmpty())
        line += QStringLiteral(": ") + PlainText(detail).simplified();
    if (b.flashChanged)
        line += QStringLiteral(" (the box's flash was changed: it needs a new flash)");
    say(b, line);
}

int MultiBoxDisplay::finish(bool interrupted)
{
    if (finished_)
        return status_;
    for (Box& b : boxes_) {
        if (!b.finished)
            takeResult(b, interrupted ? QStringLiteral("aborted") : QStringLiteral("failed"),
                       interrupted ? ExitAborted : ExitJobFailed, QStringLiteral("the box's run ended without a result"));
    }
    if (table_)
        draw();
    finished_ = true;
    drawTimer_.stop();

    std::vector<int> statuses;
    QStringList failed;
    QString lines;
    QJsonArray list;
    for (const Box& b : boxes_) {
        statuses.push_back(b.status);
        if (b.status != ExitOk)
            failed << b.port;
        QString line = b.port + QStringLiteral(": ");
        if (b.ready)
            line += b.model + u' ';
        line += options_.commandName + u' ' + b.outcome;
        if (!b.detail.isEmpty())
            line += QStringLiteral(": ") + PlainText(b.detail).simplified();
        lines += line + u'\n';
        QJsonObject entry{{QStringLiteral("port"), b.port},
                          {QStringLiteral("outcome"), b.outcome},
                          {QStringLiteral("status"), b.status}};
        if (b.ready) {
            entry.insert(QStringLiteral("model"), b.model);
            entry.insert(QStringLiteral("mode"), b.mode);
        }
        if (!b.detail.isEmpty())
            entry.insert(QStringLiteral("detail"), PlainText(b.detail));
        if (b.flashChanged)
            entry.insert(QStringLiteral("flash_changed"), true);
        list.append(entry);
    }
    const int status = CombinedExitStatus(statuses, interrupted);
    status_ = status;
    const QString outcome = status == ExitOk ? QStringLiteral("succeeded")
        : interrupted                        ? QStringLiteral("aborted")
                                             : QStringLiteral("failed");
    const int count = int(boxes_.size());
    QString last = QStringLiteral("result: %1 %2 on %3 of %4 boxes")
                       .arg(options_.commandName, outcome)
                       .arg(status == ExitOk ? count : int(failed.size()))
                       .arg(count);
    if (!failed.isEmpty())
        last += QStringLiteral(": ") + failed.join(QStringLiteral(", "));
    Write(human_, lines + last + u'\n');

    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("summary")},
                         {QStringLiteral("command"), options_.commandName},
                         {QStringLiteral("outcome"), outcome},
                         {QStringLiteral("status"), status},
                         {QStringLiteral("boxes"), list},
                         {QStringLiteral("failed"), QJsonArray::fromStringList(failed)}});
    return status;
}

} // namespace zt::cli
