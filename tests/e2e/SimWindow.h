// The real window against the simulated box, for the window's end-to-end
// tests: Connect and the job buttons are clicked on the window's own
// buttons, and the window's own file dialog and message boxes are answered
// as a user would answer them, from a timer that runs inside their event
// loops.
#pragma once
#include "BoxSimProcess.h"
#include "QxE2E.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "locale/Catalogue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zt::test {


// The window, with the jobs it is told of recorded (the window itself
// shows them only through its controls).
class RecordingWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    QStringList started;
    std::vector<JobOutcome> outcomes;

    void jobStarted(const QString& name) override { started.append(name); }
    void jobFinished(const QString&, JobOutcome outcome, const QString&) override { outcomes.push_back(outcome); }
};

// Answers every file dialog with `file` (or the next of `files`, the last
// one over again) and every message box with No (Yes for the questions in
// `yesTo`), or OK where there is no No, as soon as it is up.
class User {
public:
    explicit User(QString file) : User(QStringList{std::move(file)}) {}
    explicit User(QStringList files) : files_(std::move(files))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }

    QStringList fileDialogs; // their titles
    QStringList messages;    // the texts of the message boxes
    std::vector<QMessageBox::Icon> icons; // and their icons
    QStringList yesTo;       // questions answered Yes
    // Told of each dialog before it is answered (a picture of it); the
    // dialog is answered once it returns true, asked again on the next tick
    // before (so that the dialog's own events run meanwhile).
    std::function<bool(QWidget*)> onDialog;

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->property("zt-answered").toBool())
            return;
        if (onDialog && (qobject_cast<QFileDialog*>(modal) || qobject_cast<QMessageBox*>(modal)) && !onDialog(modal))
            return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            modal->setProperty("zt-answered", true);
            fileDialogs.append(dialog->windowTitle());
            // The name typed into the dialog's field, as a user does.
            const QString file = files_.value(std::min<qsizetype>(fileDialogs.size() - 1, files_.size() - 1));
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(file);
            else
                dialog->selectFile(file);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            modal->setProperty("zt-answered", true);
            messages.append(box->text());
            icons.push_back(box->icon());
            QAbstractButton* button = box->button(yesTo.contains(box->text()) ? QMessageBox::Yes : QMessageBox::No);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QStringList files_;
    QTimer timer_;
};

// An image of `size` bytes of a pattern in dir; its path, empty when it
// cannot be written, and its bytes when asked.  Its name ends as the
// model's images do (.img; .nfi for the newer models).
inline QString MakeImage(const QTemporaryDir& dir, int size, QByteArray* content = nullptr,
                         const QString& name = QStringLiteral("sylvaran-qx110-firmware.img"))
{
    const QString image = dir.filePath(name);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + 13) % 251);
    QFile f(image);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    if (content)
        *content = bytes;
    return image;
}

// Looks at the window's session on its own thread (through its host, while
// nothing runs there): what `at` returns.
template <class F>
auto LookAtSession(TForm1& form, F&& at) -> decltype(at(std::declval<BoxSession&>()))
{
    using Result = decltype(at(std::declval<BoxSession&>()));
    if constexpr (std::is_void_v<Result>) {
        form.host()->run([&](BoxSession& s) { at(s); });
    } else {
        std::optional<Result> result;
        form.host()->run([&](BoxSession& s) { result.emplace(at(s)); });
        return *result;
    }
}

// The window against a simulated box (a QX110 unless told), not yet
// connected: the settings cleared, the box's pty the window's only port;
// the log's silence line after silenceNoticeMs.
struct SimWindow {
    explicit SimWindow(QStringList simArgs, const QString& language = QStringLiteral("English"),
                       const QString& model = QStringLiteral("QX110"), int silenceNoticeMs = 60000)
        : sim(BoxSimOptions{model, simArgs << QStringLiteral("--quiet"), QString(), 100})
    {
        BuildLocales();
        QSettings(QStringLiteral("Quastel"), QStringLiteral("Zentaro")).clear();
        started = sim.start(&error);
        if (!started)
            return;
        options.extraPorts = {sim.ptyPath()};
        options.localAddresses = QStringList{};
        options.systemLanguage = language;
        options.ping = [](const QString&, int) { return false; };
        options.silenceNoticeMs = silenceNoticeMs;
        // As the program runs it: the session on a thread of its own.
        options.ownThread = true;
        window = std::make_unique<RecordingWindow>(options);
        window->form().FormCreate();
    }
    ~SimWindow()
    {
        if (window && window->form().connected())
            button("Bt_StartStop")->click();
    }
    // Clicks Connect and waits until the box is ready for jobs.
    bool connect()
    {
        button("Bt_StartStop")->click();
        const bool ready =
            WaitUntil([&] { return window->form().linkReady() && !window->form().jobRunning(); }, 90000);
        QApplication::processEvents();
        return ready;
    }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(QString::fromLatin1(name)); }
    TForm1& form() { return window->form(); }
    // Waits until the commands the clicks asked for have run on the
    // session's thread and their reports have arrived (the window's events
    // running meanwhile).
    bool settle(int ms = 120000)
    {
        const bool done = WaitUntil([&] { return form().commandsInFlight() == 0; }, ms);
        QApplication::processEvents();
        return done;
    }
    // Waits until the window has been told that the connection ended.
    bool disconnected(int ms = 10000)
    {
        const bool done = WaitUntil([&] { return !form().connected(); }, ms);
        QApplication::processEvents();
        return done;
    }
    // Looks at the session on its own thread, while nothing runs there.
    template <class F>
    auto look(F&& at)
    {
        return LookAtSession(form(), std::forward<F>(at));
    }

    BoxSimProcess sim;
    QString error;
    bool started = false;
    TForm1Options options;
    std::unique_ptr<RecordingWindow> window;
};

// The same, connected with its own button and ready for jobs.
struct ReadyWindow : SimWindow {
    explicit ReadyWindow(QStringList simArgs, const QString& language = QStringLiteral("English"),
                         const QString& model = QStringLiteral("QX110"), int silenceNoticeMs = 60000)
        : SimWindow(std::move(simArgs), language, model, silenceNoticeMs)
    {
        if (!started)
            return;
        // Larger than the design, as a user would make it: the port's whole
        // name shows.
        window->resize(window->size() + QSize(128, 48));
        ready = connect();
    }

    bool ready = false;
};

#define ZT_STARTED(w) ASSERT_TRUE((w).started) << (w).error.toStdString()

#define ZT_READY(w)                                                                                                    \
    ZT_STARTED(w);                                                                                                     \
    ASSERT_TRUE((w).ready) << (w).form().Lb_Status.caption.toStdString() << "\n" << (w).form().MemoText().toStdString()

} // namespace zt::test
