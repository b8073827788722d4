// zentaro-cli: the window's jobs from the command line, on the same core.
#include "CliOptions.h"
#include "CliRun.h"
#include "Version.h"
#include "loader/LoaderSet.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(zt::FileVersion));

    zt::cli::CliOptions options;
    QString error;
    QList<QByteArray> rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs << QByteArray(argv[i]);
    bool parsed = zt::cli::ParseCommandLine(app.arguments().mid(1), &options, &error, &rawArgs);
    zt::LoaderFolders folders;
    if (parsed && !options.help) {
        // The loader folders, chosen once for the whole run; a folder named
        // on the command line must be there.
        folders = zt::FindLoaderFolders(zt::LoaderSearch::FromEnvironment(options.loadersDir));
        if (folders.named && !QFileInfo(folders.paths.first()).isDir()) {
            error = QStringLiteral("--loaders: %1 is not a folder").arg(folders.paths.first());
            parsed = false;
        }
    }
    if (!parsed) {
        std::fprintf(stderr, "zentaro-cli: %s\nTry 'zentaro-cli --help'.\n", error.toLocal8Bit().constData());
        if (options.json) {
            const QJsonObject result{{QStringLiteral("event"), QStringLiteral("result")},
                                     {QStringLiteral("outcome"), QStringLiteral("usage")},
                                     {QStringLiteral("status"), zt::cli::ExitUsage},
                                     {QStringLiteral("detail"), error}};
            std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        }
        return zt::cli::ExitUsage;
    }
    if (options.help) {
        std::fputs(zt::cli::HelpText().toLocal8Bit().constData(), stdout);
        return zt::cli::ExitOk;
    }
    options.loaders = zt::LoaderSet::Read(folders);
    if (options.version) {
        std::printf("zentaro-cli %s\n", zt::FileVersion);
        for (const QString& line : options.loaders->noticeLines())
            std::printf("%s\n", line.toLocal8Bit().constData());
        return zt::cli::ExitOk;
    }

    if (!zt::cli::InstallSignalPipe())
        std::fprintf(stderr, "zentaro-cli: cannot watch for SIGINT and SIGTERM\n");
    zt::cli::TerminalStreams streams;
    streams.outTty = ::isatty(STDOUT_FILENO) == 1;
    streams.errTty = ::isatty(STDERR_FILENO) == 1;
    streams.inTty = ::isatty(STDIN_FILENO) == 1;
    streams.inFd = STDIN_FILENO;
    zt::cli::CliRun run(options, streams);
    return run.exec();
}
