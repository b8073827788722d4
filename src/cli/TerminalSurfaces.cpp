#include "TerminalSurfaces.h"
#include "TerminalText.h"
#include "ChangedOnlyCli.h"
#include "common/EventPass.h"

#include "core/session/BoxSession.h"
#include "core/jobs/FlashSteps.h"
#include "core/jobs/SafeFile.h"
#include "common/Clock.h"
#include "Version.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zt::cli {

namespace {

QString KindLabel(MsgType type)
{
    switch (type) {
    case MsgType::Error:
        return QStringLiteral("Error: ");
    case MsgType::Warning:
        return QStringLiteral("Warning: ");
    case MsgType::Information:
    case MsgType::Confirmation:
        break;
    }
    return QString();
}

// Flushed at once, so that text on standard output and standard error appears in the order it was
// written.
void Write(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

TerminalSurfaces::TerminalSurfaces(const CliOptions& options, TerminalStreams streams)
    : options_(options), io_(streams), human_(options.json ? streams.err : streams.out),
      humanTty_(options.json ? streams.errTty : streams.outTty), notice_(LoaderNoticeLines(options))
{
}

TerminalSurfaces::~TerminalSurfaces()
{
    endProgressLine();
}

bool TerminalSurfaces::openLog(const QString& path, const KeptFiles& kept, QString* error)
{
    // The log grows all along the run, so it is written in place rather
    // than replaced: opened only when it is a regular file or a new name,
    // and checked on the opened file itself (never a device or the port).
    return log_.open(path, kept, io_.err, error);
}

QString TerminalSurfaces::mode() const
{
    if (http_)
        return networked_ ? QStringLiteral("http-network") : QStringLiteral("http-serial");
    return networked_ ? QStringLiteral("network") : QStringLiteral("serial");
}

void TerminalSurfaces::changed()
{
    if (onChange)
        onChange();
}

// ---------------------------------------------------------------------------
// Output of the front end itself

void TerminalSurfaces::writeHuman(const QString& text)
{
    // Clears the progress line but does not draw it again; callers that want it back do so
    // themselves once their line is complete.
    clearProgressLine();
    Write(human_, text);
}

void TerminalSurfaces::say(const QString& text)
{
    writeHuman(text + u'\n');
    // Clearing leaves lineShown_ set, so here it still tells whether a progress line has to come
    // back.
    if (lineShown_)
        drawProgress();
}

void TerminalSurfaces::complain(const QString& text)
{
    clearProgressLine();
    Write(io_.err, QStringLiteral("zentaro-cli: ") + text + u'\n');
    writeLog(QStringLiteral("zentaro-cli: ") + text + u'\n');
}

QString TerminalSurfaces::fileArgument() const
{
    return fileArgument_.isEmpty() ? QFileInfo(options_.argument).absoluteFilePath() : fileArgument_;
}

void TerminalSurfaces::emitJson(const QJsonObject& event)
{
    // Nothing may follow the result event, so that a reader can stop there.
    if (!options_.json || resultShown_)
        return;
    if (event.value(QStringLiteral("event")).toString() == QLatin1String("result"))
        resultShown_ = true;
    // The compact form holds no line breaks, which is what makes one event per line possible.
    QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    line += '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), io_.out);
    std::fflush(io_.out);
}

void TerminalSurfaces::result(int status, const QString& outcome, const QString& detail, const QJsonObject& extra)
{
    endProgressLine();
    QString line = QStringLiteral("result: ") + options_.commandName + u' ' + outcome;
    if (!detail.isEmpty())
        line += QStringLiteral(": ") + PlainText(detail).simplified();
    if (extra.value(QStringLiteral("flash_changed")).toBool())
        line += QStringLiteral(" (the box's flash was changed: it needs a new flash)");
    writeHuman(line + u'\n');
    writeLog(line + u'\n');
    QJsonObject event = extra;
    event.insert(QStringLiteral("event"), QStringLiteral("result"));
    event.insert(QStringLiteral("command"), options_.commandName);
    event.insert(QStringLiteral("outcome"), outcome);
    event.insert(QStringLiteral("status"), status);
    if (!detail.isEmpty())
        event.insert(QStringLiteral("detail"), PlainText(detail));
    emitJson(event);
    resultShown_ = true;
}

void TerminalSurfaces::writeLog(const QString& text)
{
    log_.write(text.toUtf8());
}

// ---------------------------------------------------------------------------
// The step and progress line

int TerminalSurfaces::terminalColumns() const
{
    winsize size{};
    // A failed query or a reported width of 10 columns or fewer falls back to 80.
    if (::ioctl(fileno(human_), TIOCGWINSZ, &size) == 0 && size.ws_col > 10)
        return size.ws_col;
    return 80;
}

void TerminalSurfaces::clearProgressLine()
{
    if (lineShown_ && humanTty_)
        Write(human_, QStringLiteral("\r\033[K"));
}

void TerminalSurfaces::endProgressLine()
{
    if (lineShown_ && humanTty_)
        Write(human_, QStringLiteral("\n"));
    // Unlike clearing, this leaves the last progress on the screen and moves below it, and nothing
    // will redraw it.
    lineShown_ = false;
}

void TerminalSurfaces::drawProgress()
{
    if (!humanTty_ || resultShown_)
        return;
    QString line = PlainText(step_).simplified();
    if (maximum_ > 0 && position_ > 0)
        line += QStringLiteral("  %1%").arg(qint64(position_) * 100 / maximum_);
    if (!figures_.isEmpty())
        line += QStringLiteral("  ") + figures_.simplified();
    // One column stays free so the cursor does not wrap: 80 columns leave 79 characters. A wrapped
    // line could not be cleared with a carriage return.
    const int room = terminalColumns() - 1;
    if (line.size() > room)
        line = line.left(room);
    // The erase after the text removes the tail of a longer line drawn before.
    Write(human_, u'\r' + line + QStringLiteral("\033[K"));
    lineShown_ = true;
}

void TerminalSurfaces::step(const QString& text)
{
    step_ = text;
    if (resultShown_)
        return;
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("step")}, {QStringLiteral("text"), PlainText(text)}};
    emitJson(event);
    // A step that ends within a few seconds shows no progress line of its own.
    lastPlainProgress_ = NowMs();
    // A terminal shows the step in the redrawn line, other output gets it as a line of its own.
    if (humanTty_)
        drawProgress();
    else
        writeHuman(PlainText(text) + u'\n');
}

