// File > Save log in the widget window onto a name that is no regular file
// (a FIFO, a device node) or another user's link in a folder open to all
// (as /tmp): the real menu entry, the real file dialog and
// the real message boxes; the name is left as it was and the error box
// says why.
#include "FileStates.h"
#include "FormHarness.h"
#include "TestSupport.h"
#include "window/MainWindow.h"
#include "common/DebugLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

TEST(WindowSaveLog, RefusesAFifoADeviceOrAnotherUsersLinkAndSaysWhy)
{
    // make() builds the name in the folder and gives it; watched is what
    // must stay as it was (the name, or the file a link leads to).
    const struct {
        const char* name;
        std::function<bool(const QString& dir, QString* path, QString* watched)> make;
        const char* reason;
    } cases[] = {
        {"Fifo",
         [](const QString& d, QString* p, QString* w) {
             *w = *p = d + "/support.log";
             return MakeFifo(*p);
         },
         "FIFO"},
        {"Device",
         [](const QString& d, QString* p, QString* w) {
             *w = *p = d + "/support.log";
             return MakeCharDevice(*p, 1, 3);
         },
         "device"},
        // In a folder anyone may write to, nobody's link to root's file.
        {"AnotherUsersLinkInAStickyFolder",
         [](const QString& d, QString* p, QString* w) {
             if (::geteuid() != 0)
                 return false;
             const QString sticky = StickyFolder(d);
             *p = sticky + "/support.log";
             *w = d + "/roots.log";
             QFile roots(*w);
             return !sticky.isEmpty() && roots.open(QIODevice::WriteOnly) && roots.write("root's own\n") == 11
                    && roots.flush() && MakeLinkAsNobody(*w, *p);
         },
         "symbolic link of user nobody"},
    };
    ClearSettings();
    MainWindow window(FixedSystem());
    window.form().FormCreate();
    DebugLog(0, QStringLiteral("a line to save"), true);
    QApplication::processEvents();
    QAction* save = window.findChild<QAction*>(QStringLiteral("SaveLog1"));
    ASSERT_NE(save, nullptr);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QString path, watched;
        if (!c.make(dir.path(), &path, &watched)) {
            ASSERT_NE(::geteuid(), 0u);
            continue; // device nodes and another user's link need root
        }
        const FileState before = StateOf(watched);
        const FileState name = StateOf(path);
        const QStringList names = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

        // Answers whatever modal window comes up: the dialog gets the name,
        // the question whether to replace it gets Yes, the error box is
        // read and closed.
        bool dialogSeen = false;
        QStringList errors;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                if (dialogSeen)
                    return;
                dialogSeen = true;
                dialog->selectFile(path);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                    yes->click();
                } else {
                    errors << box->text();
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        answer.start(0);
        save->trigger();
        answer.stop();

        EXPECT_TRUE(dialogSeen);
        ASSERT_EQ(errors.size(), 1) << errors.join('|').toStdString();
        EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Unable to save the log (") + path)) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(QString::fromLatin1(c.reason))) << errors[0].toStdString();
        EXPECT_EQ(StateOf(watched), before) << "before: " << before.describe() << "\nafter: " << StateOf(watched).describe();
        EXPECT_EQ(StateOf(path), name);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  names);
        EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{"support.log"});
    }
}

} // namespace
