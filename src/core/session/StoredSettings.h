// The settings the window keeps between runs (QSettings "Quastel" /
// "Zentaro"): the port, the network choice, both addresses, the language,
// whether Flash backs the box up first or writes only changed blocks, and
// where the job records go.  The window reads and writes them; zentaro-cli
// only reads them.
#pragma once
#include <QString>

namespace zt {

inline constexpr const char* SettingsOrganisation = "Quastel";
inline constexpr const char* SettingsApplication = "Zentaro";

// What is stored; an entry that is not stored is empty.
struct StoredSettings {
    QString port;      // "ComPort"
    QString useNet;    // "UseNetwork": "True" or "False"
    QString pcIp;      // "PCIP"
    QString boxIp;     // "BoxIP"
    QString language;  // "Language": the catalogue's code of the row
    QString backupFirst; // "BackupFirst": "True" or "False" (Extras > Back up before flashing)
    QString changedOnly; // "ChangedOnly": "True" or "False" (Extras > Flash only changed blocks)
    QString records;   // "Records": where the job records go ("" or "local", "none", a PostgreSQL connection string)
};

StoredSettings ReadStoredSettings();
void WriteStoredSettings(const StoredSettings& settings);

} // namespace zt