void TerminalSurfaces::progress(int position, int maximum, const QString& text, const QString& figures)
{
    // Both comparisons are made before the members are overwritten, and before step() replaces
    // step_.
    const bool stepChanged = !text.isEmpty() && text != step_;
    const bool moved = position != position_ || maximum != maximum_ || figures != figures_;
    position_ = position;
    maximum_ = maximum;
    figures_ = figures;
    // Comes after the new position is stored, because on a terminal step() already draws the line
    // with it.
    if (stepChanged)
        step(text);
    if (!moved || resultShown_)
        return;

    const std::int64_t now = NowMs();
    const bool atEnd = maximum > 0 && position >= maximum;
    // A JSON event needs a position or maximum not yet sent, and then one of four reasons: it is
    // the first, enough time has passed, the end is reached, or the maximum changed. The end is
    // thus reported even within the interval.
    if (options_.json && (position != lastJsonPosition_ || maximum != lastJsonMaximum_)
        && (lastJsonProgress_ < 0 || now - lastJsonProgress_ >= JsonProgressEveryMs || atEnd
            || maximum != lastJsonMaximum_)) {
        lastJsonProgress_ = now;
        lastJsonPosition_ = position;
        lastJsonMaximum_ = maximum;
        QJsonObject event{{QStringLiteral("event"), QStringLiteral("progress")},
                          {QStringLiteral("position"), position},
                          {QStringLiteral("maximum"), maximum},
                          {QStringLiteral("percent"), maximum > 0 ? int(qint64(position) * 100 / maximum) : 0},
                          {QStringLiteral("rate"), figures.simplified()},
                          {QStringLiteral("text"), PlainText(step_)}};
        emitJson(event);
    }

    if (humanTty_) {
        // After a step change step() has already drawn the line with these values.
        if (!stepChanged)
            drawProgress();
    } else if (maximum > 0 && position > 0 && now - lastPlainProgress_ >= plainProgressEveryMs_) {
        lastPlainProgress_ = now;
        QString line = QStringLiteral("  %1%").arg(qint64(position) * 100 / maximum);
        if (!figures.isEmpty())
            line += QStringLiteral("  ") + figures.simplified();
        writeHuman(line + u'\n');
    }
}

