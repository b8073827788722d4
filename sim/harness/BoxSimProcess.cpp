/*
 * Runs the box simulator as a child process and lets a test wait for what it prints. start()
 * launches it and blocks until it reports that it is listening; from then on the queries go
 * through readOutput(), which sorts the child's output into a list of EVENT lines and a stderr
 * log. The waiting calls share pumpUntil(), which alternates between reading, testing a condition
 * and running the Qt event loop, so the test's own slots and timers run during a wait. The event
 * list is not cleared, so counts cover the whole run, power cycles included.
 */
#include "BoxSimProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <csignal>
#include <functional>

namespace zt::test {

namespace {

QString EventName(const QString& line)
{
    // "EVENT name key=value ..."
    const int start = 6;
    const int end = line.indexOf(QLatin1Char(' '), start);
    return end < 0 ? line.mid(start) : line.mid(start, end - start);
}

} // namespace

BoxSimProcess::BoxSimProcess(BoxSimOptions options) : options_(std::move(options)) {}

BoxSimProcess::~BoxSimProcess()
{
    stop();
}

bool BoxSimProcess::start(QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    // Neither stop() nor a failed launch resets process_, so one object launches at most one
    // simulator.
    if (process_)
        return fail(QStringLiteral("already started"));
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zt-boxsim-XXXXXX"));
    if (!dir_->isValid())
        return fail(QStringLiteral("cannot create a temporary folder"));

    QStringList args{QStringLiteral("--model"), options_.model, QStringLiteral("--pty-link"), ptyPath(),
                     QStringLiteral("--power-delay"), QString::number(options_.powerDelayMs)};
    // A flash file named by the caller is just remembered for flashFile(). The default one lies in
    // the temporary folder, which QTemporaryDir deletes with its contents when dir_ is destroyed.
    const int flashAt = options_.args.indexOf(QStringLiteral("--flash-file"));
    if (flashAt >= 0 && flashAt + 1 < options_.args.size())
        flashFile_ = options_.args.at(flashAt + 1);
    else {
        flashFile_ = dir_->filePath(QStringLiteral("flash.bin"));
        args << QStringLiteral("--flash-file") << flashFile_;
    }
    args += options_.args;

    process_ = std::make_unique<QProcess>();
    process_->setWorkingDirectory(dir_->path());
    const QString sim = QStringLiteral(ZT_BOXSIM_PATH);
    // "ip netns exec" replaces itself with the simulator, so processId() and the signals sent to
    // it reach the simulator in this case too.
    if (options_.netns.isEmpty())
        process_->start(sim, args);
    else
        process_->start(QStringLiteral("ip"),
                        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), options_.netns, sim} + args);
    if (!process_->waitForStarted(5000))
        return fail(QStringLiteral("cannot start %1: %2").arg(sim, process_->errorString()));

    // Waiting also ends when the child exits, so a bad argument is reported at once and not after
    // 10 s. That is why the event count is tested again below.
    const bool up = pumpUntil([this] { return eventCount(QStringLiteral("listening")) > 0 || !running(); }, 10000);
    if (!up || eventCount(QStringLiteral("listening")) == 0 || !QFileInfo::exists(ptyPath()))
        return fail(QStringLiteral("zentaro-boxsim did not come up: %1").arg(stderrLog().right(2000)));
    return true;
}

QString BoxSimProcess::ptyPath() const
{
    return dir_ ? dir_->filePath(QStringLiteral("tty")) : QString();
}

QString BoxSimProcess::flashFile() const
{
    return flashFile_;
}

QString BoxSimProcess::tempDir() const
{
    return dir_ ? dir_->path() : QString();
}

bool BoxSimProcess::running() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 BoxSimProcess::processId() const
{
    return running() ? process_->processId() : 0;
}

void BoxSimProcess::readOutput() const
{
    if (!process_)
        return;
    // What the box has written so far, not only what an event pass of
    // this process happened to read: the tool pumps its events only every
    // few milliseconds, and a test looks right after the tool's last
    // exchange.  Bounded, for a box that writes without pause.
    for (int i = 0; i < 64 && process_->state() == QProcess::Running && process_->waitForReadyRead(0); ++i) {
    }
    stdoutPartial_ += process_->readAllStandardOutput();
    stderr_ += QString::fromLocal8Bit(process_->readAllStandardError());
    for (;;) {
        const int nl = stdoutPartial_.indexOf('\n');
        if (nl < 0)
            break;
        // Decoding waits for the whole line, so a UTF-8 character split between two reads stays
        // intact; the unfinished rest remains in stdoutPartial_ for the next call.
        const QString line = QString::fromUtf8(stdoutPartial_.left(nl));
        stdoutPartial_.remove(0, nl + 1);
        if (line.startsWith(QLatin1String("EVENT ")))
            events_ << line;
    }
}

