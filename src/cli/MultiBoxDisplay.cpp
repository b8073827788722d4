#include "MultiBoxDisplay.h"
#include "MultiBoxText.h"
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

QString KindLabel(const QString& kind)
{
    if (kind == QLatin1String("error"))
        return QStringLiteral("Error: ");
    if (kind == QLatin1String("warning"))
        return QStringLiteral("Warning: ");
    return QString();
}

} // namespace

using namespace display;

MultiBoxDisplay::MultiBoxDisplay(const CliOptions& options, TerminalStreams streams, const QStringList& ports,
                                 QObject* parent)
    : QObject(parent), options_(options), io_(streams), human_(options.json ? streams.err : streams.out),
      table_(options.json ? streams.errTty : streams.outTty), notice_(LoaderNoticeLines(options))
{
    for (const QString& port : ports)
        box(port);
    startedMs_ = now();
    drawTimer_.setSingleShot(true);
    // The timer only wakes the display; the clock says whether it is time.
    connect(&drawTimer_, &QTimer::timeout, this, [this] {
        if (dirty_)
            scheduleDraw();
    });
}

MultiBoxDisplay::~MultiBoxDisplay() = default;

void MultiBoxDisplay::setClock(std::function<std::int64_t()> nowMs)
{
    now_ = std::move(nowMs);
    startedMs_ = now();
}

void MultiBoxDisplay::setPorts(const QStringList& ports)
{
    for (std::size_t i = 0; i < boxes_.size() && int(i) < ports.size(); ++i)
        boxes_[i].device = ports.at(int(i));
}

std::int64_t MultiBoxDisplay::now() const
{
    return now_ ? now_() : NowMs();
}

bool MultiBoxDisplay::elsewhere(std::function<void()> call)
{
    if (QThread::currentThread() == thread())
        return false;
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
    line += '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), io_.out);
    std::fflush(io_.out);
}

void MultiBoxDisplay::emitJson(QJsonObject event, const Box& box)
{
    event.insert(QStringLiteral("slot"), box.port);
    event.insert(QStringLiteral("port"), box.device.isEmpty() ? box.port : box.device);
    if (options_.continuous)
        event.insert(QStringLiteral("box"), box.number);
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
// Events

void MultiBoxDisplay::boxReady(const QString& port, const QString& model, const QString& mode, bool networked)
{
    if (elsewhere([=] { boxReady(port, model, mode, networked); }) || finished_)
        return;
    Box& b = box(port);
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
    const bool moved = position != b.position || maximum != b.maximum || rate != b.rate;
    b.position = position;
    b.maximum = maximum;
    b.rate = rate;
    if (!moved)
        return;

    const std::int64_t t = now();
    const bool atEnd = maximum > 0 && position >= maximum;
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
    b.partialLog += PlainText(text);
    const int end = int(b.partialLog.lastIndexOf(u'\n'));
    if (end < 0)
        return;
    const QStringList lines = b.partialLog.left(end).split(u'\n');
    b.partialLog.remove(0, end + 1);
    QString shown;
    for (const QString& line : lines) {
        // Every session shows the loaders' notice; once is enough.
        if (notice_.contains(line)) {
            if (noticeShown_.contains(line))
                continue;
            noticeShown_.append(line);
            shown += line + u'\n';
            continue;
        }
        shown += u'[' + b.port + QStringLiteral("] ") + line + u'\n';
    }
    if (!shown.isEmpty())
        writeLines(io_.err, shown);
}

void MultiBoxDisplay::note(const QString& port, const QString& text)
{
    if (elsewhere([=] { note(port, text); }) || finished_)
        return;
    Box& b = box(port);
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("note")}, {QStringLiteral("text"), text}}, b);
    say(b, text);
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
    say(b, KindLabel(kind) + plain.simplified() + (answer.isEmpty() ? QString() : u' ' + answer));
}

void MultiBoxDisplay::result(const QString& port, const QString& outcome, int status, const QString& detail)
{
    boxResult(port, outcome, status, detail, BoxIdentity{}, true);
}

void MultiBoxDisplay::boxResult(const QString& slot, const QString& outcome, int status, const QString& detail,
                                const BoxIdentity& identity, bool slotEnds)
{
    if (elsewhere([=] { boxResult(slot, outcome, status, detail, identity, slotEnds); }) || finished_)
        return;
    Box& b = box(slot);
    if (b.finished || b.boxDone)
        return;
    takeResult(b, outcome, status, detail, identity);
    if (slotEnds || !options_.continuous)
        endSlot(b, false);
}

void MultiBoxDisplay::nextBox(const QString& slot)
{
    if (elsewhere([=] { nextBox(slot); }) || finished_)
        return;
    Box& b = box(slot);
    if (b.finished || !b.boxDone)
        return;
    b.boxDone = false;
    b.flashChanged = false;
    ++b.number;
    b.ready = false;
    b.step.clear();
    b.position = b.maximum = 0;
    b.rate.clear();
    b.lastJsonPosition = b.lastJsonMaximum = -1;
    b.lastJsonProgress = -1;
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("waiting")}}, b);
    if (table_)
        scheduleDraw();
    else
        say(b, QStringLiteral("box %1: waiting for the next box").arg(b.number));
}

void MultiBoxDisplay::slotEnded(const QString& slot)
{
    if (elsewhere([=] { slotEnded(slot); }) || finished_)
        return;
    Box& b = box(slot);
    if (!b.finished)
        endSlot(b, true);
}

void MultiBoxDisplay::endSlot(Box& b, bool redraw)
{
    b.finished = true;
    if (table_ && redraw) {
        dirty_ = true;
        if (!finished_)
            draw();
    }
    if (allFinished())
        emit finishedAll();
}

void MultiBoxDisplay::takeResult(Box& b, const QString& outcome, int status, const QString& detail,
                                 const BoxIdentity& identity)
{
    b.boxDone = true;
    b.outcome = outcome;
    b.status = status;
    b.detail = detail;
    b.identity = identity;
    if (identity.model.isEmpty() && b.ready)
        b.identity.model = b.model;
    (status == ExitOk ? b.passed : b.failed) += 1;
    statuses_.push_back(status);
    // What the box's log still held belongs before its result.
    if (!b.partialLog.isEmpty()) {
        const QString rest = b.partialLog;
        b.partialLog.clear();
        writeLines(io_.err, u'[' + b.port + QStringLiteral("] ") + rest + u'\n');
    }
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("result")},
                      {QStringLiteral("command"), options_.commandName},
                      {QStringLiteral("outcome"), outcome},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("box"), b.number}};
    if (!detail.isEmpty())
        event.insert(QStringLiteral("detail"), PlainText(detail));
    InsertIdentity(event, b.identity);
    if (b.ready)
        event.insert(QStringLiteral("mode"), b.mode);
    if (options_.continuous) {
        event.insert(QStringLiteral("passed"), b.passed);
        event.insert(QStringLiteral("failed"), b.failed);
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
    const QString who = IdentityText(identity);
    if (!who.isEmpty())
        line += QStringLiteral(" (") + who + u')';
    if (options_.continuous)
        line += QStringLiteral(" [box %1: %2 passed, %3 failed]").arg(b.number).arg(b.passed).arg(b.failed);
    say(b, line);
}

} // namespace zt::cli
