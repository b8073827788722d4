#include "session/RecentFiles.h"

#include "session/StoredSettings.h"

#include <QSettings>
#include <QVariant>

namespace zt {

RecentFiles ReadRecentFiles()
{
    const QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    RecentFiles files;
    files.imageFolder = store.value(QStringLiteral("ImageFolder")).toString();
    files.backupFolder = store.value(QStringLiteral("BackupFolder")).toString();
    files.images = store.value(QStringLiteral("RecentImages")).toStringList();
    files.images.removeAll(QString());
    files.backups = store.value(QStringLiteral("RecentBackups")).toStringList();
    files.backups.removeAll(QString());
    return files;
}

QString BackupModel(const RecentFiles& files, const QString& path)
{
    for (const QString& entry : files.backups)
        if (entry.section(u'\t', 1) == path)
            return entry.section(u'\t', 0, 0);
    return QString();
}

void WriteRecentFiles(const RecentFiles& files)
{
    QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    // Only what there is: a user who never chose a file has no such entries.
    const auto put = [&](const QString& key, const QVariant& value, bool empty) {
        if (empty)
            store.remove(key);
        else
            store.setValue(key, value);
    };
    put(QStringLiteral("ImageFolder"), files.imageFolder, files.imageFolder.isEmpty());
    put(QStringLiteral("BackupFolder"), files.backupFolder, files.backupFolder.isEmpty());
    put(QStringLiteral("RecentImages"), files.images, files.images.isEmpty());
    put(QStringLiteral("RecentBackups"), files.backups, files.backups.isEmpty());
    store.sync();
}

} // namespace zt
