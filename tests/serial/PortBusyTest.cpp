// Diagnosis of ports that are held by another process, that have vanished,
// or that are no serial device, with the errno ComPort::Open really gives.
#include "PortDiagnosisUtil.h"
#include "PtyPair.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using zt::DiagnosePortFailure;
using zt::FormatPortDiagnosis;
using zt::PortDiagnosis;
using zt::PortFailure;
using zt::test::AbsentPtyPath;
using zt::test::HolderProcess;
using zt::test::OpenError;
using zt::test::PtyPair;
using zt::test::RunAs;
using zt::test::Str;

namespace {

std::string Lines(const PortDiagnosis& d)
{
    return Str(FormatPortDiagnosis(d).join(QStringLiteral(" | ")));
}

TEST(PortBusy, HolderOfThePtyIsNamedByPidAndCommand)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The port may be chosen by a link (as /dev/serial/by-id/... are).
    const QString link = dir.filePath(QStringLiteral("ttyBox"));
    ASSERT_TRUE(QFile::link(pty.slavePath(), link));

    HolderProcess holder("zt-port-holder", pty.slavePath());
    ASSERT_TRUE(holder.ready());
    for (const QString& path : {pty.slavePath(), link}) {
        SCOPED_TRACE(Str(path));
        const int err = OpenError(path);
        ASSERT_EQ(err, EBUSY);
        const PortDiagnosis d = DiagnosePortFailure(path, err);
        EXPECT_EQ(d.kind, PortFailure::Busy);
        ASSERT_EQ(d.holders.size(), 1) << Lines(d);
        EXPECT_EQ(d.holders[0].pid, long(holder.pid()));
        EXPECT_EQ(Str(d.holders[0].command), "zt-port-holder");
        EXPECT_FALSE(d.holders[0].self);
        const QStringList lines = FormatPortDiagnosis(d);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(Str(lines[0]), Str(QStringLiteral("Cannot open %1: the device is in use by process %2 "
                                                     "(zt-port-holder).")
                                         .arg(path)
                                         .arg(holder.pid())));
        EXPECT_EQ(Str(lines[1]),
                  Str(QStringLiteral("Close that program (or end it: kill %1), then connect again.").arg(holder.pid())));
    }
}

TEST(PortBusy, EveryHolderIsNamedAndThisProgramIsMarked)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    zt::ComPort mine;
    mine.Port = pty.slavePath();
    QString why;
    ASSERT_TRUE(mine.Open(&why)) << Str(why);
    // A child forked now inherits the open port (as a program started
    // without close-on-exec would).
    HolderProcess child("zt-inheritor", QString());
    ASSERT_TRUE(child.ready());

    ASSERT_EQ(OpenError(pty.slavePath()), EBUSY);
    const PortDiagnosis d = DiagnosePortFailure(pty.slavePath(), EBUSY);
    ASSERT_EQ(d.holders.size(), 2) << Lines(d);
    const bool selfFirst = d.holders[0].self;
    const zt::PortHolder& self = d.holders[selfFirst ? 0 : 1];
    const zt::PortHolder& other = d.holders[selfFirst ? 1 : 0];
    EXPECT_TRUE(self.self);
    EXPECT_EQ(self.pid, long(::getpid()));
    EXPECT_EQ(other.pid, long(child.pid()));
    EXPECT_EQ(Str(other.command), "zt-inheritor");
    EXPECT_FALSE(other.self);
    const QStringList lines = FormatPortDiagnosis(d);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("process %1 (%2, this program)").arg(::getpid()).arg(self.command)))
        << Str(lines[0]);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("process %1 (zt-inheritor)").arg(child.pid()))) << Str(lines[0]);
    EXPECT_EQ(Str(lines[1]), "Close those programs, then connect again.");
}

TEST(PortBusy, LiveProcessInTheLockFileIsNamed)
{
    const QString lockDir = QStringLiteral("/var/lock");
    if (!QFileInfo(lockDir).isWritable())
        GTEST_SKIP() << "/var/lock is not writable for this user";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    QString name = QFileInfo(pty.slavePath()).canonicalFilePath().mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString lockPath = lockDir + QStringLiteral("/LCK..") + name;
    HolderProcess locker("zt-lock-holder", QString());  // has the lock file, not the device
    ASSERT_TRUE(locker.ready());
    {
        QFile f(lockPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) << Str(lockPath);
        f.write(QByteArray::number(qint64(locker.pid())).rightJustified(10, ' ') + '\n');
    }
    const int err = OpenError(pty.slavePath());
    const PortDiagnosis d = DiagnosePortFailure(pty.slavePath(), err);
    QFile::remove(lockPath);
    ASSERT_EQ(err, EBUSY);
    ASSERT_EQ(d.holders.size(), 1) << Lines(d);
    EXPECT_EQ(d.holders[0].pid, long(locker.pid()));
    EXPECT_EQ(Str(d.holders[0].command), "zt-lock-holder");
}

