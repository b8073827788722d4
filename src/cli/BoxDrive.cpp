#include "BoxDrive.h"

#include "ChangedOnlyCli.h"
#include "TerminalText.h"
#include "core/session/SessionHost.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "loader/BoxInfo.h"
#include "locale/Catalogue.h"
#include "serial/ComPort.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <chrono>

namespace zt::cli {

namespace {

// The session's command of the command line's job.
std::optional<zt::Command> SessionCommand(Command command)
{
    switch (command) {
    case Command::Flash:
        return zt::Command::Flash;
    case Command::Restore2ndStage:
        return zt::Command::SecondStage;
    case Command::Backup:
        return zt::Command::Backup;
    case Command::Erase:
        return zt::Command::Erase;
    case Command::Ping:
        return zt::Command::Ping;
    case Command::Verify:
        return zt::Command::Verify;
    default:
        return std::nullopt;
    }
}

JobOutcome RunJob(BoxSession& s, Command command)
{
    switch (command) {
    case Command::Flash:
        return s.flash();
    case Command::Restore2ndStage:
        return s.flashSecondStage();
    case Command::Backup:
        return s.backup();
    case Command::Erase:
        return s.erase();
    case Command::Ping:
        return s.ping();
    case Command::Verify:
        return s.verify();
    default:
        return JobOutcome::Cancelled;
    }
}

} // namespace

BoxDrive::BoxDrive(const CliOptions& options, BoxOrder order, BoxDisplay& display, QString name)
    : options_(options), order_(std::move(order)), display_(display), name_(std::move(name))
{
    readyTimer_.setSingleShot(true);
    connect(&readyTimer_, &QTimer::timeout, this, [this] {
        readyTimedOut_ = true;
        check();
    });
    // The port's loss shows in no report of the session: look now and then.
    connect(&lookTimer_, &QTimer::timeout, this, [this] {
        host_->post([this](BoxSession& s) {
            const bool lost = s.connected() && !s.comPort().Connected();
            host_->toFrontEnd([this, lost] {
                portLost_ = lost;
                check();
            });
        });
    });
    jobTimer_.setSingleShot(true);
    connect(&jobTimer_, &QTimer::timeout, this, [this] {
        if (phase_ != Phase::Job || aborted_)
            return;
        jobTimedOut_ = true;
        display_.complain(QStringLiteral("the job has not ended within %1 s: aborting").arg(order_.jobTimeoutS));
        host_->abort(QStringLiteral("a time-out (--job-timeout %1 s)").arg(order_.jobTimeoutS));
    });
}

BoxDrive::~BoxDrive()
{
    readyTimer_.stop();
    lookTimer_.stop();
    jobTimer_.stop();
    host_.reset();
}

void BoxDrive::start(std::function<void(const BoxResult&)> done)
{
    done_ = std::move(done);
    host_ = std::make_unique<SessionHost>(*this, order_.options, name_);
    const int level = order_.debugLevel;
    const SessionSettings settings = order_.settings;
    const bool notice = order_.showLoaderNotice;
    host_->run([&](BoxSession& s) {
        // The level belongs to the session's thread.
        DebugLevel = level;
        s.open();
        s.settings() = settings;
        if (notice)
            s.ShowLoaderNotice();
    });
    if (aborted_)
        return finish(aborted());
    phase_ = Phase::Connecting;
    host_->post([this](BoxSession& s) {
        s.Guarded([&] { s.Connect(); });
        const bool connected = s.connected();
        const QString port = s.comPort().Port;
        host_->toFrontEnd([this, connected, port] { this->connected(connected, port); });
    });
}

void BoxDrive::abort(const QString& signalName)
{
    if (aborted_ || phase_ == Phase::Ending || phase_ == Phase::Done)
        return;
    aborted_ = true;
    signal_ = signalName;
    if (host_)
        host_->abort(signalName);
    // A slot that waits for its port to come back has nothing to stop.
    if (portWatch_) {
        portWatch_.reset();
        return finish(aborted());
    }
    check();
}

BoxResult BoxDrive::aborted() const
{
    return {QStringLiteral("aborted"), ExitAborted, QStringLiteral("interrupted by ") + signal_};
}

void BoxDrive::connected(bool connected, const QString& port)
{
    portName_ = port;
    connected_ = connected;
    if (connected)
        reachedAt_ = QDateTime::currentDateTimeUtc();
    if (aborted_)
        return finish(aborted());
    // Box after box, a port that is gone (the adapter pulled) is waited for.
    if (!connected && wantNext && !QFileInfo::exists(order_.settings.port))
        return waitForPort();
    if (!connected)
        return finish({QStringLiteral("not-ready"), ExitNotReady,
                       order_.oneBox || lastError_.isEmpty()
                           ? Translate(48, QStringLiteral("Unable to open the serial port, aborting"))
                           : lastError_});
    waitForBox();
}

// The slot stops until its port's name is there again: the folder that
// holds it (/dev, /dev/serial/by-id, ...) is watched, no polling.
void BoxDrive::waitForPort()
{
    phase_ = Phase::Connecting;
    const QString port = order_.settings.port;
    display_.complain(QStringLiteral("the port %1 is gone: the slot stops until it comes back").arg(port));
    portWatch_ = std::make_unique<QFileSystemWatcher>();
    // The nearest folder that exists (by-id goes with the last adapter).
    QString folder = QFileInfo(port).absolutePath();
    while (!QFileInfo::exists(folder) && folder != QLatin1String("/"))
        folder = QFileInfo(folder).absolutePath();
    portWatch_->addPath(folder);
    connect(portWatch_.get(), &QFileSystemWatcher::directoryChanged, this, [this] { portFolderChanged(); });
    // It may have come back before the watch began.
    portFolderChanged();
}

void BoxDrive::portFolderChanged()
{
    const QString port = order_.settings.port;
    if (!portWatch_)
        return;
    if (!QFileInfo::exists(port)) {
        // A folder on the way came back: watch it as well.
        const QString nearer = QFileInfo(port).absolutePath();
        if (QFileInfo::exists(nearer) && !portWatch_->directories().contains(nearer))
            portWatch_->addPath(nearer);
        return;
    }
    portWatch_.reset();
    display_.complain(QStringLiteral("the port %1 is back: the slot goes on").arg(port));
    host_->post([this](BoxSession& s) {
        s.Guarded([&] { s.Connect(); });
        const bool connected = s.connected();
        const QString name = s.comPort().Port;
        host_->toFrontEnd([this, connected, name] { this->connected(connected, name); });
    });
}

void BoxDrive::waitForBox()
{
    phase_ = Phase::WaitingReady;
    if (order_.timeoutS > 0)
        readyTimer_.start(std::chrono::seconds(order_.timeoutS));
    lookTimer_.start(100);
    check();
}

void BoxDrive::check()
{
    if (phase_ != Phase::WaitingReady)
        return;
    if (ready_ || !connected_ || ended_ || portLost_ || !attachFailure_.isEmpty() || aborted_ || readyTimedOut_)
        readyReached();
}

void BoxDrive::readyReached()
{
    readyTimer_.stop();
    lookTimer_.stop();
    phase_ = Phase::Checking;
    if (aborted_)
        return finish(aborted());
    if (!attachFailure_.isEmpty() && !ready_) {
        display_.complain(attachFailure_);
        return finish({QStringLiteral("not-ready"), ExitNotReady, attachFailure_});
    }
    if (readyTimedOut_ && !(ready_ || !connected_ || ended_ || portLost_)) {
        const QString text = QStringLiteral("no box became ready within %1 s").arg(order_.timeoutS);
        display_.complain(text);
        return finish({QStringLiteral("not-ready"), ExitNotReady, text});
    }
    if (portLost_) {
        const QString text = QStringLiteral("the serial port %1 was lost").arg(portName_);
        display_.complain(text);
        return finish({QStringLiteral("not-ready"), ExitNotReady, text});
    }
    if (!ready_ || !connected_)
        return finish({QStringLiteral("not-ready"), ExitNotReady,
                       lastError_.isEmpty() ? QStringLiteral("the connection ended before the box was ready")
                                            : lastError_});
    if (options_.command == Command::Detect)
        return finish({QStringLiteral("succeeded"), ExitOk, QString()});

    const std::optional<zt::Command> needed = SessionCommand(options_.command);
    host_->post([this, needed, model = model_](BoxSession& s) {
        ReadyBox box;
        if (!ChangedOnlyApplies(options_, s, model, &box.changedOnlyRefusal) && box.changedOnlyRefusal.isEmpty())
            box.changedOnlyRefusal = QStringLiteral("--changed-only does not apply");
        box.offersNeeded = !needed || s.offers(*needed);
        box.offersBackup = s.offers(zt::Command::Backup);
        box.http = s.boxInfo().QX_HTTPFLASH != 0;
        box.route = s.flashRoute();
        box.useNet = s.settings().useNet;
        box.layout = FlashLayout::Of(s.boxInfo());
        box.flashOsSize = std::uint32_t(s.boxInfo().QX_FLASHOSSIZE);
        box.identity = ReadIdentity(s);
        host_->toFrontEnd([this, box] { offered(box); });
    });
}

void BoxDrive::offered(const ReadyBox& box)
{
    identity_ = box.identity;
    if (aborted_)
        return finish(aborted());
    QString why;
    if (!box.offersNeeded) {
        why = QStringLiteral("the %1 does not offer %2").arg(model_, options_.commandName);
        if (options_.command == Command::Verify)
            why += box.http ? QStringLiteral(": its second-stage loader has no read or checksum request")
                            : QStringLiteral(": its loader does not check its flash");
    } else if (!options_.backupFirst.isEmpty() && !box.offersBackup) {
        // Refused before anything is sent that changes the box.
        why = QStringLiteral("the %1 does not offer backup (--backup-first)").arg(model_);
    } else if (!box.changedOnlyRefusal.isEmpty()) {
        why = box.changedOnlyRefusal;
    }
    if (!why.isEmpty()) {
        display_.complain(why);
        return finish({QStringLiteral("not-offered"), ExitNotOffered, why});
    }
    if (dryRun)
        return finish(dryRun(box, &dryImage_));

    phase_ = Phase::Job;
    if (order_.jobTimeoutS > 0)
        jobTimer_.start(std::chrono::seconds(order_.jobTimeoutS));
    const Command command = options_.command;
    jobStartedMs_ = NowMs();
    host_->post([this, command](BoxSession& s) {
        JobOutcome outcome = JobOutcome::Cancelled;
        s.Guarded([&] { outcome = RunJob(s, command); });
        const bool lost = s.comPort().Lost();
        const QString port = s.comPort().Port;
        const BoxIdentity identity = ReadIdentity(s);
        host_->toFrontEnd([this, outcome, lost, port, identity] {
            // A box that is not the one that became ready.
            QString other;
            const QString change = MacChange(identity_, identity, &other);
            if (!change.isEmpty()) {
                display_.complain(change);
                identity_.otherMac = other;
            }
            // What the box was when the job ended; a field the end no
            // longer knows (the link went down) stays as it was.
            if (!identity.model.isEmpty())
                identity_.model = identity.model;
            if (identity_.mac.isEmpty())
                identity_.mac = identity.mac;
            if (!identity.transport.isEmpty()) {
                identity_.transport = identity.transport;
                identity_.boxIp = identity.boxIp;
            }
            jobDone(outcome, lost, port);
        });
    });
}

bool BoxDrive::imageDoubted(const QString&, const QStringList& doubts)
{
    if (options_.forceImage) {
        for (const QString& d : doubts)
            display_.message(MsgType::Warning, d + QStringLiteral(" (flashed as --force-image says)"));
        return true;
    }
    imageRefusal_ = doubts.join(QStringLiteral("; ")) + QStringLiteral(" (give --force-image to flash it anyway)");
    return false;
}

void BoxDrive::jobDone(JobOutcome outcome, bool lostPort, const QString& port)
{
    jobTimer_.stop();
    if (jobStartedMs_ >= 0)
        jobMs_ = NowMs() - jobStartedMs_;
    if (aborted_)
        return finish(aborted());
    const QString detail = jobFinished_ && !detail_.isEmpty() ? detail_ : lastError_;
    // The adapter was pulled during the job: the box is out of reach.
    if (outcome != JobOutcome::Succeeded && lostPort) {
        const QString text = detail.isEmpty() ? QStringLiteral("the serial port %1 was lost").arg(port) : detail;
        return finish({QStringLiteral("failed"), order_.oneBox ? ExitNotReady : ExitJobFailed, text});
    }
    if (jobTimedOut_)
        return finish({QStringLiteral("failed"), ExitJobFailed,
                       QStringLiteral("the job did not end within %1 s (--job-timeout) and was aborted")
                           .arg(order_.jobTimeoutS)});
    const QString notConfirmed = display_.unansweredQuestion()
                                     ? QStringLiteral("not confirmed (no terminal to ask on: give --yes)")
                                     : QStringLiteral("not confirmed");
    // verify: "matches" or "differs" with the figures, when it got as far.
    if (options_.command == Command::Verify && verifyReport_
        && (outcome == JobOutcome::Succeeded || outcome == JobOutcome::Failed)) {
        if (verifyReport_->matches)
            return finish({QStringLiteral("matches"), ExitOk, QString()});
        return finish({QStringLiteral("differs"), ExitJobFailed, detail_});
    }
    switch (outcome) {
    case JobOutcome::Succeeded:
        // One box: what a flash of only the changed blocks found and sent.
        return finish({QStringLiteral("succeeded"), ExitOk,
                       order_.oneBox ? ChangedBlocksResultText(changedReport_) : QString()});
    case JobOutcome::Failed:
    case JobOutcome::Aborted:
        return finish({QStringLiteral("failed"), ExitJobFailed, detail});
    case JobOutcome::Cancelled:
        // An image that looks wrong for the box: a bad command line (one box).
        if (!imageRefusal_.isEmpty())
            return finish({QStringLiteral("refused"), order_.oneBox ? ExitUsage : ExitJobFailed, imageRefusal_});
        if (ended_ && !lastError_.isEmpty())
            return finish({QStringLiteral("failed"), ExitJobFailed, lastError_});
        return finish({QStringLiteral("cancelled"), ExitJobFailed, notConfirmed});
    }
    finish({QStringLiteral("failed"), ExitJobFailed, detail});
}

void BoxDrive::finish(BoxResult result)
{
    if (phase_ == Phase::Ending || phase_ == Phase::Done)
        return;
    // A run the user interrupted ends as aborted, whatever its last step
    // found.
    if (takePendingSignal && !aborted_) {
        takePendingSignal();
        if (aborted_)
            result = aborted();
    }
    readyTimer_.stop();
    lookTimer_.stop();
    jobTimer_.stop();
    // Who the box was.
    result.box = identity_;
    if (result.box.model.isEmpty())
        result.box.model = model_;
    result.box.imageSize = order_.imageSize;
    result.box.imageCrc = order_.imageCrc;
    result.box.durationMs = jobMs_;
    // Box after box: a slot that waited for a box that never began has
    // no box to tell of.
    // A port lost while the slot waited for its box: the slot waits for
    // the port, then for the box.
    if (wantNext && !bannerSeen_ && !aborted_ && portLost_ && host_)
        return nextBox(BoxResult{});
    if (wantNext && !bannerSeen_ && (aborted_ || result.status == ExitNotReady)) {
        if (!aborted_)
            display_.complain(result.detail);
        result = BoxResult{};
    } else if (wantNext && !aborted_ && host_ && wantNext(result)) {
        return nextBox(result);
    }
    phase_ = Phase::Ending;
    if (!host_) {
        phase_ = Phase::Done;
        finished_ = true;
        if (done_)
            done_(result);
        return;
    }
    // The record, then the connection ends; the result comes after what it
    // reports.
    host_->post([this, result](BoxSession& s) {
        keepRecord(s, result);
        if (s.connected())
            s.Guarded([&] { s.Disconnect(); });
        host_->toFrontEnd([this, result] {
            phase_ = Phase::Done;
            finished_ = true;
            if (done_)
                done_(result);
        });
    });
}

// On the session's thread, before the Disconnect: the box's record (none
// for a slot that ended without a box).
void BoxDrive::keepRecord(BoxSession& s, const BoxResult& result)
{
    if (recorder && reachedAt_.isValid() && !result.outcome.isEmpty())
        recorder->keep(s, reachedAt_, result.status, result.outcome, result.detail,
                       [this](const QString& text) { host_->toFrontEnd([this, text] { display_.complain(text); }); },
                       dryImage_, order_.slot);
}

// The next box: the connection starts over (the port is open again before
// the result is told), then the drive waits for the box's banner.
void BoxDrive::nextBox(BoxResult result)
{
    phase_ = Phase::Connecting;
    host_->post([this, result](BoxSession& s) {
        keepRecord(s, result);
        if (s.connected())
            s.Guarded([&] { s.Disconnect(); });
        s.Guarded([&] { s.Connect(); });
        const bool connected = s.connected();
        const QString port = s.comPort().Port;
        host_->toFrontEnd([this, result, connected, port] {
            ready_ = false;
            model_.clear();
            attachFailure_.clear();
            lastError_.clear();
            ended_ = false;
            jobFinished_ = false;
            outcome_ = JobOutcome::Cancelled;
            detail_.clear();
            verifyReport_.reset();
            readyTimedOut_ = false;
            jobTimedOut_ = false;
            portLost_ = false;
            identity_ = BoxIdentity{};
            jobStartedMs_ = jobMs_ = -1;
            bannerSeen_ = false;
            dryImage_.reset();
            changedReport_.reset();
            if (boxDone && !result.outcome.isEmpty())
                boxDone(result);
            this->connected(connected, port);
        });
    });
}

// ---------------------------------------------------------------------------
// What crossed from the session

void BoxDrive::boxTypeChanged(const QString& text)
{
    // "box type: QX110" once a banner was recognised ("box type: " at Connect).
    if (text.trimmed() != Translate(49, QStringLiteral("box type:")).trimmed())
        bannerSeen_ = true;
    display_.boxTypeChanged(text);
}

void BoxDrive::stateChanged(SessionState state)
{
    connected_ = state != SessionState::Disconnected;
    display_.stateChanged(state);
    check();
}

void BoxDrive::commandsChanged(bool enable)
{
    display_.commandsChanged(enable);
    check();
}

void BoxDrive::message(MsgType type, const QString& text)
{
    if (type == MsgType::Error)
        lastError_ = PlainText(text);
    display_.message(type, text);
    check();
}

void BoxDrive::boxReady(const QString& model, bool networked)
{
    ready_ = true;
    model_ = model;
    display_.boxReady(model, networked);
    check();
}

void BoxDrive::attachFailed(const QString& reason)
{
    attachFailure_ = reason;
    display_.attachFailed(reason);
    check();
}

void BoxDrive::verified(const VerifyReport& report)
{
    verifyReport_ = report;
    display_.verified(report);
}

void BoxDrive::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    jobFinished_ = true;
    outcome_ = outcome;
    detail_ = detail;
    display_.jobFinished(name, outcome, detail);
}

void BoxDrive::ended()
{
    ended_ = true;
    display_.ended();
    check();
}

} // namespace zt::cli
