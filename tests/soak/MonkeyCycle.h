// The monkey cycle's parts (Monkey.cpp says what it does and checks): the
// plan of a cycle, what one user input did, the window that tells the
// monkey of its jobs, and the monkey itself.  Monkey.cpp drives the window,
// MonkeyAnswers.cpp answers its dialogs, MonkeyChecks.cpp checks what the
// jobs did.
#pragma once
#include "Monkey.h"

#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "core/SerialConsole.h"
#include "window/Form1.h"
#include "window/MainWindow.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

class QAction;
class QFileDialog;
class QMessageBox;
class QPushButton;
class QWidget;

namespace zt::test::monkey {

const char* const JobButtonNames[] = {"Bt_Ping", "Bt_FlashErase", "Bt_Flash", "Bt_Flash2ndStage", "Bt_Backup"};
const char* const OtherButtonNames[] = {"Bt_StartStop", "Bt_FlashBMon", "Bt_Exit"};
// The menu actions; Verify1 starts a job, the Extras items and File >
// Records... are counted in the summary (Save log only with a ready box).
const char* const ActionNames[] = {"SaveLog1",   "Records1", "Exit1",    "English1", "German1",
                                   "Norwegian1", "Turkish1", "Spanish1", "Portugese1",
                                   "QXRecoverbadsectors", "Verify1", "BackupFirst1", "ChangedOnly1"};

constexpr int TickMs = 40;
constexpr int MonkeyMs = 25000;  // random steps for this long at most
constexpr int MaxSteps = 60;
constexpr int RestMs = 60000;    // then the window must come to rest within this

struct CyclePlan {
    bool http = false;    // QX230 rather than QX110
    bool network = false; // a namespace pair, so that "Use Network" can work
    bool useNet = false;  // the check box at the start
};

CyclePlan PlanOf(std::uint32_t seed, bool networkOk);
QByteArray ReadAll(const QString& path);
const char* OutcomeText(JobOutcome o);

// What one user input did.
struct Input {
    QString what;
    bool jobButton = false;
    bool enabled = false;
    int jobs = 0;
    int fileDialogs = 0;
    QStringList chosen; // the files its dialogs returned (or it dropped)
    QStringList opened; // of them, those of open dialogs (or dropped)
    QStringList saved;  // and of save dialogs
    QString job;        // the name of the job it started
    int expectedJobs = -1; // a drop: the jobs it must start (else the rules of clicks)
};

class Monkey;

// The real window, telling the monkey of the jobs the core starts and ends.
// The real window, telling the monkey of the jobs the core starts and ends.
class MonkeyWindow : public MainWindow {
public:
    MonkeyWindow(TForm1Options options, Monkey& monkey) : MainWindow(std::move(options)), monkey_(monkey) {}
    void jobStarted(const QString& name) override;
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override;

private:
    Monkey& monkey_;
};

class Monkey {
public:
    Monkey(std::uint32_t seed, bool networkOk) : seed_(seed), plan_(PlanOf(seed, networkOk)), rng_(seed) {}

    MonkeyReport run();
    void jobStarted(const QString& name);
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail);

private:
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double percent) { return std::uniform_real_distribution<double>(0, 100)(rng_) < percent; }
    void say(const QString& text)
    {
        std::printf("    %6.2fs %s\n", clock_.elapsed() / 1000.0, qPrintable(text));
        std::fflush(stdout);
    }
    // Reported once per key (by default its text).
    void violation(const QString& what, const QString& key = QString())
    {
        const QString k = key.isEmpty() ? what : key;
        if (reported_.contains(k))
            return;
        reported_.insert(k);
        report_.violations << what;
        say(QStringLiteral("VIOLATED: ") + what);
    }
    TForm1& form() { return window_->form(); }
    QString model() const { return plan_.http ? QStringLiteral("QX230") : QStringLiteral("QX110"); }
    qint64 osSize() const { return plan_.http ? 0x02000000 : 0x007C0000; }
    bool boxReady() { return form().connected() && form().session().qx().link_state == 1 && !form().jobRunning(); }
    QString state()
    {
        return QStringLiteral("connected %1, link state %2, job %3")
            .arg(form().connected() ? "yes" : "no")
            .arg(form().session().qx().link_state)
            .arg(form().jobRunning() ? "running" : "none");
    }

    bool makeFiles();
    void tick();
    void answer(QWidget* modal);
    void answerFileDialog(QFileDialog* dialog);
    void answerMessageBox(QMessageBox* box);
    void act();
    // target: the button clicked (whether it is enabled is looked at then).
    void perform(QString what, bool jobButton, QPushButton* target, const std::function<void()>& input,
                 const QStringList& dropped = {});
    // Drags the files onto the window and lets go (the flash, if any, runs
    // before this returns).
    void drop(const QStringList& paths);
    // The new window actions and checks, for the soak's summary.
    void count(const QString& what) { ++report_.outcomes[QStringLiteral("monkey ") + what]; }
    // A verify left the box as it was; a backup-first flash changed it only
    // with a backup file that equals the flash before.
    void checkVerify(JobOutcome outcome);
    void checkBackupFirst(const std::shared_ptr<Input>& input, JobOutcome outcome);
    void checkButtons(const QString& when);
    void checkFolder();
    bool reachable(QAction* action);

    std::uint32_t seed_;
    CyclePlan plan_;
    std::mt19937 rng_;
    MonkeyReport report_;
    QSet<QString> reported_;
    QElapsedTimer clock_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<BoxSimProcess> sim_;
    std::unique_ptr<MonkeyWindow> window_;

    QString imageA_, imageB_, oversized_;
    std::map<QString, QByteArray> expected_; // the folder's files and their bytes
    QStringList backups_;                    // backup and log names chosen so far
    int nextName_ = 1;

    std::vector<std::shared_ptr<Input>> inputs_; // the inputs being handled, innermost last
    std::shared_ptr<Input> jobInput_;            // the input whose job runs
    int jobsRunning_ = 0;
    int steps_ = 0;
    bool pending_ = false;  // an input is queued
    bool winding_ = false;  // no more random steps: end the job, come to rest
    bool rest_ = false;
    bool paused_ = false;   // a check waits for the box: no steps
    int powerCyclesInJob_ = 0;
    int writesAtJobStart_ = 0;
    int changesAtJobStart_ = 0;  // the box's changing events when the job started
    QByteArray flashAtJobStart_; // and its firmware area
    qint64 lastPowerCycle_ = -100000;
    qint64 lastAbort_ = -100000;
    qint64 lastConnect_ = -100000;
    QPointer<QWidget> modal_;
    int modalTicks_ = 0;
    int modalWait_ = 0;
    int modalAnswers_ = 0;
};

} // namespace zt::test::monkey
