// Connect on a port that cannot be used: the log says why in plain words
// and what to do, for the three causes a user meets (not permitted, held by
// another program, unplugged), and message 48 still comes in its box.
#include "FormHarness.h"
#include "PortDiagnosisUtil.h"
#include "PtyPair.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

// Presses Connect on `port` with a fresh window; the memo's lines without
// their time stamps and the texts of the boxes, as one text (a forked child
// hands it back that way).
QByteArray ConnectAndReport(const QString& port)
{
    BuildLocales();
    TForm1Options o = FixedSystem();
    o.extraPorts = {port};
    FormHarness h(o);
    h->FormCreate();
    h->Invoke([&] { h->Bt_StartStopClick(); });
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    QByteArray out;
    for (QString line : h.rec.memo.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        out += "log=" + line.remove(stamp).toUtf8() + '\n';
    for (const QString& box : h.rec.boxTexts())
        out += "box=" + box.toUtf8() + '\n';
    out += "connected=" + QByteArray::number(h->connected()) + '\n';
    return out;
}

struct Outcome {
    explicit Outcome(const QByteArray& text)
    {
        raw = QString::fromUtf8(text);
        for (const QString& row : raw.split(u'\n', Qt::SkipEmptyParts)) {
            if (row.startsWith(QLatin1String("log=")))
                log << row.mid(4);
            else if (row.startsWith(QLatin1String("box=")))
                boxes << row.mid(4);
            else if (row.startsWith(QLatin1String("connected=")))
                connected = row.mid(10) == QLatin1String("1");
        }
    }
    QString raw;
    QStringList log, boxes;
    bool connected = true;
};

// The cause and the remedy are the log's last two lines, and message 48
// is the one box.
void ExpectReported(const Outcome& r, const QString& cause, const QString& remedy)
{
    ASSERT_GE(r.log.size(), 2) << Str(r.raw);
    EXPECT_EQ(Str(r.log[r.log.size() - 2]), Str(cause));
    EXPECT_EQ(Str(r.log.last()), Str(remedy));
    EXPECT_EQ(r.boxes, QStringList{QStringLiteral("Unable to open the serial port, aborting")}) << Str(r.raw);
    EXPECT_FALSE(r.connected);
}

TEST(PortFailureLog, UserOutsideTheDevicesGroupIsToldToJoinItAndLogInAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test drops to the user nobody in a child (setuid)";
    const passwd* pw = ::getpwnam("nobody");
    const group* dialout = ::getgrnam("dialout");
    if (!pw || !dialout)
        GTEST_SKIP() << "needs the user nobody and the group dialout (Debian's)";
    const uid_t nobody = pw->pw_uid;
    const gid_t nobodyGroup = pw->pw_gid;
    const gid_t dialoutGid = dialout->gr_gid;
    // A device stand-in root:dialout 0660 in a folder anyone may enter.
    QTemporaryDir dir(QStringLiteral("/tmp/zt-portlog-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
    {
        QFile f(device);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chown(QFile::encodeName(device).constData(), 0, dialoutGid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(device).constData(), 0660), 0);

    const Outcome r(RunAs(nobody, nobodyGroup, {}, [&] { return ConnectAndReport(device); }));
    ASSERT_FALSE(r.raw.startsWith(QLatin1String("ERROR"))) << Str(r.raw);
    ExpectReported(r,
                   QStringLiteral("Cannot open %1: permission denied: the user nobody is not in the group dialout, "
                                  "which may use the device (owner root, group dialout, mode 0660).")
                       .arg(device),
                   QStringLiteral("Add the user to the group: sudo usermod -aG dialout nobody, then log out and in "
                                  "again."));
}

TEST(PortFailureLog, PortHeldByAnotherProgramNamesItAndHowToEndIt)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    HolderProcess holder("zt-port-holder", pty.slavePath());
    ASSERT_TRUE(holder.ready());
    const Outcome r(ConnectAndReport(pty.slavePath()));
    ExpectReported(r,
                   QStringLiteral("Cannot open %1: the device is in use by process %2 (zt-port-holder).")
                       .arg(pty.slavePath())
                       .arg(holder.pid()),
                   QStringLiteral("Close that program (or end it: kill %1), then connect again.").arg(holder.pid()));
}

TEST(PortFailureLog, UnpluggedAdapterIsSaidToBeGone)
{
    const QString slave = AbsentPtyPath();
    ASSERT_FALSE(QFileInfo::exists(slave));
    const Outcome r(ConnectAndReport(slave));
    ExpectReported(r,
                   QStringLiteral("Cannot open %1: there is no such device: the adapter was unplugged, or the port's "
                                  "name is wrong.")
                       .arg(slave),
                   QStringLiteral("Plug the adapter in, choose its port again and connect."));
}

} // namespace
