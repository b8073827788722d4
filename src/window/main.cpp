// Program entry: command line, the main window, the message loop.
#include "ExitSignals.h"
#include "MainWindow.h"
#include "Version.h"
#include "loader/LoaderSet.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

namespace {

struct Options {
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("Displays version information and where each model's loader comes "
                                              "from.")};
    QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("Adds the serial device <path> to the port list and selects it, for ports the system does not "
                       "list (pseudo-terminals, network serial bridges). May be given more than once; the last one is "
                       "selected."),
        QStringLiteral("path")};
    QCommandLineOption debug{
        QStringLiteral("debug"),
        QStringLiteral("Log verbosity <level> for the whole run: 0 results only (default), 1 diagnostics, 2 protocol "
                       "traces, 3 byte traces, 4 packet dumps."),
        QStringLiteral("level"), QStringLiteral("0")};
    QCommandLineOption station{QStringLiteral("station"),
                               QStringLiteral("Opens the Station view for a station file (as zentaro-cli --station reads it)."),
                               QStringLiteral("FILE")};
    QCommandLineOption loaders{
        QStringLiteral("loaders"),
        QStringLiteral("A folder <dir> of loader files and constants, read before $XDG_DATA_HOME/zentaro/loaders and "
                       "zentaro/loaders under each of $XDG_DATA_DIRS; for each file the first folder with a usable one "
                       "wins. --version says where each model's loader comes from."),
        QStringLiteral("dir")};
};

void Describe(QCommandLineParser& parser, const Options& o)
{
    parser.setApplicationDescription(QStringLiteral(
        "Zentaro writes firmware into Sylvaran receivers over a serial cable and Ethernet, "
        "erases their flash and backs it up."));
    parser.addHelpOption();
    parser.addOption(o.version);
    parser.addOption(o.port);
    parser.addOption(o.debug);
    parser.addOption(o.loaders);
    parser.addOption(o.station);
    parser.addPositionalArgument(QStringLiteral("image"),
                                 QStringLiteral("An image to flash: the Flash dialog opens at it."), QStringLiteral("[image]"));
}

// The loader folders of the run: --loaders, then the XDG data folders.  A
// folder named on the command line must be there (false, said on stderr).
bool ChooseLoaders(const QCommandLineParser& parser, const Options& o, std::shared_ptr<const zt::LoaderSet>* set)
{
    const zt::LoaderFolders folders =
        zt::FindLoaderFolders(zt::LoaderSearch::FromEnvironment(parser.value(o.loaders)));
    if (folders.named && !QFileInfo(folders.paths.first()).isDir()) {
        std::fprintf(stderr, "zentaro: --loaders: %s is not a folder\n", qPrintable(folders.paths.first()));
        return false;
    }
    *set = zt::LoaderSet::Read(folders);
    return true;
}

bool PrintVersion(const QCommandLineParser& parser, const Options& o)
{
    std::shared_ptr<const zt::LoaderSet> loaders;
    if (!ChooseLoaders(parser, o, &loaders))
        return false;
    std::printf("zentaro %s\n", zt::FileVersion);
    for (const QString& line : loaders->noticeLines())
        std::printf("%s\n", line.toLocal8Bit().constData());
    return true;
}

// Whether the command line asks only for the help or the version, which
// are answered without the window's platform: they work without a display.
bool AsksForHelpOrVersion(int argc, char** argv, const Options& o)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    Describe(parser, o);
    return parser.parse(arguments)
           && (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(o.version));
}

} // namespace

int main(int argc, char** argv)
{
    const Options o;
    if (AsksForHelpOrVersion(argc, argv, o)) {
        const QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QString::fromLatin1(zt::FileVersion));
        QCommandLineParser parser;
        Describe(parser, o);
        parser.process(app); // prints the help and ends the program there
        return PrintVersion(parser, o) ? 0 : 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QString::fromLatin1(zt::FileVersion));

    QCommandLineParser parser;
    Describe(parser, o);
    parser.process(app);
    if (parser.isSet(o.version))
        return PrintVersion(parser, o) ? 0 : 2;

    zt::TForm1Options options;
    // The box session on a thread of its own: the window never waits on
    // the box.
    options.ownThread = true;
    if (!ChooseLoaders(parser, o, &options.loaders))
        return 2;
    for (const QString& port : parser.values(o.port))
        options.extraPorts.append(QFileInfo(port).isRelative() ? QFileInfo(port).absoluteFilePath() : port);
    bool ok = false;
    options.debugLevel = parser.value(o.debug).toInt(&ok);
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
    // An image given (a file manager's "Open with", the desktop entry's %f)
    // is where the Flash dialog opens.
    if (!parser.positionalArguments().isEmpty())
        form.OpenWith(parser.positionalArguments().constFirst());
    int rc = 0;
    if (!form.Terminated && parser.isSet(o.station))
        window.openStation(QFileInfo(parser.value(o.station)).absoluteFilePath());
    if (!form.Terminated)
        rc = app.exec();
    form.FormDestroy();
    return form.Tag == -99 ? 1 : rc;
}
