// What the window does for a user beyond the commands: the folders and
// images chosen lately, an image dropped onto the window, and a port list
// that follows adapters plugged in and out.
#include "Form1.h"

#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace zt {

namespace {

// Room for a burst of changes (a USB adapter makes several nodes) before
// the list is read again.
constexpr int PortSettleMs = 300;

// Why `path` cannot be an image, "" when it can: an existing regular file
// (a link to one counts as the file).
QString NoImageReason(const QString& path)
{
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1 is not a local file that exists").arg(path);
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(path);
    return QString();
}

} // namespace

// ---------------------------------------------------------------------------
// Recent folders and images

QString TForm1::openFile(const TFileDialog& dialog)
{
    const bool image = dialog.role == DialogRole::Image;
    if (!image)
        return surf_.openFileDialog(dialog);
    if (droppedImage_) {
        const QString path = *droppedImage_;
        droppedImage_.reset();
        NoteImage(path);
        return ConfirmImage(path);
    }
    TFileDialog shown = dialog;
    shown.directory = recent_.imageFolder;
    // The tool's own backups of another model come last: they are no
    // image for this box.
    const QString model = snapshot().boxModel;
    QStringList others;
    for (const QString& path : recent_.images) {
        if (!QFileInfo(path).isFile())
            continue;
        const QString of = BackupModel(recent_, path);
        (of.isEmpty() || of == model || model.isEmpty() ? shown.recent : others).append(path);
    }
    shown.recent += others;
    if (!openedWith_.isEmpty() && QFileInfo(openedWith_).isFile()) {
        shown.directory = QFileInfo(openedWith_).absolutePath();
        shown.recent.removeAll(openedWith_);
        shown.recent.prepend(openedWith_);
        shown.selected = openedWith_;
    }
    openedWith_.clear();
    const QString path = surf_.openFileDialog(shown);
    if (!path.isEmpty())
        NoteImage(path);
    return ConfirmImage(path);
}

QString TForm1::ConfirmImage(const QString& path)
{
    // Only a flash writes the file onto the box (the image dialog also
    // serves Verify).
    const SessionSnapshot session = snapshot();
    if (path.isEmpty() || !session.jobRunning || !session.jobName.contains(QLatin1String("flash")))
        return path;
    const QString note = records_.foreignBackupNote(path, session.boxModel);
    if (note.isEmpty())
        return path;
    SayInLog(QString(note).section(QStringLiteral("\r\n"), 0, 0));
    return surf_.messageBox(MsgType::Confirmation, note, MsgButtons::YesNo) == MsgResult::Yes ? path : QString();
}

QString TForm1::saveFile(const TFileDialog& dialog)
{
    if (dialog.role != DialogRole::Backup)
        return surf_.saveFileDialog(dialog);
    TFileDialog shown = dialog;
    shown.directory = recent_.backupFolder;
    const QString path = surf_.saveFileDialog(shown);
    if (!path.isEmpty())
        recent_.backupFolder = QFileInfo(path).absolutePath();
    return path;
}

void TForm1::OpenWith(const QString& path)
{
    openedWith_ = QFileInfo(path).absoluteFilePath();
    SayInLog(Format(Translate(176, QStringLiteral("Image to flash: %s (press Connect, switch the box on, then Flash)")),
                    {openedWith_}));
}

void TForm1::backupSaved(const QString& path, const QString& model)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (int i = recent_.backups.size() - 1; i >= 0; --i)
        if (recent_.backups[i].section(u'\t', 1) == absolute)
            recent_.backups.removeAt(i);
    recent_.backups.prepend(model + u'\t' + absolute);
    while (recent_.backups.size() > RecentImageLimit)
        recent_.backups.removeLast();
}

void TForm1::NoteImage(const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    recent_.imageFolder = QFileInfo(absolute).absolutePath();
    recent_.images.removeAll(absolute);
    recent_.images.prepend(absolute);
    while (recent_.images.size() > RecentImageLimit)
        recent_.images.removeLast();
}

// ---------------------------------------------------------------------------
// A dropped image

bool TForm1::FormDropFiles(const QStringList& paths)
{
    HandlerRan("FormDropFiles");
    QString refusal;
    if (jobRunning())
        refusal = QStringLiteral("a job is running");
    else if (!connected() || !linkReady() || !Bt_Flash.enabled)
        refusal = QStringLiteral("no box is ready (press Connect and switch the box on first)");
    else if (paths.size() != 1)
        refusal = QStringLiteral("%1 files were dropped; drop one image at a time").arg(paths.size());
    else
        refusal = NoImageReason(paths.front());
    if (!refusal.isEmpty()) {
        SayInLog(QStringLiteral("Dropped file not flashed: ") + refusal);
        return false;
    }
    SayInLog(QStringLiteral("Flashing the dropped image ") + paths.front());
    // The flash asks what the Flash button's asks; its image dialog is
    // answered by the drop.  An answer it did not take goes with the job
    // (on a session thread of its own, once the flash has returned there).
    droppedImage_ = paths.front();
    struct Forget {
        std::optional<QString>& image;
        bool now;
        ~Forget()
        {
            if (now)
                image.reset();
        }
    } forget{droppedImage_, !options_.ownThread};
    Bt_FlashClick();
    return true;
}

// ---------------------------------------------------------------------------
// The port list

void TForm1::StartPortWatch()
{
    const QStringList folders = options_.portWatchFolders ? *options_.portWatchFolders
                                                          : QStringList{QStringLiteral("/dev")};
    if (folders.isEmpty())
        return;
    portSettle_ = new QTimer(this);
    portSettle_->setSingleShot(true);
    portSettle_->setInterval(PortSettleMs);
    connect(portSettle_, &QTimer::timeout, this, [this] { RefreshPorts(); });
    portWatch_ = new QFileSystemWatcher(this);
    const QStringList failed = portWatch_->addPaths(folders);
    if (!failed.isEmpty())
        DebugLog(1, QStringLiteral("Not watching for new ports in ") + failed.join(QStringLiteral(", ")));
    connect(portWatch_, &QFileSystemWatcher::directoryChanged, portSettle_, [this] { portSettle_->start(); });
}

void TForm1::RefreshPorts()
{
    if (Terminated)
        return;
    if (connected() || jobRunning()) {
        portsStale_ = true;
        return;
    }
    portsStale_ = false;
    QStringList ports;
    if (!ListComPorts(ports) || ports == ComComboBox1.items)
        return;
    const QString chosen = ComComboBox1.text();
    ComComboBox1.items = ports;
    ComComboBox1.itemIndex = chosen.isEmpty() ? -1 : ComComboBox1.indexOf(chosen);
    DebugLog(1, QStringLiteral("Serial ports now: ") + ports.join(QStringLiteral(", ")));
    Changed(FormPart::Controls);
}

} // namespace zt
