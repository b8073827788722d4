// The window program ends on SIGTERM, SIGHUP and SIGINT as on Exit: the
// real zentaro binary, headless, with a settings folder of its own.
#include "PtyPair.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace zt::test;

namespace {

// Whether process pid has a handler of its own for signo (the "SigCgt"
// mask in /proc): from then on the signal no longer kills it.
bool Catches(qint64 pid, int signo)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask >> (signo - 1) & 1u);
        }
    }
    return false;
}

struct SignalCase {
    int signo;
    const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndOnSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(EndOnSignal, IdleToolSavesItsSettingsAndExitsNormally)
{
    const SignalCase c = GetParam();
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // The tests' own sanitizer choice: leaks of the platform libraries are
    // not this test's business.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(BuildDir() + QStringLiteral("/src/window/zentaro"), {QStringLiteral("--port"), pty.slavePath()});
    ASSERT_TRUE(tool.waitForStarted(20000));
    const qint64 pid = tool.processId();
    ASSERT_TRUE(WaitUntil([&] { return Catches(pid, c.signo) || tool.state() != QProcess::Running; }, 60000));
    ASSERT_EQ(tool.state(), QProcess::Running) << "the tool ended before it was signalled";
    const QString store = config.filePath(QStringLiteral("Quastel/Zentaro.conf"));
    EXPECT_FALSE(QFile::exists(store)); // only an ending saves them

    ASSERT_EQ(::kill(pid_t(pid), c.signo), 0);
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit) << c.name;
    EXPECT_EQ(tool.exitCode(), 0) << c.name;

    ASSERT_TRUE(QFile::exists(store)) << c.name;
    QSettings saved(store, QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("ComPort")).toString(), pty.slavePath());
    EXPECT_EQ(saved.value(QStringLiteral("UseNetwork")).toString(), QStringLiteral("False"));
    EXPECT_EQ(saved.value(QStringLiteral("Language")).toString(), QStringLiteral("ENG"));
    EXPECT_TRUE(saved.contains(QStringLiteral("PCIP")));
    EXPECT_TRUE(saved.contains(QStringLiteral("BoxIP")));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndOnSignal,
                         testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGHUP, "SIGHUP"},
                                         SignalCase{SIGINT, "SIGINT"}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

} // namespace
