// Program entry: command line, the main window, the message loop.
#include "ExitSignals.h"
#include "MainWindow.h"
#include "Version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QString::fromLatin1(zt::FileVersion));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Zentaro writes firmware into Sylvaran receivers over a serial cable and Ethernet, "
        "erases their flash and backs it up."));
    parser.addHelpOption();
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Displays version information."));
    parser.addOption(versionOption);
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("Adds the serial device <path> to the port list and selects it, for ports the system does not "
                       "list (pseudo-terminals, network serial bridges). May be given more than once; the last one is "
                       "selected."),
        QStringLiteral("path"));
    const QCommandLineOption debugOption(
        QStringLiteral("debug"),
        QStringLiteral("Log verbosity <level> for the whole run: 0 results only (default), 1 diagnostics, 2 protocol "
                       "traces, 3 byte traces, 4 packet dumps."),
        QStringLiteral("level"), QStringLiteral("0"));
    parser.addOption(portOption);
    parser.addOption(debugOption);
    parser.process(app);
    if (parser.isSet(versionOption)) {
        std::printf("zentaro %s\n", zt::FileVersion);
        if (zt::StandInLoaders)
            std::printf("%s\n", zt::StandInLoadersNotice);
        return 0;
    }

    zt::TForm1Options options;
    for (const QString& port : parser.values(portOption))
        options.extraPorts.append(QFileInfo(port).isRelative() ? QFileInfo(port).absoluteFilePath() : port);
    bool ok = false;
    options.debugLevel = parser.value(debugOption).toInt(&ok);
    if (!ok || options.debugLevel < 0) {
        std::fprintf(stderr, "zentaro: --debug needs a level of 0 or more\n");
        return 2;
    }

    zt::MainWindow window(options);
    zt::TForm1& form = window.form();
    // A logout, a shutdown or Ctrl+C ends the program as Exit does.  Set up
    // before start-up: a signal that comes early waits in the pipe.
    zt::ExitSignals exitSignals;
    if (!exitSignals.ok())
        std::fprintf(stderr, "zentaro: %s\n", qPrintable(exitSignals.error()));
    QObject::connect(&exitSignals, &zt::ExitSignals::received, &form, [&form](int signo) {
        form.Invoke([&] { form.EndOnSignal(zt::ExitSignals::Name(signo)); });
    });
    form.FormCreate();
    int rc = 0;
    if (!form.Terminated)
        rc = app.exec();
    form.FormDestroy();
    return form.Tag == -99 ? 1 : rc;
}
