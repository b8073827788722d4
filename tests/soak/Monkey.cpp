// The monkey cycle.  The real MainWindow (offscreen) is connected to a
// simulated QX110 (qxtest over the serial line, or UDP when the network is
// used) or QX230 (HTTP over the serial line or TCP) on a real pty.  A timer
// drives it: mouse clicks on the real push buttons, clicks on the "Use
// Network" check box, choices in the lists, triggers of the menu actions a
// user can reach (the languages, Save log, Records, recover bad sectors,
// Verify, Back up before flashing, Flash only changed blocks, Exit), image
// files dropped onto the window (one,
// one too large, two at once), attempts to close the window (which asks
// while a job runs), and power cycles of the box while a job runs or while
// the window waits for the box.
// Message boxes and file dialogs the window opens are answered at random
// (Yes or No; one of two images, an oversized image or Cancel; a new or an
// earlier backup file in the cycle's folder or Cancel).  Every step and
// every answer is printed.  Checked:
//   - one job per click: a click on an enabled job button (or Verify)
//     starts exactly one job and opens at most one file dialog (two when it
//     backs up first), any other click or trigger starts none, a drop of
//     one image starts one exactly when Flash could be clicked (else none),
//     and no job starts while another runs;
//   - no job button (Ping, Flash Erase, Flash, Flash 2nd Stage, Backup) is
//     usable (shown and enabled) unless the window is connected to a ready
//     box (link state 1, which the HTTP modes set too) and no job runs;
//     looked at on every tick of the timer and after every step;
//   - a success only when the box holds the image: a flash reported
//     successful left the box's flash (the simulator's file) holding the
//     chosen image, a backup equals the box's flash, an erase left it erased;
//   - a verify never changes the box (no request that changes it, the flash
//     as before), and a flash that backs up first changes the box only with
//     a backup file that equals the flash before;
//   - no file written but the chosen ones: the cycle's folder (also the
//     working directory) holds at the end exactly the images it made and the
//     backups and logs chosen in save dialogs; a backup that did not succeed
//     left its target as it was; the images are unchanged;
//   - every job ends, the window comes to rest and the box's simulator runs.
// A crash or a sanitizer report ends the soak process, whose script names
// the cycle's seed.
#include "MonkeyCycle.h"

#include "net/Ping.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QUrl>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <thread>

namespace zt::test {

namespace monkey {

std::uint32_t Mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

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
        QStringList dropped = {};
    };
    std::vector<Choice> choices;
    // Image files dragged onto the window: one that flashes, one larger
    // than the firmware area, two at once.
    const auto drops = [&](double weight) {
        const QString a = QDir(dir_->path()).relativeFilePath(imageA_), b = QDir(dir_->path()).relativeFilePath(imageB_);
        const QString big = QDir(dir_->path()).relativeFilePath(oversized_);
        for (const auto& [what, paths] : std::vector<std::pair<QString, QStringList>>{
                 {QStringLiteral("drop ") + a, {imageA_}},
                 {QStringLiteral("drop ") + b, {imageB_}},
                 {QStringLiteral("drop ") + big, {oversized_}},
                 {QStringLiteral("drop %1 and %2").arg(a, b), {imageA_, imageB_}}}) {
            const QStringList files = paths;
            choices.push_back({weight / 4, what, false, nullptr, [this, files] { drop(files); }, files});
        }
    };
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
        drops(1);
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
                const bool verify = n == QLatin1String("Verify1");
                const double weight = n == QLatin1String("Exit1") ? 0.3 : n == QLatin1String("SaveLog1") ? 2 : verify ? 8 : 3;
                choices.push_back({weight, QStringLiteral("trigger ") + n, verify, nullptr, [a] { a->trigger(); }});
            }
            if (!waiting)
                drops(ready ? 10 : 1);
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
    QTimer::singleShot(0, window_.get(), [this, c] { perform(c.what, c.jobButton, c.target, c.input, c.dropped); });
}

void Monkey::drop(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    const QPoint at = window_->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &dropped);
    delete data;
    // The window flashes a dropped image once the drop has ended.
    QCoreApplication::processEvents();
}

void Monkey::perform(QString what, bool jobButton, QPushButton* target, const std::function<void()>& input,
                     const QStringList& dropped)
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
    if (!dropped.isEmpty()) {
        // One image dropped flashes it exactly when the Flash button could
        // be clicked; anything else is refused and starts nothing.
        auto* flash = window_->findChild<QPushButton*>(QStringLiteral("Bt_Flash"));
        const bool flashable = flash && flash->isVisibleTo(window_.get()) && flash->isEnabled() && !form().jobRunning();
        in->expectedJobs = dropped.size() == 1 && flashable ? 1 : 0;
        if (dropped.size() == 1)
            in->chosen = in->opened = dropped;
        count(QStringLiteral("action %1%2").arg(dropped.size() == 1 ? QStringLiteral("drop one image") : QStringLiteral("drop two images"),
                                                 flashable ? QStringLiteral(" with a ready box") : QString()));
    } else if (what.startsWith(QLatin1String("trigger ")) && !what.endsWith(QLatin1String("(disabled)"))) {
        const QString name = what.mid(8);
        if (name == QLatin1String("Verify1") || name == QLatin1String("BackupFirst1") || name == QLatin1String("QXRecoverbadsectors")
            || name == QLatin1String("Records1") || name == QLatin1String("ChangedOnly1")
            || (name == QLatin1String("SaveLog1") && boxReady()))
            count(QStringLiteral("action %1%2").arg(what, name == QLatin1String("SaveLog1") ? QStringLiteral(" with a ready box") : QString()));
    }
    inputs_.push_back(in);
    input();
    inputs_.pop_back();
    if (in->expectedJobs >= 0) {
        if (in->jobs != in->expectedJobs)
            violation(QStringLiteral("%1 started %2 job(s), not %3").arg(what).arg(in->jobs).arg(in->expectedJobs));
    } else if (jobButton && enabled) {
        const bool second = what.contains(QLatin1String("Bt_Flash2ndStage"));
        if (in->jobs > 1 || (!second && in->jobs == 0))
            violation(QStringLiteral("one %1 started %2 jobs").arg(what).arg(in->jobs));
    } else if (in->jobs != 0) {
        violation(QStringLiteral("%1 started %2 job(s)").arg(what).arg(in->jobs));
    }
    // Backing up first asks for the image and then for the backup file.
    const int dialogs = in->job == QLatin1String("backup-and-flash") ? 2 : 1;
    if (in->fileDialogs > dialogs)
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

} // namespace monkey

using namespace monkey;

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