bool BoxSimProcess::pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readOutput();
        // The condition is tested before the deadline: a timeout of 0 still gets one look, and
        // output that came during the last pause still counts.
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (process_)
            process_->waitForReadyRead(2);
        else
            QThread::msleep(2);
    }
}

bool BoxSimProcess::changesTheBox(const QString& op)
{
    return op == QLatin1String("UPLOAD") || op == QLatin1String("FLASHERASE") || op == QLatin1String("FLASHCOPY")
           || op == QLatin1String("FLASHLOCK");
}

int BoxSimProcess::changingEvents() const
{
    // Requests and flash events are added together, so an erase that logs both counts twice.
    // Compare two results for equality; the size of the difference is not a number of changes.
    int n = eventCount(QStringLiteral("flash-erased")) + eventCount(QStringLiteral("flash-written"))
            + eventCount(QStringLiteral("flash-lock")) + eventCount(QStringLiteral("http-request"));
    for (const QString& line : eventsNamed(QStringLiteral("request")))
        n += changesTheBox(field(line, QStringLiteral("op"))) ? 1 : 0;
    return n;
}

int BoxSimProcess::eventCount(const QString& name) const
{
    readOutput();
    int n = 0;
    for (const QString& line : events_) {
        if (EventName(line) == name)
            ++n;
    }
    return n;
}

bool BoxSimProcess::waitForEvent(const QString& name, int timeoutMs, QString* line)
{
    // taken_ holds how many events of this name were handed out, so the third successful call
    // returns the third event, at once if it has already come. A timeout leaves taken_ alone and
    // the next call waits for the same event.
    const int want = taken_.value(name) + 1;
    const bool ok = pumpUntil([&] { return eventCount(name) >= want || !running(); }, timeoutMs);
    if (!ok || eventCount(name) < want)
        return false;
    taken_[name] = want;
    if (line)
        *line = eventsNamed(name).at(want - 1);
    return true;
}

bool BoxSimProcess::waitForEventCount(const QString& name, int count, int timeoutMs)
{
    // The count is of the whole run, including events waitForEvent() has handed out. The result of
    // pumpUntil() is ignored because it is also true when the child has ended.
    pumpUntil([&] { return eventCount(name) >= count || !running(); }, timeoutMs);
    return eventCount(name) >= count;
}

QStringList BoxSimProcess::events() const
{
    readOutput();
    return events_;
}

QStringList BoxSimProcess::eventsNamed(const QString& name) const
{
    readOutput();
    QStringList out;
    for (const QString& line : events_) {
        if (EventName(line) == name)
            out << line;
    }
    return out;
}

QString BoxSimProcess::field(const QString& line, const QString& key)
{
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // With the "=" in the prefix, "seq" does not match "seqno=5". The first match wins, a value
    // ends at the first space, and a missing key and an empty value both give an empty string.
    const QString prefix = key + QLatin1Char('=');
    for (const QString& part : parts) {
        if (part.startsWith(prefix))
            return part.mid(prefix.size());
    }
    return QString();
}

QString BoxSimProcess::stderrLog() const
{
    readOutput();
    return stderr_;
}

void BoxSimProcess::powerCycle()
{
    // Without a running child processId() is 0, and kill() with pid 0 would signal the test's own
    // process group.
    if (running())
        ::kill(static_cast<pid_t>(process_->processId()), SIGUSR1);
}

void BoxSimProcess::stop()
{
    if (!process_)
        return;
    if (running()) {
        ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
        // Pumping while the child shuts down keeps its last output coming in; after 3 s it is
        // killed outright.
        if (!pumpUntil([this] { return !running(); }, 3000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
    // Picks up what is still buffered. As process_ stays set, events and the log can be read after
    // stop().
    readOutput();
}

} // namespace zt::test
