// The monkey cycle.  The real MainWindow (offscreen) is connected to a
// simulated QX110 (qxtest over the serial line, or UDP when the network is
// used) or QX230 (HTTP over the serial line or TCP) on a real pty.  A timer
// drives it: mouse clicks on the real push buttons, clicks on the "Use
// Network" check box, choices in the lists, triggers of the menu actions a
// user can reach (the languages, Save log, recover bad sectors, Exit),
// attempts to close the window (which asks while a job runs), and power
// cycles of the box while a job runs or while the window waits for the box.
// Message boxes and file dialogs the window opens are answered at random
// (Yes or No; one of two images, an oversized image or Cancel; a new or an
// earlier backup file in the cycle's folder or Cancel).  Every step and
// every answer is printed.  Checked:
//   - one job per click: a click on an enabled job button starts exactly one
//     job and opens at most one file dialog, any other click or trigger
//     starts none, and no job starts while another runs;
//   - no job button (Ping, Flash Erase, Flash, Flash 2nd Stage, Backup) is
//     usable (shown and enabled) unless the window is connected to a ready
//     box (link state 1, which the HTTP modes set too) and no job runs;
//     looked at on every tick of the timer and after every step;
//   - a success only when the box holds the image: a flash reported
//     successful left the box's flash (the simulator's file) holding the
//     chosen image, a backup equals the box's flash, an erase left it erased;
//   - no file written but the chosen ones: the cycle's folder (also the
//     working directory) holds at the end exactly the images it made and the
//     backups and logs chosen in save dialogs; a backup that did not succeed
//     left its target as it was; the images are unchanged;
//   - every job ends, the window comes to rest and the box's simulator runs.
// A crash or a sanitizer report ends the soak process, whose script names
// the cycle's seed.
#include "Monkey.h"

#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "window/Form1.h"
#include "window/MainWindow.h"
#include "core/SerialConsole.h"
#include "loader/BoxInfo.h"
#include "net/Ping.h"
#include "qxtest/qxtest.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zt::test {

