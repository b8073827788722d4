// The files the tool writes (a backup, a saved log, the command line's log):
// only a regular file or a new name on a disk or tmpfs file system, never a
// device, a FIFO, a socket, a folder, a file of the kernel's (/proc, /sys)
// or a file the run uses otherwise.  A symbolic link is written through to
// the file it leads to and stays a link, unless it lies in a folder anyone
// may write to (sticky, as /tmp) and belongs neither to the caller nor to
// the folder's owner: such a link is refused, as the kernel's
// protected_symlinks rule would, since the tool often runs as root.  A
// replaced file is either wholly there or not changed at all.
#pragma once
#include "session/KeptFiles.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zt {

// Where a write to a path lands, or why it must not happen.
struct WriteTarget {
    QString path;        // the path itself, or the file its symbolic link leads to
    bool exists = false; // a regular file is there; else the name is new
    QString refusal;     // why the path must not be written; empty when it may
    bool allowed() const { return refusal.isEmpty(); }
};

// Looks at path as it is now: a regular file (through any symbolic links
// the rule above allows) or a new name in an existing folder may be
// written, unless it is one of the kept files (the same device and inode,
// or the same new name).  With room > 0 the folder's file system must also
// have room for that many bytes and not be read-only (where it says so).
// Everything else is refused with a reason that names path.
WriteTarget CheckWriteTarget(const QString& path, const KeptFiles& kept = {}, std::uint64_t room = 0);

// Writes size bytes to path through a temporary file in the folder of the
// file it lands on (CheckWriteTarget), made and renamed relative to that
// folder's descriptor: written, flushed to the disk and only then put in
// its place, after path was checked once more; what took the
// old file's place meanwhile is put back as it was.  On any failure or
// refusal the temporary file is removed and whatever path held before is
// left as it was; *error (if given) says why.
bool WriteFileReplacing(const QString& path, const std::uint8_t* data, std::size_t size, QString* error = nullptr,
                        const KeptFiles& kept = {});

// Opens path for writing all along a run (a log that grows line by line),
// emptied: a new name is created, a regular file is opened without opening
// anything else in its place (checked on the opened file itself).  Written
// in place, an existing file in a folder anyone may write to must belong
// to the caller or to the folder's owner.  The
// descriptor (close-on-exec), or -1 with *error saying why.
int OpenFileForLog(const QString& path, const KeptFiles& kept, QString* error);

} // namespace zt
