// File > Save log: the memo as a text file the user can hand to support.
#include "Form1.h"

#include "common/Format.h"
#include "jobs/SafeFile.h"
#include "locale/Catalogue.h"

namespace zt {

namespace {

// The memo's text as a Linux text file: its lines, each ended by a line
// feed (a line still being written is ended too).
QByteArray LogFileText(const QString& memo)
{
    QString text = memo;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        text += u'\n';
    return text.toUtf8();
}

} // namespace

void TForm1::SaveLog1Click()
{
    HandlerRan("SaveLog1Click");
    // Its dialog would hold a running job's loop while it is open: the
    // entry is off then, and a shortcut that got here anyway does nothing.
    if (jobRunning())
        return;
    const QString path = surf_.saveFileDialog(Dl_SaveLog);
    if (path.isEmpty())
        return;
    QString shown = memoText_;
    // The window keeps only the latest lines of a long log: the file says so
    // before them.
    if (memoDropped_ > 0)
        shown.prepend(QStringLiteral("[%1 earlier lines of this log were dropped; the window keeps the latest %2]\r\n")
                          .arg(memoDropped_)
                          .arg(MemoLineLimit));
    const QByteArray text = LogFileText(shown);
    QString error;
    // Through a temporary file: a log saved over an older one is either
    // the new one or still the old one, never half of each.  Only onto a
    // regular file or a new name: a device, a FIFO or the port is refused
    // with its reason.
    if (!WriteFileReplacing(path, reinterpret_cast<const std::uint8_t*>(text.constData()), std::size_t(text.size()),
                            &error, keptFiles())) {
        MessageBox(MsgType::Error,
                   Format(Translate(93, QStringLiteral("Unable to save the log (%s)")), {path + QStringLiteral(": ") + error}));
    }
}

} // namespace zt