namespace {

const char* const JobButtonNames[] = {"Bt_Ping", "Bt_FlashErase", "Bt_Flash", "Bt_Flash2ndStage", "Bt_Backup"};
const char* const OtherButtonNames[] = {"Bt_StartStop", "Bt_FlashBMon", "Bt_Exit"};
const char* const ActionNames[] = {"SaveLog1",  "Exit1",     "English1",   "German1",
                                   "Norwegian1", "Turkish1", "Spanish1",   "Portugese1",
                                   "QXRecoverbadsectors"};

constexpr int TickMs = 40;
constexpr int MonkeyMs = 25000;  // random steps for this long at most
constexpr int MaxSteps = 60;
constexpr int RestMs = 60000;    // then the window must come to rest within this

std::uint32_t Mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

struct CyclePlan {
    bool http = false;    // QX230 rather than QX110
    bool network = false; // a namespace pair, so that "Use Network" can work
    bool useNet = false;  // the check box at the start
};

CyclePlan PlanOf(std::uint32_t seed, bool networkOk)
{
    const std::uint32_t h = Mix(seed ^ 0x6d6f6e6bu);
    CyclePlan p;
    p.http = (h & 3) == 0;
    p.network = networkOk && (h & 4);
    p.useNet = p.network && (h & 8);
    return p;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// What one user input did.
struct Input {
    QString what;
    bool jobButton = false;
    bool enabled = false;
    int jobs = 0;
    int fileDialogs = 0;
    QStringList chosen; // the files its dialogs returned
};

class Monkey;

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
    void perform(QString what, bool jobButton, QPushButton* target, const std::function<void()>& input);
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
    qint64 lastPowerCycle_ = -100000;
    qint64 lastAbort_ = -100000;
    qint64 lastConnect_ = -100000;
    QPointer<QWidget> modal_;
    int modalTicks_ = 0;
    int modalWait_ = 0;
    int modalAnswers_ = 0;
};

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

bool Monkey::makeFiles()
{
    // Two images of different content (the box must end with the one chosen
    // last), one of them with a JFFS2 start that makes the flash job ask
    // about an erase, and one larger than the firmware area.
    const auto write = [&](const QString& name, qint64 size, std::uint32_t salt, bool jffs2) {
        QByteArray bytes(size, Qt::Uninitialized);
        std::uint32_t x = seed_ * 2654435761u + salt;
        for (qint64 i = 0; i < size; ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = char(x >> 24);
        }
        if (jffs2 && size > 0x20002)
            bytes[0x20000] = char(0x19), bytes[0x20001] = char(0x85);
        const QString path = dir_->filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
            return QString();
        expected_[path] = bytes;
        return path;
    };
    const QString suffix = plan_.http ? QStringLiteral(".nfi") : QStringLiteral(".img");
    imageA_ = write(QStringLiteral("image-a") + suffix, between(16, 80) * 4096 + between(0, 4095), 1, true);
    imageB_ = write(QStringLiteral("image-b") + suffix, between(4, 40) * 4096 + between(0, 4095), 2, false);
    oversized_ = dir_->filePath(QStringLiteral("too-large") + suffix);
    QFile big(oversized_);
    const qint64 bigSize = (plan_.http ? 0x02000000 : 0x007C0000) + 1;
    if (!big.open(QIODevice::WriteOnly) || !big.resize(bigSize)) // sparse
        return false;
    big.close();
    expected_[oversized_] = QByteArray(bigSize, '\0');
    return !imageA_.isEmpty() && !imageB_.isEmpty();
}

MonkeyReport Monkey::run()
{
    clock_.start();
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zt-monkey-XXXXXX"));
    if (!dir_->isValid() || !makeFiles()) {
        violation(QStringLiteral("the cycle's folder could not be made"));
        return report_;
    }
    const QString savedCwd = QDir::currentPath();
    QDir::setCurrent(dir_->path()); // a stray relative write lands in the checked folder

    QStringList args;
    QString netns;
    if (plan_.network) {
        pair_ = std::make_unique<NetnsPair>();
        if (!pair_->ok()) {
            violation(QStringLiteral("network namespaces failed: ") + pair_->error());
            QDir::setCurrent(savedCwd);
            return report_;
        }
        netns = pair_->boxNamespace();
        args << QStringLiteral("--net-if") << pair_->boxDevice();
    }
    args << QStringLiteral("--quiet") << QStringLiteral("--seed") << QString::number(seed_);
    if (plan_.http)
        args << QStringLiteral("--http-flash-ms") << QStringLiteral("60");
    sim_ = std::make_unique<BoxSimProcess>(BoxSimOptions{model(), args, netns, 100});
    QString error;
    if (!sim_->start(&error)) {
        violation(QStringLiteral("the simulator did not start: ") + error);
        QDir::setCurrent(savedCwd);
        return report_;
    }

    TForm1Options o;
    o.extraPorts = {sim_->ptyPath()};
    // The simulator's port only: the monkey never opens a real one.
    o.listPorts = [](QStringList& ports) {
        ports.clear();
        return true;
    };
    o.systemLanguage = QStringLiteral("English");
    o.localAddresses = plan_.network ? QStringList{pair_->options().toolIp} : QStringList{};
    o.ping = [](const QString& address, int ms) { return PingAddress(address, ms); };
    window_ = std::make_unique<MonkeyWindow>(o, *this);
    TForm1& f = form();
    f.FormCreate();
    if (plan_.network) {
        f.PcIP.text = pair_->options().toolIp;
        f.BoxIP.text = pair_->options().boxIp;
        f.CB_UseNet.checked = plan_.useNet;
        f.Cb_UseNetClick();
    }
    window_->formChanged(FormPart::Controls);
    QApplication::processEvents();

    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
    ticker.start(TickMs);
    // The steps run inside the timer's slots, the jobs inside the steps;
    // this loop sees the end only when all of them have returned.
    QElapsedTimer restTime;
    bool restStarted = false;
    for (;;) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (rest_)
            break;
        if (winding_ && !restStarted) {
            restStarted = true;
            restTime.start();
        }
        if (restStarted && restTime.elapsed() > RestMs) {
            violation(QStringLiteral("the window did not come to rest %1 s after the last step (%2)")
                          .arg(RestMs / 1000)
                          .arg(state()));
            break;
        }
    }
    ticker.stop();

    // Leave as a user leaves: Disconnect, then close the window.
    if (QWidget* modal = QApplication::activeModalWidget())
        violation(QStringLiteral("a dialog is still open at the end: ") + modal->windowTitle());
    if (!f.Terminated) {
        if (f.connected() && !f.jobRunning())
            perform(QStringLiteral("click Bt_StartStop (leaving)"), false, nullptr, [this] {
                QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("Bt_StartStop")), Qt::LeftButton);
            });
        if (!f.jobRunning())
            window_->close();
    }
    if (jobsRunning_ != 0)
        violation(QStringLiteral("%1 job(s) started but never ended").arg(jobsRunning_));
    if (!f.jobRunning())
        f.FormDestroy();
    window_.reset();
    QApplication::processEvents();
    checkFolder();
    if (!sim_->running())
        violation(QStringLiteral("the simulated box ended: ") + sim_->stderrLog().right(300));
    sim_->stop();
    pair_.reset();
    QDir::setCurrent(savedCwd);
    say(QStringLiteral("%1 steps").arg(steps_));
    return report_;
}

