// A PostgreSQL server of a test's own: Debian's postgresql binaries run as
// the postgres user on a cluster in a temporary folder, listening on a Unix
// socket there only.  Root is needed to run them as postgres; a test skips,
// saying why, without root or without the package.
#pragma once
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace zt::test {

class PgServer {
public:
    ~PgServer() { stop(); }

    // Makes the cluster and the database "zentaro" and starts the server;
    // false with *why when it cannot be had here.
    bool start(QString* why)
    {
        if (::geteuid() != 0) {
            *why = QStringLiteral("running the PostgreSQL server as the postgres user needs root");
            return false;
        }
        bin_ = BinFolder();
        if (bin_.isEmpty()) {
            *why = QStringLiteral("no PostgreSQL server binaries (Debian package postgresql) under /usr/lib/postgresql");
            return false;
        }
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) {
            *why = QStringLiteral("no postgres user (Debian package postgresql)");
            return false;
        }
        dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zt-pg-XXXXXX"));
        if (!dir_->isValid() || ::chown(QFile::encodeName(dir_->path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = QStringLiteral("cannot make a folder for the cluster");
            return false;
        }
        QString out;
        if (!asPostgres(QStringLiteral("initdb"),
                        {QStringLiteral("-D"), data(), QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-U"),
                         QStringLiteral("postgres"), QStringLiteral("--no-sync")},
                        &out)) {
            *why = QStringLiteral("initdb failed: ") + out;
            return false;
        }
        if (!resume(&out)) {
            *why = QStringLiteral("pg_ctl start failed: ") + out;
            return false;
        }
        if (!asPostgres(QStringLiteral("createdb"),
                        {QStringLiteral("-h"), socketDir(), QStringLiteral("-p"), QString::number(Port), QStringLiteral("zentaro")},
                        &out)) {
            *why = QStringLiteral("createdb failed: ") + out;
            return false;
        }
        return true;
    }

    // Stops the server (the cluster stays) and starts it again.
    bool stop()
    {
        if (!running_)
            return true;
        QString out;
        running_ = !asPostgres(QStringLiteral("pg_ctl"),
                               {QStringLiteral("-D"), data(), QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"),
                                QStringLiteral("stop")},
                               &out);
        return !running_;
    }
    bool resume(QString* out = nullptr)
    {
        QString text;
        running_ = asPostgres(QStringLiteral("pg_ctl"),
                              {QStringLiteral("-D"), data(), QStringLiteral("-l"), dir_->filePath(QStringLiteral("log")),
                               QStringLiteral("-w"), QStringLiteral("-o"),
                               QStringLiteral("-k %1 -p %2 -c listen_addresses=''").arg(socketDir()).arg(Port),
                               QStringLiteral("start")},
                              &text);
        if (out)
            *out = text;
        return running_;
    }

    bool running() const { return running_; }
    QString socketDir() const { return dir_->path(); }
    // libpq's connection string for a user of the database.
    QString conninfo(const QString& user = QStringLiteral("postgres")) const
    {
        return QStringLiteral("host=%1 port=%2 dbname=zentaro user=%3").arg(socketDir()).arg(Port).arg(user);
    }

    // Runs SQL with psql as postgres; the rows, unaligned, "|" between
    // columns; false when psql fails.
    bool sql(const QString& statement, QString* rows)
    {
        return asPostgres(QStringLiteral("psql"),
                          {QStringLiteral("-h"), socketDir(), QStringLiteral("-p"), QString::number(Port), QStringLiteral("-d"),
                           QStringLiteral("zentaro"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                           QStringLiteral("-Atc"), statement},
                          rows, /*client=*/true);
    }

private:
    static constexpr int Port = 5432;

    static QString BinFolder()
    {
        const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString& v : versions) {
            const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
            if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable())
                return bin;
        }
        return QString();
    }

    QString data() const { return dir_->filePath(QStringLiteral("data")); }

    bool asPostgres(const QString& tool, const QStringList& args, QString* out, bool client = false)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QStringLiteral("/"));
        const QString program = client ? QStringLiteral("/usr/bin/") + tool : bin_ + u'/' + tool;
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            *out = QStringLiteral("%1 did not end").arg(tool);
            return false;
        }
        *out = QString::fromUtf8(p.readAll()).trimmed();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QString bin_;
    std::unique_ptr<QTemporaryDir> dir_;
    bool running_ = false;
};

} // namespace zt::test
