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

// Opens or makes the file `name` in the trusted folder: a new file gets
// mode 0600; an existing one must be a regular file of the user's with
// one name only.  The descriptor (close-on-exec), or -1 with *error set.
int OpenTrustedFile(const QString& folder, const QString& name, QString* error);

} // namespace zt::records