void Monkey::tick()
{
    if (!window_)
        return;
    checkButtons(QStringLiteral("a tick"));
    if (QWidget* modal = QApplication::activeModalWidget()) {
        answer(modal);
        return;
    }
    modal_ = nullptr;
    if (pending_ || rest_ || paused_)
        return;
    TForm1& f = form();
    if (!winding_ && (f.Terminated || steps_ >= MaxSteps || clock_.elapsed() > MonkeyMs)) {
        winding_ = true;
        say(QStringLiteral("winding down (%1)").arg(state()));
    }
    if (winding_) {
        // End a job as a user does: Connect aborts it.
        if (f.jobRunning()) {
            if (f.connected() && clock_.elapsed() - lastAbort_ > 2000) {
                lastAbort_ = clock_.elapsed();
                pending_ = true;
                QTimer::singleShot(0, window_.get(), [this] {
                    perform(QStringLiteral("click Bt_StartStop (to end the job)"), false, nullptr, [this] {
                        QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("Bt_StartStop")), Qt::LeftButton);
                    });
                });
            }
            return;
        }
        if (inputs_.empty())
            rest_ = true;
        return;
    }
    act();
}

void Monkey::answer(QWidget* modal)
{
    // Each dialog waits a few ticks, as a user reads it first.
    if (modal != modal_) {
        modal_ = modal;
        modalTicks_ = 0;
        modalWait_ = between(1, 6);
        modalAnswers_ = 0;
        // A file dialog counts once, also when it is seen again after a
        // question it asked (replace the file?).
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog && !dialog->property("monkeySeen").toBool()) {
            dialog->setProperty("monkeySeen", true);
            if (inputs_.empty()) {
                violation(QStringLiteral("a file dialog \"%1\" opened with no input being handled").arg(dialog->windowTitle()));
            } else {
                std::shared_ptr<Input> input = inputs_.back();
                ++input->fileDialogs;
                QObject::connect(dialog, &QFileDialog::fileSelected, [input](const QString& path) { input->chosen << path; });
            }
        }
    }
    if (++modalTicks_ < modalWait_)
        return;
    // Answered and still open (a file that does not exist, a declined
    // overwrite): answer again a while later.
    modalTicks_ = 0;
    modalWait_ = 12;
    if (++modalAnswers_ > 20) {
        violation(QStringLiteral("the dialog \"%1\" does not close").arg(modal->windowTitle()));
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(modal))
        answerFileDialog(dialog);
    else if (auto* box = qobject_cast<QMessageBox*>(modal))
        answerMessageBox(box);
    else if (auto* other = qobject_cast<QDialog*>(modal)) {
        say(QStringLiteral("close the dialog \"%1\"").arg(other->windowTitle()));
        QMetaObject::invokeMethod(other, "reject", Qt::QueuedConnection);
    }
}

