#include "session/StoredSettings.h"

#include <QSettings>

namespace zt {

StoredSettings ReadStoredSettings()
{
    const QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    const auto value = [&](const char* name) { return store.value(QString::fromLatin1(name)).toString(); };
    StoredSettings s;
    s.port = value("ComPort");
    s.useNet = value("UseNetwork");
    s.pcIp = value("PCIP");
    s.boxIp = value("BoxIP");
    s.language = value("Language");
    s.backupFirst = value("BackupFirst");
    s.changedOnly = value("ChangedOnly");
    s.records = value("Records");
    return s;
}

void WriteStoredSettings(const StoredSettings& s)
{
    QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    store.setValue(QStringLiteral("ComPort"), s.port);
    store.setValue(QStringLiteral("UseNetwork"), s.useNet);
    store.setValue(QStringLiteral("PCIP"), s.pcIp);
    store.setValue(QStringLiteral("BoxIP"), s.boxIp);
    store.setValue(QStringLiteral("Language"), s.language);
    store.setValue(QStringLiteral("BackupFirst"), s.backupFirst);
    store.setValue(QStringLiteral("ChangedOnly"), s.changedOnly);
    // Only a choice made is stored: the default (the records file) adds
    // nothing to the settings.
    if (s.records.isEmpty())
        store.remove(QStringLiteral("Records"));
    else
        store.setValue(QStringLiteral("Records"), s.records);
    store.sync();
}

} // namespace zt
