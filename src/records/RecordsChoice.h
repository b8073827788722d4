// Where the records go: nowhere, the SQLite file under the user's data
// folder, or a PostgreSQL server (with the SQLite file keeping what the
// server has not taken yet).  The same text chooses in `--records` and in
// the window's setting: "none", "local" (or nothing) or a connection
// string as libpq takes it.
#pragma once
#include <QString>

namespace zt::records {

enum class Target { None, Local, Server };

struct RecordsChoice {
    Target target = Target::Local;
    QString conninfo;   // the server's connection string (Target::Server)
    QString localFile;  // the SQLite file (also for Server: the pending records)
};

// The choice a text makes; false with *error set when the text is neither
// "none", "local", "" nor a connection string libpq accepts.
bool ParseRecordsChoice(const QString& text, RecordsChoice* choice, QString* error);

// The SQLite file: $XDG_DATA_HOME/zentaro/records.sqlite, else
// ~/.local/share/zentaro/records.sqlite (a relative XDG_DATA_HOME counts
// as unset).
QString DefaultRecordsFile();

// The connection string with its password replaced by "****": what a
// log, a message or a dialog may show.
QString MaskConninfo(const QString& conninfo);
// The connection string without any password (what the window stores:
// the password belongs in ~/.pgpass).
QString WithoutPassword(const QString& conninfo);
// Whether the connection string carries a password.
bool HasPassword(const QString& conninfo);

// Names the server of a connection string without its password, the same
// for the same server however the string is written (its parameters in
// libpq's order): the key the pending records wait under.
QString ServerKey(const QString& conninfo);

} // namespace zt::records
