// The real zentaro-cli against the simulated box: the box in its own
// process on a pseudo-terminal (and, for network cases, in a namespace of
// its own joined to the tool's by a veth pair), the program started as a
// child of the test, which inherits the tool's namespace.  Every wait pumps
// events, so the simulator's event lines keep being read.
#pragma once
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <functional>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace zt::test {

inline QString CliPath()
{
    return QStringLiteral(ZT_CLI_PATH);
}

// A finished (or still running) zentaro-cli.
class CliProcess {
public:
    CliProcess() = default;
    ~CliProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    // Standard output to this file instead of a pipe (a terminal's slave).
    QString stdoutFile;
    QString stdinFile;
    // Further environment, "NAME=value".
    QStringList env;
    // Another program to start instead (a shell that starts zentaro-cli
    // with arguments a QString cannot carry).
    QString program;

    void start(const QStringList& args)
    {
        args_ = args;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The program runs on its own: nothing of a desktop session.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        for (const QString& entry : this->env)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        process_.setProcessEnvironment(env);
        if (!stdoutFile.isEmpty())
            process_.setStandardOutputFile(stdoutFile);
        if (!stdinFile.isEmpty())
            process_.setStandardInputFile(stdinFile);
        else
            process_.setStandardInputFile(QProcess::nullDevice());
        process_.start(program.isEmpty() ? CliPath() : program, args);
        ASSERT_TRUE(process_.waitForStarted(10000)) << process_.errorString().toStdString();
    }

    // Pumps events until the program ended; false on time-out.
    bool wait(int timeoutMs = 90000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process_.state() != QProcess::NotRunning) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            process_.waitForFinished(5);
        }
        collect();
        return true;
    }

    // Runs to the end; the exit status (-1 when it crashed or hung).
    int run(const QStringList& args, int timeoutMs = 90000)
    {
        start(args);
        if (!wait(timeoutMs))
            return -1;
        return status();
    }

    int status() const
    {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void signal(int sig) { ::kill(pid_t(process_.processId()), sig); }

    const QString& out()
    {
        collect();
        return out_;
    }
    const QString& err()
    {
        collect();
        return err_;
    }
    QStringList outLines() { return out().split(u'\n', Qt::SkipEmptyParts); }

    // The stdout lines as JSON objects; a line that is no object fails.
    std::vector<QJsonObject> jsonLines()
    {
        std::vector<QJsonObject> events;
        for (const QString& line : outLines()) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject())
                << "not a JSON object: " << line.toStdString();
            events.push_back(doc.object());
        }
        return events;
    }

    // What a failed expectation prints.
    std::string describe()
    {
        return (QStringLiteral("zentaro-cli ") + args_.join(u' ') + QStringLiteral("\n  status %1\n--- stdout\n")
                    .arg(status()) + out() + QStringLiteral("\n--- stderr\n") + err())
            .toStdString();
    }

private:
    void collect()
    {
        if (stdoutFile.isEmpty())
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
    }

    QProcess process_;
    QStringList args_;
    QString out_, err_;
};

// Pumps events while the program runs, handing each whole line of its
// standard output, as JSON, to `event` as it comes (a test that acts on
// the program's results: power-cycles a box, pulls its port).  False when
// the program has not ended within timeoutMs.
// afterPass runs after each pass over the lines that came.
inline bool OnEachJsonLine(CliProcess& cli, int timeoutMs, const std::function<void(const QJsonObject&)>& event,
                           const std::function<void()>& afterPass = {})
{
    QDeadlineTimer deadline(timeoutMs);
    int seen = 0;
    while (cli.running() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QStringList lines = cli.out().split(u'\n');
        // The last piece may be a line still coming.
        for (; seen < lines.size() - 1; ++seen)
            event(QJsonDocument::fromJson(lines[seen].toUtf8()).object());
        if (afterPass)
            afterPass();
    }
    return cli.wait(10000);
}

struct CliBoxOptions {
    QString model;
    bool network = false;
    QStringList simArgs;
    int powerDelayMs = 100;
};

// The simulated box (and the namespaces) for one test.
class CliBox {
public:
    explicit CliBox(CliBoxOptions options) : options_(std::move(options)) {}

    bool setUp(QString* skipReason)
    {
        {
            QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
            s.clear();
        }
        QString netns;
        QStringList args = options_.simArgs;
        if (options_.network) {
            pair_ = std::make_unique<NetnsPair>();
            if (!pair_->ok()) {
                *skipReason = QStringLiteral("network namespaces unavailable: ") + pair_->error();
                return false;
            }
            netns = pair_->boxNamespace();
            args << QStringLiteral("--net-if") << pair_->boxDevice();
        }
        args << QStringLiteral("--quiet");
        sim_ = std::make_unique<BoxSimProcess>(BoxSimOptions{options_.model, args, netns, options_.powerDelayMs});
        QString error;
        EXPECT_TRUE(sim_->start(&error)) << error.toStdString();
        return true;
    }

    BoxSimProcess& sim() { return *sim_; }
    NetnsPair* pair() { return pair_.get(); }

    // The options that join the program to this box: its port and, for the
    // network cases, the addresses of the veth pair.
    QStringList linkArgs() const
    {
        QStringList args{QStringLiteral("--port"), sim_->ptyPath()};
        if (pair_)
            args << QStringLiteral("--net") << QStringLiteral("--pc-ip") << pair_->options().toolIp
                 << QStringLiteral("--box-ip") << pair_->options().boxIp;
        else
            args << QStringLiteral("--no-net");
        return args;
    }

    QByteArray flash() const
    {
        QFile f(sim_->flashFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    CliBoxOptions options_;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<BoxSimProcess> sim_;
};

inline CliBoxOptions Box(const char* model, bool network = false, QStringList simArgs = {}, int powerDelayMs = 100)
{
    return CliBoxOptions{QString::fromLatin1(model), network, std::move(simArgs), powerDelayMs};
}

// Declares `var` for a test body: Box(...) arguments; skips the test when
// the network namespaces it asks for cannot be made.
#define ZT_CLI_BOX(var, ...)                              \
    ::zt::test::CliBox var(::zt::test::Box(__VA_ARGS__)); \
    do {                                                  \
        QString zt_skip_reason;                           \
        if (!var.setUp(&zt_skip_reason))                  \
            GTEST_SKIP() << zt_skip_reason.toStdString(); \
    } while (0)

// Image bytes: a pattern whose period divides no block size, so a lost,
// doubled or shifted block shows in the box's copy.  No erase block starts
// with the JFFS2 magic.
inline QByteArray CliImageBytes(qint64 size, int seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 10)) % 251);
    for (qint64 at = 0; at < size; at += 0x20000) {
        if (static_cast<unsigned char>(data[at]) == 0x19)
            data[at] = 0x11;
    }
    return data;
}

inline QString WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace zt::test
