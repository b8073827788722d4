// What the window remembers of the files a user chose, kept with the other
// settings (QSettings "Quastel" / "Zentaro"): the folder of the latest
// image, the folder of the latest backup and the latest images.
#pragma once
#include <QString>
#include <QStringList>

namespace zt {

struct RecentFiles {
    QString imageFolder;   // "ImageFolder"
    QString backupFolder;  // "BackupFolder"
    QStringList images;    // "RecentImages": newest first
    // "RecentBackups": the backups the tool wrote, "MODEL<tab>path", newest
    // first; the image dialog lists those of another model last.
    QStringList backups;
};

// The model whose backup the file is ("" when the tool wrote no backup there).
QString BackupModel(const RecentFiles& files, const QString& path);

RecentFiles ReadRecentFiles();
void WriteRecentFiles(const RecentFiles& files);

} // namespace zt
