// Diagnosis of serial ports that cannot be opened, on real files, ptys and
// processes: a user outside the device's group (a child that drops to
// nobody), a port another process holds, an adapter that is gone.
#include "PortDiagnosisUtil.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using zt::DiagnosePortFailure;
using zt::FormatPortDiagnosis;
using zt::PortDiagnosis;
using zt::PortFailure;
using zt::test::OpenError;
using zt::test::RunAs;
using zt::test::Str;

namespace {

// What a child reports: the open's errno, then the diagnosis of it.
QByteArray OpenAndDiagnose(const QString& path)
{
    const int err = OpenError(path);
    const PortDiagnosis d = DiagnosePortFailure(path, err);
    QByteArray out = "errno=" + QByteArray::number(err) + '\n';
    out += "kind=" + QByteArray::number(int(d.kind)) + '\n';
    out += "group=" + d.group.toUtf8() + '\n';
    out += "user=" + d.user.toUtf8() + '\n';
    out += "inGroup=" + QByteArray::number(d.userInGroup) + '\n';
    out += "inSession=" + QByteArray::number(d.groupInSession) + '\n';
    for (const QString& line : FormatPortDiagnosis(d))
        out += "line=" + line.toUtf8() + '\n';
    return out;
}

// The "key=value" lines of a child's report; "line" gathers in order.
struct Report {
    explicit Report(const QByteArray& text)
    {
        raw = QString::fromUtf8(text);
        for (const QString& row : raw.split(u'\n', Qt::SkipEmptyParts)) {
            const int eq = row.indexOf(u'=');
            const QString key = row.left(eq);
            const QString value = row.mid(eq + 1);
            if (key == QLatin1String("line"))
                lines << value;
            else
                fields[key] = value;
        }
    }
    QString operator[](const char* key) const { return fields.value(QLatin1String(key)); }
    QString raw;
    QMap<QString, QString> fields;
    QStringList lines;
};

gid_t GroupId(const char* name)
{
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : gid_t(-1);
}

// A folder that any user may enter, for device stand-ins.  It lies in /tmp
// itself, not under TMPDIR, which may be a folder of root's own.
class DeviceFolder {
public:
    DeviceFolder() { ::chmod(QFile::encodeName(dir_.path()).constData(), 0755); }
    bool ok() const { return dir_.isValid(); }
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    // A device stand-in owned by root:gid with the mode.
    QString makeDevice(const char* name, gid_t gid, mode_t mode) const
    {
        const QString file = path(name);
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.close();
        const QByteArray native = QFile::encodeName(file);
        if (::chown(native.constData(), 0, gid) != 0 || ::chmod(native.constData(), mode) != 0)
            return {};
        return file;
    }

private:
    QTemporaryDir dir_{QStringLiteral("/tmp/zt-portdiag-XXXXXX")};
};

// Gives a file a POSIX access control list that shuts one user out,
// whatever the groups say: user::rw-, user:<uid>:---, group::rw-,
// mask::rw-, other::--- (the kernel's xattr form of it).  0 or the errno.
int DenyUserByAcl(const QString& file, uid_t uid)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::uint32_t kUndefined = 0xffffffffu;
    const Entry entries[] = {
        {0x01, 6, kUndefined},  // owner
        {0x02, 0, uid},         // the one user
        {0x04, 6, kUndefined},  // owning group
        {0x10, 6, kUndefined},  // mask
        {0x20, 0, kUndefined},  // others
    };
    QByteArray value(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    if (::setxattr(QFile::encodeName(file).constData(), "system.posix_acl_access", value.constData(),
                   std::size_t(value.size()), 0)
        != 0)
        return errno;
    return 0;
}

class PortNotPermitted : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the test drops to the user nobody in a child (setuid)";
        const passwd* pw = ::getpwnam("nobody");
        dialout = GroupId("dialout");
        nogroup = GroupId("nogroup");
        if (!pw || dialout == gid_t(-1) || nogroup == gid_t(-1))
            GTEST_SKIP() << "needs the user nobody and the groups dialout and nogroup (Debian's)";
        nobody = pw->pw_uid;
        ASSERT_EQ(pw->pw_gid, nogroup) << "nobody's primary group is expected to be nogroup";
        ASSERT_TRUE(folder.ok());
    }

    DeviceFolder folder;
    uid_t nobody = 0;
    gid_t dialout = 0;
    gid_t nogroup = 0;
};

TEST_F(PortNotPermitted, UserOutsideTheGroupIsToldToJoinIt)
{
    const QString device = folder.makeDevice("ttyUSB0", dialout, 0660);
    ASSERT_FALSE(device.isEmpty());
    const Report r(RunAs(nobody, nogroup, {}, [&] { return OpenAndDiagnose(device); }));
    ASSERT_EQ(Str(r["errno"]), std::to_string(EACCES)) << Str(r.raw);
    EXPECT_EQ(r["kind"].toInt(), int(PortFailure::NotPermitted));
    EXPECT_EQ(Str(r["group"]), "dialout");
    EXPECT_EQ(Str(r["user"]), "nobody");
    EXPECT_EQ(Str(r["inGroup"]), "0");
    EXPECT_EQ(Str(r["inSession"]), "0");
    ASSERT_EQ(r.lines.size(), 2) << Str(r.raw);
    EXPECT_EQ(Str(r.lines[0]), Str(QStringLiteral("Cannot open %1: permission denied: the user nobody is not in the "
                                                  "group dialout, which may use the device (owner root, group "
                                                  "dialout, mode 0660).")
                                       .arg(device)));
    EXPECT_EQ(Str(r.lines[1]), "Add the user to the group: sudo usermod -aG dialout nobody, then log out and in again.");

    // With the group named there the refusal is gone (the file is no
    // terminal, which is the next thing the port finds).
    const Report joined(RunAs(nobody, nogroup, {dialout}, [&] { return OpenAndDiagnose(device); }));
    EXPECT_EQ(Str(joined["errno"]), std::to_string(ENOTTY)) << Str(joined.raw);
}

