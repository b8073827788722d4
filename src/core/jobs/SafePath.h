// Where a name the tool writes lands, found one component at a time through
// folder descriptors, as the kernel itself walks a path: every symbolic
// link on the way is looked at before it is followed, and what is written
// in the end is reached relative to the descriptor of the folder that was
// checked, so that a name changed meanwhile cannot send the write
// elsewhere.  Used by SafeFile; not for the front ends.
#pragma once
#include "jobs/SafeFile.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <sys/stat.h>
#include <vector>

namespace zt::detail {

// The last component of a path, in the folder that holds it.
struct PlacedName {
    PlacedName() = default;
    PlacedName(const PlacedName&) = delete;
    PlacedName& operator=(const PlacedName&) = delete;
    PlacedName(PlacedName&& other) noexcept;
    PlacedName& operator=(PlacedName&& other) noexcept;
    ~PlacedName();

    int folder = -1;        // the folder (O_PATH), owned; -1 when refused
    struct stat folderStat {};
    QByteArray name;        // never a symbolic link, never "." or ".."
    bool exists = false;    // name is there (st holds what it is)
    struct stat st {};
    bool throughLink = false; // a symbolic link was followed on the way
    QString refusal;        // why the path must not be written; empty when it may
    bool allowed() const { return refusal.isEmpty(); }
    // The folder's path as the kernel names its descriptor, with the name.
    QString resolved() const;
};

// How the writer puts the bytes there.
enum class WriteMode {
    Replace, // a new file put in the name's place (the old one's other names keep the old bytes)
    InPlace, // the file itself is opened and written (every name of it sees the bytes)
};

// Walks path and checks what it leads to: a regular file or a new name in
// an existing folder, on a disk or tmpfs file system, none of the kept
// files, reached through no symbolic link that another user may have put
// into a folder anyone may write to; with room > 0 also that the folder's
// file system has room for that many bytes and is not read-only.
PlacedName Place(const QString& path, const KeptFiles& kept, WriteMode mode, std::uint64_t room = 0);

// A kept file as it is at one instant: its device and inode, when it is there.
struct KeptId {
    const KeptFile* file;
    dev_t device;
    ino_t inode;
};
std::vector<KeptId> IdsOf(const KeptFiles& kept);

// Why what st describes must not be written (shown names it); empty when
// it is a regular file that none of the kept files is.
QString TypeRefusal(const QString& path, const QString& shown, const struct stat& st, const std::vector<KeptId>& kept);

// "path: the system's text for error".
QString PathError(const QString& path, int error);

// Why the file system of fd does not take the tool's files; empty when it does.
QString FileSystemRefusal(int fd, const QString& shown);

} // namespace zt::detail