// ---------------------------------------------------------------------------
// SessionFrontEnd

void TerminalSurfaces::logAppend(const QString& text)
{
    const QString plain = PlainText(text);
    if (plain.isEmpty())
        return;
    // The window shows the loaders' notice again in every memo it clears;
    // a terminal keeps the first.
    if (plain.endsWith(u'\n') && notice_.contains(plain.chopped(1))) {
        // The notice lines are held without their newline, so plain is compared without it above;
        // a line shown once is skipped from then on.
        if (noticeShown_.contains(plain))
            return;
        noticeShown_.append(plain);
    }
    clearProgressLine();
    Write(io_.err, plain);
    writeLog(plain);
    // While a log line is still unfinished the progress line stays away, as its carriage return
    // would overwrite what was printed.
    logAtLineStart_ = plain.endsWith(u'\n');
    // The progress line comes back below the log, once the log's line is whole.
    if (lineShown_ && logAtLineStart_)
        drawProgress();
    changed();
}

void TerminalSurfaces::logCleared()
{
    // A terminal keeps what it showed; the log file keeps every connection.
}

void TerminalSurfaces::repaint() {}

void TerminalSurfaces::processMessages()
{
    QCoreApplication::processEvents();
}

bool TerminalSurfaces::processPendingMessages()
{
    return RunPendingEventsOnce();
}

MsgResult TerminalSurfaces::messageBox(MsgType type, const QString& text, MsgButtons buttons)
{
    const QString plain = PlainText(text);
    MsgResult reply = MsgResult::Ok;
    if (type == MsgType::Error)
        lastError_ = plain;
    if (buttons == MsgButtons::YesNo) {
        // Gets the original text, not the plain one, because answer() recognises questions by
        // comparing with the translated messages.
        reply = answer(text);
    } else {
        writeHuman(KindLabel(type) + plain + u'\n');
        if (lineShown_)
            drawProgress();
    }
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("message")},
                      {QStringLiteral("kind"), QString::fromLatin1(KindName(type))},
                      {QStringLiteral("text"), plain}};
    // The event is sent after the question is settled, so it can carry the answer.
    if (buttons == MsgButtons::YesNo)
        event.insert(QStringLiteral("answer"), reply == MsgResult::Yes ? QStringLiteral("yes") : QStringLiteral("no"));
    emitJson(event);
    changed();
    return reply;
}

// The answer to a question: --final-erase for message 63, --full for
// verify's question, --yes for every other, else the user's on the terminal; without a terminal, No.
MsgResult TerminalSurfaces::answer(const QString& question)
{
    const QString plain = PlainText(question);
    const bool finalErase = IsFinalEraseQuestion(question);
    std::optional<bool> given;
    if (finalErase && options_.finalErase)
        given = options_.finalErase;
    else if (question == Translate(96, QStringLiteral("Read this block back to find the first differing byte?")))
        given = options_.full; // verify's question is answered by --full alone
    else if (options_.yes)
        given = true;
    if (given) {
        writeHuman(plain + (*given ? QStringLiteral(" yes\n") : QStringLiteral(" no\n")));
        return *given ? MsgResult::Yes : MsgResult::No;
    }
    if (io_.inTty)
        return askOnTerminal(plain);
    unanswered_ = true;
    writeHuman(plain + QStringLiteral(" no\n"));
    complain(QStringLiteral("no terminal to ask on, answered No; give --yes%1 to answer Yes")
                 .arg(finalErase ? QStringLiteral(" or --final-erase") : QString()));
    return MsgResult::No;
}

