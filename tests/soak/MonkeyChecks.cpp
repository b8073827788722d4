// What the monkey checks of the jobs: the job buttons, one job at a time,
// what a job reported against the box's flash, and the cycle's folder.
#include "MonkeyCycle.h"

#include <QDir>
#include <QFile>
#include <QPushButton>

namespace zt::test::monkey {

void MonkeyWindow::jobStarted(const QString& name)
{
    MainWindow::jobStarted(name);
    monkey_.jobStarted(name);
}

void MonkeyWindow::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    MainWindow::jobFinished(name, outcome, detail);
    monkey_.jobFinished(name, outcome, detail);
}

const char* OutcomeText(JobOutcome o)
{
    switch (o) {
    case JobOutcome::Succeeded: return "succeeded";
    case JobOutcome::Failed: return "failed";
    case JobOutcome::Aborted: return "aborted";
    default: return "cancelled";
    }
}

void Monkey::checkButtons(const QString& when)
{
    if (!window_)
        return;
    const bool ready = boxReady();
    for (const char* name : JobButtonNames) {
        auto* b = window_->findChild<QPushButton*>(QString::fromLatin1(name));
        if (b && b->isVisibleTo(window_.get()) && b->isEnabled() && !ready)
            violation(QStringLiteral("%1 is enabled without a ready box (%2), seen at %3").arg(QLatin1String(name), state(), when),
                      QLatin1String(name) + state());
    }
}

void Monkey::jobStarted(const QString& name)
{
    if (jobsRunning_ > 0)
        violation(QStringLiteral("a %1 job started while another job ran").arg(name));
    ++jobsRunning_;
    powerCyclesInJob_ = 0;
    writesAtJobStart_ = sim_->eventCount(QStringLiteral("flash-written"));
    changesAtJobStart_ = sim_->changingEvents();
    if (name == QLatin1String("verify") || name == QLatin1String("backup-and-flash"))
        flashAtJobStart_ = ReadAll(sim_->flashFile()).left(osSize());
    if (inputs_.empty()) {
        violation(QStringLiteral("a %1 job started with no input being handled").arg(name));
        jobInput_.reset();
    } else {
        jobInput_ = inputs_.back();
        ++jobInput_->jobs;
        jobInput_->job = name;
    }
    say(QStringLiteral("job %1 started").arg(name));
}

void Monkey::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    --jobsRunning_;
    say(QStringLiteral("job %1 %2%3").arg(name, QLatin1String(OutcomeText(outcome)),
                                          detail.isEmpty() ? QString() : QStringLiteral(": ") + detail.simplified().left(80)));
    ++report_.outcomes[QStringLiteral("monkey %1 %2: %3").arg(name, model(), QLatin1String(OutcomeText(outcome)))];
    const std::shared_ptr<Input> input = jobInput_;
    jobInput_.reset();
    const QString chosen = input && !input->chosen.isEmpty() ? input->chosen.last() : QString();
    const qint64 osSize = this->osSize();
    if (name == QLatin1String("verify"))
        checkVerify(outcome);
    const bool withBackup = name == QLatin1String("backup-and-flash");
    if (withBackup)
        checkBackupFirst(input, outcome);
    if (name == QLatin1String("backup") && !chosen.isEmpty()) {
        if (!backups_.contains(chosen))
            backups_ << chosen;
        if (outcome == JobOutcome::Succeeded) {
            const QByteArray saved = ReadAll(chosen);
            if (saved != ReadAll(sim_->flashFile()).left(osSize))
                violation(QStringLiteral("a backup reported successful differs from the box's flash"));
            expected_[chosen] = saved;
        } else {
            const auto before = expected_.find(chosen);
            const bool was = before != expected_.end();
            if (QFile::exists(chosen) != was || (was && ReadAll(chosen) != before->second))
                violation(QStringLiteral("a backup that %1 changed its target").arg(QLatin1String(OutcomeText(outcome))));
        }
    }
    if (outcome != JobOutcome::Succeeded)
        return;
    if (name == QLatin1String("flash") && input && input->what.contains(QLatin1String("Bt_Flash2ndStage")))
        return; // the built-in second stage (neither model here has it)
    // Flashing only the changed blocks must leave the same flash.
    if (name == QLatin1String("flash") || name == QLatin1String("flash-changed") || withBackup) {
        // Backing up first, the image is the one opened, the backup saved.
        const QString imagePath = withBackup ? (input ? input->opened.value(0) : QString()) : chosen;
        if (imagePath.isEmpty()) {
            violation(QStringLiteral("a flash reported successful with no image chosen"));
            return;
        }
        const QByteArray image = ReadAll(imagePath);
        if (imagePath == oversized_) {
            violation(QStringLiteral("a flash of an image larger than the firmware area reported successful"));
            return;
        }
        // An HTTP box keeps the image once it has committed it.
        // (no steps meanwhile: the window would not see its events now)
        if (plan_.http) {
            paused_ = true;
            sim_->waitForEventCount(QStringLiteral("flash-written"), writesAtJobStart_ + 1, 5000);
            paused_ = false;
        }
        const QByteArray flash = ReadAll(sim_->flashFile());
        if (plan_.http ? flash != image : flash.left(image.size()) != image)
            violation(QStringLiteral("a flash reported successful, but the box's flash does not hold the image"));
    } else if (name == QLatin1String("erase")) {
        if (ReadAll(sim_->flashFile()).left(osSize) != QByteArray(osSize, char(0xFF)))
            violation(QStringLiteral("an erase reported successful, but the firmware area is not erased"));
    }
}

