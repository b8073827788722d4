// Answers the window's dialogs as soon as they are up, from a timer that runs
// inside their event loops: a file dialog with `file` (typed into its name
// field, as a user does), a message box with `reply` where it has that
// button, else with OK.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace zt::test {

class DialogAnswerer {
public:
    DialogAnswerer(QString file, QMessageBox::StandardButton reply) : file_(std::move(file)), reply_(reply)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->property("zt-answered").toBool())
            return;
        modal->setProperty("zt-answered", true);
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(file_);
            else
                dialog->selectFile(file_);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* button = box->button(reply_);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QString file_;
    QMessageBox::StandardButton reply_;
    QTimer timer_;
};

} // namespace zt::test
