// The monkey's answers to the window's dialogs: each waits a few ticks, as
// a user reads it first; file dialogs get one of the cycle's images or
// files (or Cancel), message boxes a random button.
#include "MonkeyCycle.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>

namespace zt::test::monkey {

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
                const bool open = dialog->acceptMode() == QFileDialog::AcceptOpen;
                QObject::connect(dialog, &QFileDialog::fileSelected, [input, open](const QString& path) {
                    input->chosen << path;
                    (open ? input->opened : input->saved) << path;
                });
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

} // namespace zt::test::monkey
