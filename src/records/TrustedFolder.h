// The folder the records file lives in, made and opened so that nobody else
// decides where the file lands: a symbolic link on the way is followed only
// when it belongs to the user or to root (a link another user put into a
// shared folder is refused, as the kernel's protected_symlinks would refuse
// it), missing folders are made with mode 0700, and the last folder must be
// the user's and writable by nobody else.
#pragma once
#include <QString>

namespace zt::records {

// The folder's path with every link resolved, or "" with *error set.
QString MakeTrustedFolder(const QString& path, QString* error);

// Makes the file `name` in the trusted folder when it is not there (mode
// 0600), or checks the one there: a regular file of the user's with one
// name only.  False with *error set.  The file is never opened for
// reading or writing here: closing such a descriptor would drop the locks
// a database connection of this process holds on it.  (The descriptor
// that made a new file stays open for the same reason.)
bool CheckTrustedFile(const QString& folder, const QString& name, QString* error);

} // namespace zt::records