TEST_F(PortNotPermitted, MemberWhoseSessionPredatesTheGroupIsToldToLogInAgain)
{
    // nobody's primary group is nogroup; a session with neither that nor
    // any other group is one that began before the membership.
    const QString device = folder.makeDevice("ttyUSB1", nogroup, 0660);
    ASSERT_FALSE(device.isEmpty());
    const gid_t otherGid = nogroup - 1;
    const Report r(RunAs(nobody, otherGid, {}, [&] { return OpenAndDiagnose(device); }));
    ASSERT_EQ(Str(r["errno"]), std::to_string(EACCES)) << Str(r.raw);
    EXPECT_EQ(Str(r["group"]), "nogroup");
    EXPECT_EQ(Str(r["inGroup"]), "1");
    EXPECT_EQ(Str(r["inSession"]), "0");
    ASSERT_EQ(r.lines.size(), 2) << Str(r.raw);
    EXPECT_TRUE(r.lines[0].contains(QLatin1String("the user nobody is in the group nogroup"))) << Str(r.lines[0]);
    EXPECT_TRUE(r.lines[0].contains(QLatin1String("this login session started before the user was added")))
        << Str(r.lines[0]);
    EXPECT_EQ(Str(r.lines[1]), "Log out and in again (or restart the computer) so that the session gets the group "
                               "nogroup.");
    EXPECT_FALSE(r.lines.join(u' ').contains(QLatin1String("usermod")));
}

TEST_F(PortNotPermitted, DeviceClosedToItsGroupNeedsAnotherRuleNotAnotherGroup)
{
    struct Case {
        const char* name;
        gid_t gid;
        mode_t mode;
        const char* cause;
    };
    const Case cases[] = {
        {"ttyOwnerOnly", dialout, 0600, "only the device's owner may use it (owner root, group dialout, mode 0600)"},
        {"ttyRootGroup", 0, 0660, "only root may use the device (owner root, group root, mode 0660)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString device = folder.makeDevice(c.name, c.gid, c.mode);
        ASSERT_FALSE(device.isEmpty());
        const Report r(RunAs(nobody, nogroup, {dialout}, [&] { return OpenAndDiagnose(device); }));
        ASSERT_EQ(Str(r["errno"]), std::to_string(EACCES)) << Str(r.raw);
        ASSERT_EQ(r.lines.size(), 2) << Str(r.raw);
        EXPECT_TRUE(r.lines[0].contains(QLatin1String(c.cause))) << Str(r.lines[0]);
        EXPECT_TRUE(r.lines[1].contains(QLatin1String("udev rule"))) << Str(r.lines[1]);
        EXPECT_FALSE(r.lines[1].contains(QLatin1String("usermod"))) << Str(r.lines[1]);
    }
}

TEST_F(PortNotPermitted, DeviceBehindAClosedFolderCannotBeExamined)
{
    const QString closed = folder.path("closed");
    ASSERT_TRUE(QDir().mkdir(closed));
    ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0700), 0);
    const QString device = closed + QStringLiteral("/ttyUSB2");
    QFile f(device);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const Report r(RunAs(nobody, nogroup, {}, [&] { return OpenAndDiagnose(device); }));
    ASSERT_EQ(Str(r["errno"]), std::to_string(EACCES)) << Str(r.raw);
    EXPECT_TRUE(r["group"].isEmpty());
    ASSERT_EQ(r.lines.size(), 2) << Str(r.raw);
    EXPECT_TRUE(r.lines[0].endsWith(QLatin1String("the device cannot be examined (Permission denied)."))) << Str(r.lines[0]);
    EXPECT_EQ(Str(r.lines[1]), "Check that the user nobody may enter the folders on the way to it.");
}

TEST_F(PortNotPermitted, RefusalBeyondTheFileRightsPointsAtTheAccessList)
{
    const QString device = folder.makeDevice("ttyUSB3", dialout, 0660);
    ASSERT_FALSE(device.isEmpty());
    if (const int err = DenyUserByAcl(device, nobody))
        GTEST_SKIP() << "the file system takes no access control list here: " << std::strerror(err);
    const Report r(RunAs(nobody, nogroup, {dialout}, [&] { return OpenAndDiagnose(device); }));
    ASSERT_EQ(Str(r["errno"]), std::to_string(EACCES)) << Str(r.raw);
    EXPECT_EQ(Str(r["inSession"]), "1");
    ASSERT_EQ(r.lines.size(), 2) << Str(r.raw);
    EXPECT_TRUE(r.lines[0].contains(QLatin1String("although the user nobody has the group dialout"))) << Str(r.lines[0]);
    EXPECT_EQ(Str(r.lines[1]), Str(QStringLiteral("Something beyond the file's rights refuses it: look at its access "
                                                  "control list (getfacl %1) and at the security policy (AppArmor, "
                                                  "SELinux).")
                                       .arg(device)));
}

} // namespace