TEST(PortBusy, HolderThisUserCannotSeeIsSaidSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the holder must belong to another user than the one who asks";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "needs the user nobody";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    HolderProcess holder("zt-root-holder", pty.slavePath());
    ASSERT_TRUE(holder.ready());
    const QString path = pty.slavePath();
    const QString seen = QString::fromUtf8(RunAs(pw->pw_uid, pw->pw_gid, {}, [&] {
        const PortDiagnosis d = DiagnosePortFailure(path, EBUSY);
        return (QString::number(d.holders.size()) + u'\n' + FormatPortDiagnosis(d).join(u'\n')).toUtf8();
    }));
    const QStringList rows = seen.split(u'\n');
    ASSERT_EQ(rows.size(), 3) << Str(seen);
    EXPECT_EQ(Str(rows[0]), "0");
    EXPECT_EQ(Str(rows[1]), Str(QStringLiteral("Cannot open %1: the device is in use by another program, which this "
                                               "user cannot see (it runs as another user).")
                                    .arg(path)));
    EXPECT_EQ(Str(rows[2]), Str(QStringLiteral("Close the other program that uses the port (sudo fuser -v %1 shows "
                                               "it), then connect again.")
                                    .arg(path)));
    // Root, asking the same, sees it.
    const PortDiagnosis asRoot = DiagnosePortFailure(path, EBUSY);
    ASSERT_EQ(asRoot.holders.size(), 1) << Lines(asRoot);
    EXPECT_EQ(asRoot.holders[0].pid, long(holder.pid()));
}

// Adapters that are gone, with the path as the tool would have it.
TEST(PortVanished, UnpluggedAdapterIsSaidToBeGone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyBox"));
    const QString slave = AbsentPtyPath();
    ASSERT_FALSE(QFileInfo::exists(slave));
    ASSERT_TRUE(QFile::link(slave, link));

    struct Case {
        QString path;
        int err;
        QString cause;
    };
    const Case cases[] = {
        {slave, ENOENT, QStringLiteral("there is no such device: the adapter was unplugged, or the port's name is wrong.")},
        {link, ENOENT, QStringLiteral("the device it points to (%1) is gone: the adapter was unplugged.").arg(slave)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Str(c.path));
        const int err = OpenError(c.path);
        ASSERT_EQ(err, c.err);
        const PortDiagnosis d = DiagnosePortFailure(c.path, err);
        EXPECT_EQ(d.kind, PortFailure::Vanished);
        const QStringList lines = FormatPortDiagnosis(d);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(Str(lines[0]), Str(QStringLiteral("Cannot open %1: %2").arg(c.path, c.cause)));
        EXPECT_EQ(Str(lines[1]), "Plug the adapter in, choose its port again and connect.");
    }
}

TEST(PortVanished, DeviceThatFailsOnOpenIsSaidToBeUnpluggedOrBroken)
{
    // A pty that was never unlocked: its slave exists and answers open with EIO.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(master));
    const int err = OpenError(slave);
    const PortDiagnosis d = DiagnosePortFailure(slave, err);
    ::close(master);
    ASSERT_EQ(err, EIO);
    EXPECT_EQ(d.kind, PortFailure::Vanished);
    EXPECT_EQ(Str(FormatPortDiagnosis(d)[0]),
              Str(QStringLiteral("Cannot open %1: the device does not answer (Input/output error): the adapter was "
                                 "unplugged or has failed.")
                      .arg(slave)));
}

TEST(PortOtherFailures, NoTerminalAndUnknownErrorsSayWhatTheyAre)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("notaport"));
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(OpenError(plain), ENOTTY);
    const PortDiagnosis notSerial = DiagnosePortFailure(plain, ENOTTY);
    EXPECT_EQ(notSerial.kind, PortFailure::NotSerial);
    EXPECT_EQ(Lines(notSerial), Str(QStringLiteral("Cannot open %1: it is not a serial device. | Choose the port of "
                                                   "the serial adapter.")
                                        .arg(plain)));

    const PortDiagnosis other = DiagnosePortFailure(QStringLiteral("/dev/ttyS9"), EMFILE);
    EXPECT_EQ(other.kind, PortFailure::Other);
    EXPECT_EQ(Lines(other), "Cannot open /dev/ttyS9: Too many open files.");
}

TEST(PortOpenError, ComPortKeepsTheErrnoOfTheLastOpen)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    zt::ComPort port;
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastOpenError(), EINVAL);  // no port chosen
    port.Port = QStringLiteral("/nonexistent/ttyUSB9");
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastOpenError(), ENOENT);
    port.Port = pty.slavePath();
    EXPECT_TRUE(port.Open());
    EXPECT_EQ(port.LastOpenError(), 0);
}

} // namespace