// Waits for the input and the interrupt pipe together, since a plain read would leave a signal
// unnoticed until Enter is pressed. The interrupt byte is not read here and stays for the pipe's
// owner.
MsgResult TerminalSurfaces::askOnTerminal(const QString& question)
{
    clearProgressLine();
    Write(io_.err, question + QStringLiteral(" [y/N] "));
    QByteArray line;
    for (;;) {
        pollfd fds[2] = {{io_.inFd, POLLIN, 0}, {io_.interruptFd, POLLIN, 0}};
        const int n = ::poll(fds, io_.interruptFd >= 0 ? 2 : 1, -1);
        // A signal may break off the poll itself; asking again lets the pipe show it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (io_.interruptFd >= 0 && (fds[1].revents & POLLIN))) {
            Write(io_.err, QStringLiteral("\n"));
            return MsgResult::No;
        }
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the input. At its end,
        // whatever was typed so far is judged, and an empty reply means No.
        const ssize_t got = ::read(io_.inFd, &c, 1);
        if (got <= 0 || c == '\n')
            break;
        line += c;
    }
    const QString reply = QString::fromLocal8Bit(line).trimmed().toLower();
    // Case and surrounding blanks are already gone, so " Y " counts as yes; everything but y and
    // yes is No.
    const bool yes = reply == QLatin1String("y") || reply == QLatin1String("yes");
    if (lineShown_)
        drawProgress();
    return yes ? MsgResult::Yes : MsgResult::No;
}

QString TerminalSurfaces::openFile(const TFileDialog&)
{
    // An empty name is the answer for commands that read no image.
    return options_.command == Command::Flash || options_.command == Command::Verify ? fileArgument() : QString();
}

QString TerminalSurfaces::saveFile(const TFileDialog&)
{
    if (options_.command == Command::Backup)
        return QFileInfo(options_.argument).absoluteFilePath();
    if (options_.command == Command::Flash && !options_.backupFirst.isEmpty())
        return QFileInfo(options_.backupFirst).absoluteFilePath();
    return QString();
}

void TerminalSurfaces::ended()
{
    terminated_ = true;
    changed();
}

void TerminalSurfaces::boxReady(const QString& model, bool networked)
{
    // A change of networked alone is announced again, because it changes the mode shown.
    const bool again = ready_ && model == model_ && networked == networked_;
    ready_ = true;
    model_ = model;
    // Stored before the announcement, as mode() reads it for both the text and the event.
    networked_ = networked;
    if (!again) {
        say(Translate(49, QStringLiteral("box type:")) + u' ' + model + QStringLiteral(" (") + mode() + u')');
        emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("box")},
                             {QStringLiteral("model"), model},
                             {QStringLiteral("mode"), mode()},
                             {QStringLiteral("networked"), networked}});
    }
    changed();
}

void TerminalSurfaces::attachFailed(const QString& reason)
{
    attachFailure_ = reason;
    changed();
}

void TerminalSurfaces::jobStarted(const QString& name)
{
    jobRunning_ = true;
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("job")}, {QStringLiteral("name"), name}});
    changed();
}

void TerminalSurfaces::imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value)
{
    emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("image")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("size"), double(size)},
                         {QStringLiteral("checksum"), QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'))},
                         {QStringLiteral("kind"), kind}});
}

void TerminalSurfaces::flashLeftChanged(const QString&)
{
    flashChanged_ = true;
}

void TerminalSurfaces::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    jobRunning_ = false;
    jobFinished_ = true;
    outcome_ = outcome;
    detail_ = detail;
    changed();
}

void TerminalSurfaces::changedBlocks(const ChangedBlocksReport& report)
{
    changedReport_ = report;
    QJsonObject event = ChangedBlocksFields(report);
    event.insert(QStringLiteral("event"), QStringLiteral("changed-blocks"));
    emitJson(event);
    changed();
}

void TerminalSurfaces::verified(const VerifyReport& report)
{
    verifyReport_ = report;
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("verify")},
                      {QStringLiteral("matches"), report.matches},
                      {QStringLiteral("size"), double(report.size)},
                      {QStringLiteral("checksum"), QStringLiteral("0x%1").arg(report.imageCrc, 8, 16, QLatin1Char('0'))}};
    if (!report.matches) {
        event.insert(QStringLiteral("block_address"), QStringLiteral("0x%1").arg(report.blockAddress, 8, 16, QLatin1Char('0')));
        event.insert(QStringLiteral("block_offset"), double(report.blockOffset));
        event.insert(QStringLiteral("block_size"), double(report.blockSize));
    }
    // A negative offset means that no single differing byte is known, so the byte fields are left
    // out.
    if (report.byteOffset >= 0) {
        event.insert(QStringLiteral("byte_offset"), double(report.byteOffset));
        event.insert(QStringLiteral("box_byte"), report.boxByte);
        event.insert(QStringLiteral("image_byte"), report.imageByte);
    }
    emitJson(event);
    changed();
}

} // namespace zt::cli
