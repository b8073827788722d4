// The real window against the simulated box: Connect and Flash are clicked
// on the window's own buttons, and the window's own file dialog and message
// boxes are answered as a user would answer them, from a timer that runs
// inside their event loops.
#include "BoxSimProcess.h"
#include "TestSupport.h"
#include "app/MainWindow.h"
#include "locale/mylocales.h"
#include "qxtest/qxtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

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

// Answers every file dialog with `file` and every message box with No, or
// OK where there is no No, as soon as it is up.
class User {
public:
    explicit User(QString file) : file_(std::move(file))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }

    QStringList fileDialogs; // their titles
    QStringList messages;    // the texts of the message boxes

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->property("zt-answered").toBool())
            return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            modal->setProperty("zt-answered", true);
            fileDialogs.append(dialog->windowTitle());
            dialog->selectFile(file_);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            modal->setProperty("zt-answered", true);
            messages.append(box->text());
            QAbstractButton* button = box->button(QMessageBox::No);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QString file_;
    QTimer timer_;
};

TEST(WindowE2E, OneClickOnFlashShowsOneFileDialogAndMakesOneJob)
{
    BuildLocales();
    {
        QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
        s.clear();
    }
    BoxSimProcess sim(BoxSimOptions{QStringLiteral("QX110"), {QStringLiteral("--quiet")}, QString(), 100});
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath(QStringLiteral("fw.img"));
    QByteArray bytes(2500, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + 13) % 251);
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    TForm1Options options;
    options.extraPorts = {sim.ptyPath()};
    options.localAddresses = QStringList{};
    options.ping = [](const QString&, int) { return false; };
    RecordingWindow window(options);
    TForm1& f = window.form();
    f.FormCreate();
    auto* connect = window.findChild<QPushButton*>(QStringLiteral("Bt_StartStop"));
    auto* flash = window.findChild<QPushButton*>(QStringLiteral("Bt_Flash"));

    connect->click();
    ASSERT_TRUE(WaitUntil([&] { return f.Lb_Status.caption == QStringLiteral("Box attached and ready"); }, 60000))
        << f.Lb_Status.caption.toStdString() << "\n" << f.MemoText().toStdString();
    QApplication::processEvents();
    ASSERT_TRUE(flash->isEnabled());

    User user(image);
    flash->click();
    // Whatever a second run would do happens in the click; the events
    // behind it run too.
    WaitUntil([] { return false; }, 500);

    EXPECT_EQ(user.fileDialogs.join(u'|').toStdString(), "Select Image to flash");
    EXPECT_EQ(window.started.join(u'|').toStdString(), "flash");
    ASSERT_EQ(window.outcomes.size(), 1u) << f.MemoText().toStdString();
    EXPECT_EQ(window.outcomes[0], JobOutcome::Succeeded) << f.MemoText().toStdString();
    EXPECT_EQ(user.messages.count(QStringLiteral("Box was flashed successfully")), 1) << user.messages.join('|').toStdString();
    // The box got the image once: three packets (1024, 1024, 452 bytes).
    int uploads = 0;
    for (const QString& line : sim.eventsNamed(QStringLiteral("request")))
        if (BoxSimProcess::field(line, QStringLiteral("op")) == QLatin1String("UPLOAD")
            && BoxSimProcess::field(line, QStringLiteral("repeat")).isEmpty())
            ++uploads;
    EXPECT_EQ(uploads, 3);
    QFile flashFile(sim.flashFile());
    ASSERT_TRUE(flashFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(flashFile.read(bytes.size()) == bytes) << "the box does not hold the image";
    EXPECT_TRUE(flash->isEnabled()) << "the ready box's Flash is usable again";

    connect->click();
    EXPECT_FALSE(f.connected());
}

} // namespace