void Monkey::answerFileDialog(QFileDialog* dialog)
{
    QString path;
    if (dialog->acceptMode() == QFileDialog::AcceptOpen) {
        const int r = between(0, 99);
        path = r < 40 ? imageA_ : r < 75 ? imageB_ : r < 87 ? oversized_ : QString();
    } else {
        const bool log = dialog->windowTitle() == QLatin1String("Save log");
        const int r = between(0, 99);
        if (r < 65 || (r < 85 && backups_.isEmpty()))
            path = dir_->filePath(QStringLiteral("%1-%2%3").arg(log ? "log" : "backup").arg(nextName_++).arg(log ? ".txt" : ".bin"));
        else if (r < 85)
            path = backups_[between(0, int(backups_.size()) - 1)];
    }
    if (winding_)
        path.clear();
    if (path.isEmpty()) {
        say(QStringLiteral("answer \"%1\": Cancel").arg(dialog->windowTitle()));
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        return;
    }
    say(QStringLiteral("answer \"%1\": %2").arg(dialog->windowTitle(), QDir(dir_->path()).relativeFilePath(path)));
    // Typed into the name field, as a user does (selectFile leaves a field
    // that has the focus alone).
    dialog->selectFile(path);
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(path);
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

void Monkey::answerMessageBox(QMessageBox* box)
{
    const QList<QAbstractButton*> buttons = box->buttons();
    if (buttons.isEmpty()) {
        QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
        return;
    }
    QAbstractButton* choice = buttons[between(0, int(buttons.size()) - 1)];
    // While winding down the monkey says No where it may.
    if (winding_)
        if (QAbstractButton* no = box->button(QMessageBox::No))
            choice = no;
    QString text = box->text().simplified();
    if (text.size() > 70)
        text = text.left(67) + QStringLiteral("...");
    say(QStringLiteral("answer \"%1\": %2").arg(text, choice->text()));
    QMetaObject::invokeMethod(choice, "click", Qt::QueuedConnection);
}

bool Monkey::reachable(QAction* action)
{
    if (!action->isVisible() || !action->isEnabled())
        return false;
    for (QObject* p = action->parent(); p; p = p->parent()) {
        if (auto* menu = qobject_cast<QMenu*>(p))
            if (!menu->menuAction()->isVisible() || !menu->menuAction()->isEnabled())
                return false;
    }
    // A submenu's entry: its parent menu's entry too.
    return true;
}

void Monkey::act()
{
    TForm1& f = form();
    const qint64 now = clock_.elapsed();
    struct Choice {
        double weight;
        QString what;
        bool jobButton;
        QPushButton* target;
        std::function<void()> input;
    };
    std::vector<Choice> choices;
    const auto button = [&](const char* name, bool job, double weight) {
        auto* b = window_->findChild<QPushButton*>(QString::fromLatin1(name));
        if (!b || !b->isVisibleTo(window_.get()))
            return;
        choices.push_back({weight, QStringLiteral("click ") + QLatin1String(name), job, b,
                           [b] { QTest::mouseClick(b, Qt::LeftButton); }});
    };
    const bool job = f.jobRunning();
    if (job) {
        // A running job: now and then a click on Connect (the abort), on a
        // button, a close of the window, the box's power.
        if (!chance(3))
            return;
        button("Bt_StartStop", false, 10);
        for (const char* name : JobButtonNames)
            button(name, true, 3);
        for (const char* name : {"Bt_Exit", "Bt_FlashBMon"})
            button(name, false, 1);
        choices.push_back({4, QStringLiteral("close the window"), false, nullptr, [this] { window_->close(); }});
        if (powerCyclesInJob_ < 2)
            choices.push_back({14, QString(), false, nullptr, {}}); // the power cycle, below
    } else {
        const bool ready = boxReady();
        const bool waiting = f.connected() && !ready;
        // The user switches the box on (or off and on) when told to, if it
        // has not started talking.
        if (waiting && f.session().console().state() == ssWaitBanner && now - lastPowerCycle_ > 3000 && now - lastConnect_ > 2000
            && chance(10)) {
            choices.push_back({1, QString(), false, nullptr, {}});
        } else {
            // Waiting for the box the user mostly waits.
            if (!chance(waiting ? 3 : 15))
                return;
            button("Bt_StartStop", false, !f.connected() ? 30 : waiting ? 0.4 : 5);
            for (const char* name : JobButtonNames)
                button(name, true, ready ? 14 : 1);
            button("Bt_FlashBMon", false, 0.5);
            button("Bt_Exit", false, 0.3);
            for (const char* name : ActionNames) {
                auto* a = window_->findChild<QAction*>(QString::fromLatin1(name));
                if (!a || !reachable(a))
                    continue;
                const QString n = QString::fromLatin1(name);
                const double weight = n == QLatin1String("Exit1") ? 0.3 : n == QLatin1String("SaveLog1") ? 2 : 3;
                choices.push_back({weight, QStringLiteral("trigger ") + n, false, nullptr, [a] { a->trigger(); }});
            }
            auto* useNet = window_->findChild<QCheckBox*>(QStringLiteral("CB_UseNet"));
            if (useNet && useNet->isEnabled())
                choices.push_back({3, QStringLiteral("click CB_UseNet"), false, nullptr, [useNet] { useNet->click(); }});
            for (const char* name : {"ComComboBox1", "CBox_IPs"}) {
                auto* combo = window_->findChild<QComboBox*>(QString::fromLatin1(name));
                if (!combo || !combo->isEnabled() || !combo->isVisibleTo(window_.get()) || combo->count() == 0)
                    continue;
                const int index = between(0, combo->count() - 1);
                choices.push_back({1.5, QStringLiteral("choose %1 in %2").arg(combo->itemText(index), QLatin1String(name)),
                                   false, nullptr, [combo, index] {
                                       combo->setCurrentIndex(index);
                                       emit combo->activated(index);
                                   }});
            }
            if (!waiting)
                choices.push_back({0.15, QStringLiteral("close the window"), false, nullptr, [this] { window_->close(); }});
        }
    }
    double total = 0;
    for (const Choice& c : choices)
        total += c.weight;
    double r = std::uniform_real_distribution<double>(0, total)(rng_);
    const Choice* pick = &choices.back();
    for (const Choice& c : choices) {
        if (r < c.weight) {
            pick = &c;
            break;
        }
        r -= c.weight;
    }
    if (!pick->input) {
        lastPowerCycle_ = now;
        if (job)
            ++powerCyclesInJob_;
        ++steps_;
        say(QStringLiteral("power-cycle the box (%1)").arg(state()));
        sim_->powerCycle();
        return;
    }
    pending_ = true;
    const Choice c = *pick;
    QTimer::singleShot(0, window_.get(), [this, c] { perform(c.what, c.jobButton, c.target, c.input); });
}

void Monkey::perform(QString what, bool jobButton, QPushButton* target, const std::function<void()>& input)
{
    pending_ = false;
    const bool enabled = !target || (target->isEnabled() && target->isVisibleTo(window_.get()));
    if (!enabled)
        what += QStringLiteral(" (disabled)");
    ++steps_;
    say(what + QStringLiteral(" (") + state() + u')');
    if (what.startsWith(QLatin1String("click Bt_StartStop")))
        lastConnect_ = clock_.elapsed();
    auto in = std::make_shared<Input>();
    in->what = what;
    in->jobButton = jobButton;
    in->enabled = enabled;
    inputs_.push_back(in);
    input();
    inputs_.pop_back();
    if (jobButton && enabled) {
        const bool second = what.contains(QLatin1String("Bt_Flash2ndStage"));
        if (in->jobs > 1 || (!second && in->jobs == 0))
            violation(QStringLiteral("one %1 started %2 jobs").arg(what).arg(in->jobs));
    } else if (in->jobs != 0) {
        violation(QStringLiteral("%1 started %2 job(s)").arg(what).arg(in->jobs));
    }
    if (in->fileDialogs > 1)
        violation(QStringLiteral("one %1 opened %2 file dialogs").arg(what).arg(in->fileDialogs));
    // A log saved where the user chose is written; remember what it holds.
    if (what == QLatin1String("trigger SaveLog1"))
        for (const QString& path : in->chosen) {
            if (QFile::exists(path))
                expected_[path] = ReadAll(path);
            if (!backups_.contains(path))
                backups_ << path;
        }
    if (window_) {
        checkButtons(QStringLiteral("the step \"") + what + u'"');
        // A language switch shows the chosen language, the buttons in it.
        static const QStringList languages = {QStringLiteral("English1"), QStringLiteral("German1"),
                                              QStringLiteral("Norwegian1"), QStringLiteral("Turkish1"),
                                              QStringLiteral("Spanish1"), QStringLiteral("Portugese1")};
        const QString chosen = what.mid(8); // after "trigger "
        if (what.startsWith(QLatin1String("trigger ")) && languages.contains(chosen))
            for (const QString& name : languages) {
                auto* a = window_->findChild<QAction*>(name);
                if (a && a->isChecked() != (name == chosen))
                    violation(QStringLiteral("after %1 the language %2 is %3").arg(what, name, a->isChecked() ? "checked" : "not checked"));
            }
        auto* start = window_->findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
        if (start->text() != form().Bt_StartStop.caption)
            violation(QStringLiteral("after %1 the Connect button shows \"%2\", the form \"%3\"")
                          .arg(what, start->text(), form().Bt_StartStop.caption));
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
    if (inputs_.empty()) {
        violation(QStringLiteral("a %1 job started with no input being handled").arg(name));
        jobInput_.reset();
    } else {
        jobInput_ = inputs_.back();
        ++jobInput_->jobs;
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
    const qint64 osSize = plan_.http ? 0x02000000 : 0x007C0000;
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
    if (name == QLatin1String("flash")) {
        if (chosen.isEmpty()) {
            violation(QStringLiteral("a flash reported successful with no image chosen"));
            return;
        }
        const QByteArray image = ReadAll(chosen);
        if (chosen == oversized_) {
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

} // namespace

bool IsMonkeySeed(std::uint32_t seed)
{
    return (Mix(seed) & 3) == 0;
}

QString DescribeMonkeyCycle(std::uint32_t seed, bool networkOk)
{
    const CyclePlan p = PlanOf(seed, networkOk);
    return QStringLiteral("monkey: the window against a %1%2%3")
        .arg(p.http ? "QX230" : "QX110", p.network ? " with a network" : "", p.useNet ? " (Use Network on)" : "");
}

MonkeyReport RunMonkeyCycle(std::uint32_t seed, bool networkOk)
{
    Monkey monkey(seed, networkOk);
    return monkey.run();
}

} // namespace zt::test
