/*
 * Turns the errno of a failed open into a cause and a remedy in plain sentences.
 * DiagnosePortFailure sorts the errno into a kind and lets the matching helper fill in one
 * PortDiagnosis; FormatPortDiagnosis makes the lines to show from it. The helpers look at the
 * system as it is when they run, after the open has failed, so the state they find may already
 * differ from the one that caused the failure. For a refused permission they compare the device's
 * group with the session and the user database; for a busy device they gather processes.
 */
#include "serial/PortDiagnosis.h"

#include "common/ProcessScan.h"
#include "serial/LockFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {


QString SysError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Empty when the user has no entry or the lookup fails; the callers then put the number or another
// text in its place.
QString UserName(uid_t uid)
{
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    // The name found points into buf, so it is copied into a QString before the buffer goes.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return {};
}

QString GroupName(gid_t gid)
{
    std::vector<char> buf(16384);
    group gr;
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    // A group without an entry is shown by its number, so the text never has a gap.
    return QString::number(gid);
}

// The groups this process has now: what a login session started with.
bool SessionHasGroup(gid_t gid)
{
    // getgroups need not include the effective group, so that one is tested separately.
    if (::getegid() == gid)
        return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // If the list grew since it was counted, this call fails with -1 and the group counts as not
    // held.
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The groups the user database gives the user (primary group and every
// group that lists the user): what the next login will have.
bool DatabaseHasGroup(uid_t uid, gid_t gid)
{
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    if (found->pw_gid == gid)
        return true;
    int n = 64;
    std::vector<gid_t> groups;
    // A buffer that is too small makes getgrouplist fail and put the needed size in count. Taking
    // at least double makes every round larger, from 64 up to 8192 entries in the eighth; after
    // that the answer is false.
    for (int round = 0; round < 8; ++round) {
        groups.resize(std::size_t(n));
        int count = n;
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(std::size_t(count));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        n = std::max(count, n * 2);  // the list was longer than the buffer
    }
    return false;
}

QString ModeText(mode_t mode)
{
    // The mask drops the file type: a character device with st_mode 020660 gives 0660.
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// Permission denied: which group owns the device and where this user
// stands with it.
void ExplainNotPermitted(PortDiagnosis& d)
{
    // File access goes by the effective user, not by the one who started the program.
    const uid_t uid = ::geteuid();
    d.user = UserName(uid);
    const QString userForCommand = d.user.isEmpty() ? QStringLiteral("$(id -un)") : d.user;
    const QString userText = d.user.isEmpty() ? QStringLiteral("this user (uid %1)").arg(uid)
                                              : QStringLiteral("the user %1").arg(d.user);
    struct stat st;
    // stat follows links, so group and mode are those of the device itself. When it fails, the
    // group fields keep their empty defaults.
    if (::stat(QFile::encodeName(d.path).constData(), &st) != 0) {
        d.cause = QStringLiteral("permission denied, and the device cannot be examined (%1).").arg(SysError(errno));
        d.remedy = QStringLiteral("Check that %1 may enter the folders on the way to it.").arg(userText);
        return;
    }
    d.group = GroupName(st.st_gid);
    d.groupInSession = SessionHasGroup(st.st_gid);
    // A group held by the session counts as membership even if the database does not list it.
    // groupInSession therefore implies userInGroup, and the cases below rely on that.
    d.userInGroup = d.groupInSession || DatabaseHasGroup(uid, st.st_gid);
    const QString ownerName = UserName(st.st_uid);
    const QString owned = QStringLiteral("(owner %1, group %2, mode %3)")
                              .arg(ownerName.isEmpty() ? QString::number(st.st_uid) : ownerName, d.group,
                                   ModeText(st.st_mode));
    // Both bits are needed, as a port is read and written: 0660 passes, 0640 does not.
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);

    // Where joining the group would not help, or would mean joining root's,
    // the device itself has to change.
    const QString giveToGroup = QStringLiteral(
        "Have the system give serial adapters to the dialout group with read and write access (a udev rule with "
        "GROUP=\"dialout\", MODE=\"0660\"), then plug the adapter in again.");
    // The first case that fits decides, the device before the user. With mode 0600 and group
    // dialout the answer is the udev rule, even for a member of dialout. Group 0 is tested before
    // membership, so the advice is never to join root's group.
    if (!groupMayUse) {
        d.cause = QStringLiteral("permission denied: only the device's owner may use it %1.").arg(owned);
        d.remedy = giveToGroup;
    } else if (st.st_gid == 0) {
        d.cause = QStringLiteral("permission denied: only root may use the device %1.").arg(owned);
        d.remedy = giveToGroup;
    } else if (!d.userInGroup) {
        d.cause = QStringLiteral("permission denied: %1 is not in the group %2, which may use the device %3.")
                      .arg(userText, d.group, owned);
        d.remedy = QStringLiteral("Add the user to the group: sudo usermod -aG %1 %2, then log out and in again.")
                       .arg(d.group, userForCommand);
    } else if (!d.groupInSession) {
        d.cause = QStringLiteral("permission denied: %1 is in the group %2, which may use the device %3, but this "
                                 "login session started before the user was added.")
                      .arg(userText, d.group, owned);
        d.remedy = QStringLiteral("Log out and in again (or restart the computer) so that the session gets the "
                                  "group %1.")
                       .arg(d.group);
    } else {
        // Reached only when the group may read and write and this session holds it, so the plain
        // file mode does not explain the refusal.
        d.cause = QStringLiteral("permission denied, although %1 has the group %2, which may use the device %3.")
                      .arg(userText, d.group, owned);
        d.remedy = QStringLiteral("Something beyond the file's rights refuses it: look at its access control list "
                                  "(getfacl %1) and at the security policy (AppArmor, SELinux).")
                       .arg(d.path);
    }
}

// The live process named by the device's lock file; other users'
// programs show up there when /proc hides them.
long LockFileOwner(const QString& realPath)
{
    // Expects the resolved path, because the lock file's name is built from it; the name of a link
    // would lead to a different lock file.
    return LiveLockOwner(LockFileFor(realPath));
}

QString HolderText(const PortHolder& h)
{
    // Gives "process 812 (cat)", or the number alone when the command cannot be read; this very
    // process is marked as such.
    QString text = QStringLiteral("process %1").arg(h.pid);
    if (!h.command.isEmpty() && h.self)
        text += QStringLiteral(" (%1, this program)").arg(h.command);
    else if (!h.command.isEmpty())
        text += QStringLiteral(" (%1)").arg(h.command);
    else if (h.self)
        text += QStringLiteral(" (this program)");
    return text;
}

void ExplainBusy(PortDiagnosis& d)
{
    // The port may be chosen through a link, while open files are compared with the device's real
    // path. A path that cannot be resolved is used as given.
    const QString canonical = QFileInfo(d.path).canonicalFilePath();
    const QString realPath = canonical.isEmpty() ? d.path : canonical;
    bool hidden = false;
    const QByteArray wanted = QFile::encodeName(realPath);
    std::vector<long> pids = ProcessesHolding([&](const QByteArray& link) { return link == wanted; }, &hidden);
    // The lock file's owner is added only if the scan did not find it, so no process is listed
    // twice.
    if (const long owner = LockFileOwner(realPath); owner && std::find(pids.begin(), pids.end(), owner) == pids.end())
        pids.push_back(owner);
    const long self = long(::getpid());
    for (const long pid : pids)
        d.holders.append(PortHolder{pid, ProcessCommand(pid), pid == self});

    // hidden matters only when no holder was found; otherwise the known ones are named and it is
    // ignored.
    if (d.holders.isEmpty()) {
        d.cause = hidden ? QStringLiteral("the device is in use by another program, which this user cannot see "
                                          "(it runs as another user).")
                         : QStringLiteral("the device is in use, but no program has it open any more.");
        d.remedy = hidden ? QStringLiteral("Close the other program that uses the port (sudo fuser -v %1 shows "
                                           "it), then connect again.")
                                .arg(realPath)
                          : QStringLiteral("Connect again.");
        return;
    }
    QStringList who;
    for (const PortHolder& h : d.holders)
        who << HolderText(h);
    d.cause = QStringLiteral("the device is in use by %1.").arg(who.join(QStringLiteral(", ")));
    d.remedy = d.holders.size() == 1 ? QStringLiteral("Close that program (or end it: kill %1), then connect again.")
                                           .arg(d.holders.front().pid)
                                     : QStringLiteral("Close those programs, then connect again.");
}

void ExplainVanished(PortDiagnosis& d)
{
    const QByteArray path = QFile::encodeName(d.path);
    struct stat st;
    // lstat looks at the link itself. A link that exists although the open gave ENOENT has lost
    // its target, which is a clearer message than a missing name.
    if (d.error == ENOENT && ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        d.cause = QStringLiteral("the device it points to (%1) is gone: the adapter was unplugged.")
                      .arg(QFileInfo(d.path).symLinkTarget());
    } else if (d.error == ENOENT) {
        d.cause = QStringLiteral("there is no such device: the adapter was unplugged, or the port's name is wrong.");
    } else {
        d.cause = QStringLiteral("the device does not answer (%1): the adapter was unplugged or has failed.")
                      .arg(SysError(d.error));
    }
    d.remedy = QStringLiteral("Plug the adapter in, choose its port again and connect.");
}

PortFailure KindOf(int err)
{
    // Errors not listed fall to Other, among them the EINVAL that Open gives for a device without
    // the line settings.
    switch (err) {
    case EACCES:
    case EPERM:
        return PortFailure::NotPermitted;
    case EBUSY:
        return PortFailure::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return PortFailure::Vanished;
    case ENOTTY:
        return PortFailure::NotSerial;
    default:
        return PortFailure::Other;
    }
}

} // namespace

PortDiagnosis DiagnosePortFailure(const QString& path, int openErrno)
{
    PortDiagnosis d;
    // path and error must be set before the helpers run, since they read both from d.
    d.path = path;
    d.error = openErrno;
    d.kind = KindOf(openErrno);
    switch (d.kind) {
    case PortFailure::NotPermitted:
        ExplainNotPermitted(d);
        break;
    case PortFailure::Busy:
        ExplainBusy(d);
        break;
    case PortFailure::Vanished:
        ExplainVanished(d);
        break;
    case PortFailure::NotSerial:
        d.cause = QStringLiteral("it is not a serial device.");
        d.remedy = QStringLiteral("Choose the port of the serial adapter.");
        break;
    case PortFailure::Other:
        // strerror's text has no full stop, so one is added to match the other causes. No remedy
        // is set, which leaves FormatPortDiagnosis with a single line.
        d.cause = SysError(openErrno) + QLatin1Char('.');
        break;
    }
    return d;
}

QStringList FormatPortDiagnosis(const PortDiagnosis& d)
{
    // Both texts go in with one arg call, so a path that contains %2 is not filled in again, as it
    // would be with two chained calls.
    QStringList lines{QStringLiteral("Cannot open %1: %2").arg(d.path, d.cause)};
    if (!d.remedy.isEmpty())
        lines << d.remedy;
    return lines;
}

} // namespace zt