void Monkey::checkVerify(JobOutcome outcome)
{
    count(QStringLiteral("verify checked (%1)").arg(QLatin1String(OutcomeText(outcome))));
    if (sim_->changingEvents() != changesAtJobStart_)
        violation(QStringLiteral("a verify that %1 sent the box %2 request(s) that change it")
                      .arg(QLatin1String(OutcomeText(outcome)))
                      .arg(sim_->changingEvents() - changesAtJobStart_));
    if (ReadAll(sim_->flashFile()).left(osSize()) != flashAtJobStart_)
        violation(QStringLiteral("a verify that %1 changed the box's flash").arg(QLatin1String(OutcomeText(outcome))));
}

void Monkey::checkBackupFirst(const std::shared_ptr<Input>& input, JobOutcome outcome)
{
    const QString backup = input ? input->saved.value(0) : QString();
    const bool changed = sim_->changingEvents() != changesAtJobStart_;
    if (!backup.isEmpty()) {
        if (!backups_.contains(backup))
            backups_ << backup;
        const auto before = expected_.find(backup);
        const bool was = before != expected_.end();
        const bool written = QFile::exists(backup) && (!was || ReadAll(backup) != before->second);
        // A backup file it wrote holds the flash as it was before.
        if (written) {
            const QByteArray saved = ReadAll(backup);
            if (saved != flashAtJobStart_)
                violation(QStringLiteral("a backup-first flash that %1 wrote a backup that differs from the box's flash")
                              .arg(QLatin1String(OutcomeText(outcome))));
            expected_[backup] = saved;
        } else if (was != QFile::exists(backup)) {
            violation(QStringLiteral("a backup-first flash that %1 removed its backup target").arg(QLatin1String(OutcomeText(outcome))));
        }
    }
    if (!changed)
        return;
    count(QStringLiteral("backup-first changes checked (%1)").arg(QLatin1String(OutcomeText(outcome))));
    // Nothing on the box is touched before the backup of it is saved.
    if (backup.isEmpty() || ReadAll(backup) != flashAtJobStart_)
        violation(QStringLiteral("a backup-first flash that %1 changed the box without a backup file that equals the "
                                 "flash before")
                      .arg(QLatin1String(OutcomeText(outcome))));
}

void Monkey::checkFolder()
{
    QDir folder(dir_->path());
    const QStringList names = folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QSet<QString> seen;
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        seen.insert(path);
        const auto e = expected_.find(path);
        if (e == expected_.end())
            violation(QStringLiteral("a file nobody chose was written: %1").arg(name));
        else if (ReadAll(path) != e->second)
            violation(QStringLiteral("%1 changed, though no job that succeeded wrote it").arg(name));
    }
    for (const auto& [path, bytes] : expected_)
        if (!seen.contains(path))
            violation(QStringLiteral("%1 is gone").arg(QDir(dir_->path()).relativeFilePath(path)));
}

} // namespace zt::test::monkey
