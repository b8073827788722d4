// The Debian packages made from debian/: zentaro (the window, zentaro-cli)
// and zentaro-boxsim (the simulator).  With ZT_DEBS set to the paths
// scripts/package prints, the cases check those packages, lintian included.
// Without it they check packages that debhelper makes here of this build
// tree's install, by the packaging steps dpkg-buildpackage runs after the
// build (without stripping, uncompressed, to keep it quick): so every test
// run shows that debian/ splits the install as it should.
#include "InstallLayout.h"
#include "PackageTools.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace zt::test {
namespace {

// Runs the Debian tools as child processes and compares what they print with what the build and
// source trees lead one to expect. The first SetUp of DebPackages fills a static Packages value,
// through GivenPackages or MakePackages, and the test cases then look up a package's path by its
// name. Small parsers (ParseDepends, ParseContents, RemainingTags) turn tool output into sets and
// hashes, so that a comparison doesn't depend on order. A failure while getting the packages is
// carried as text in Packages::error and reported by SetUp, before any test body runs.
const QString UserPackage = QStringLiteral("zentaro");
const QString SimPackage = QStringLiteral("zentaro-boxsim");

// The Depends field as package name -> version constraint ("" for none).
QHash<QString, QString> ParseDepends(const QString& field)
{
    // Group 1 is the name, group 2 the text inside the parentheses: "libc6 (>= 2.38), libssl3"
    // gives "libc6" -> ">= 2.38" and "libssl3" -> "".
    static const QRegularExpression entry(QStringLiteral("^\\s*([a-z0-9][a-z0-9+.-]*)\\s*(?:\\((.*)\\))?\\s*$"));
    QHash<QString, QString> depends;
    for (const QString& item : field.split(u',', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(item);
        // An entry of another form, such as the alternatives "a | b", stays whole as a key with an
        // empty constraint. It is therefore not found under either single name.
        depends.insert(match.hasMatch() ? match.captured(1) : item.trimmed(), match.captured(2).trimmed());
    }
    return depends;
}

// Regular files of `dpkg-deb -c` output, without the leading "./", and
// which of them are executable.
struct Contents {
    QSet<QString> files;
    QSet<QString> executables;
};

Contents ParseContents(const QString& listing)
{
    Contents contents;
    for (const QString& line : listing.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // A line has mode, owner, size, date, time and path, hence at least six columns. The
        // mode's first letter is "-" for a regular file, so directories ("d") and symbolic links
        // ("l") are passed over.
        if (columns.size() < 6 || !columns[0].startsWith(u'-'))
            continue;
        const QString path = columns.last().mid(columns.last().startsWith(QLatin1String("./")) ? 2 : 0);
        contents.files.insert(path);
        // Characters 1 to 3 of the mode are the owner's bits: "-rwxr-xr-x" counts as executable,
        // "-rw-r--r--" does not.
        if (columns[0].mid(1, 3) == QLatin1String("rwx"))
            contents.executables.insert(path);
    }
    return contents;
}

// What each package must hold: the install split by program (a manual page
// goes with its program, compressed), and each package's documentation.
QSet<QString> ExpectedPackageFiles(const QString& package, const QString& metainfo)
{
    QSet<QString> files;
    for (const QString& file : ExpectedFiles(metainfo)) {
        // The test has to be for the longer name, because "zentaro" is also part of
        // "zentaro-boxsim". A file without the simulator's name in its path is expected in the
        // zentaro package.
        const bool sim = file.contains(SimPackage);
        if (sim != (package == SimPackage))
            continue;
        // ExpectedFiles gives paths relative to the prefix, the package listing has them below
        // usr/. A page "share/man/man1/zentaro-boxsim.1" becomes
        // "usr/share/man/man1/zentaro-boxsim.1.gz".
        files.insert(QStringLiteral("usr/") + file + (file.startsWith(QLatin1String("share/man/")) ? ".gz" : ""));
    }
    const QString doc = QStringLiteral("usr/share/doc/%1/").arg(package);
    files << doc + QStringLiteral("copyright") << doc + QStringLiteral("changelog.gz");
    if (package == UserPackage) {
        // debhelper compresses documents larger than 4 kB.
        const bool compressed = QFileInfo(SourceDir() + QStringLiteral("/README.md")).size() > 4096;
        // The limit is exclusive: a README of 4096 bytes is expected as it is, one of 4097 bytes
        // with ".gz". The size is read from the source tree, so the expectation follows when the
        // text grows.
        files << doc + QStringLiteral("README.md") + (compressed ? ".gz" : "");
    }
    // An overrides file is expected only if debian/ has one for this package. It is installed
    // under the bare package name, without the ".lintian-overrides" ending.
    if (QFileInfo::exists(SourceDir() + QStringLiteral("/debian/%1.lintian-overrides").arg(package)))
        files << QStringLiteral("usr/share/lintian/overrides/") + package;
    return files;
}

// Reads one control field with dpkg-deb -f, which prints just the value when a single field is
// asked for. The exit status isn't looked at: an unreadable file and an absent field both come
// back empty, and GivenPackages relies on that to recognise a path that is no package.
QString Field(const QString& deb, const QString& name)
{
    return RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, name}).out.trimmed();
}

// The packages under test: the two .deb files and the .changes beside them.
struct Packages {
    QHash<QString, QString> debs; // package name -> path
    QString changes;              // empty when there is none
    // Lets SetUp go on with given packages even when this build tree has no zentaro-cli.
    bool fromScriptsPackage = false;
    QString error;                // why there are none
};

// Identifies the given .deb files by their Package field.
Packages GivenPackages(const QString& paths)
{
    Packages packages;
    packages.fromScriptsPackage = true;
    for (const QString& path : paths.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QString name = Field(path, QStringLiteral("Package"));
        if (name.isEmpty()) {
            // Errors add up instead of ending the loop, so one run names all the bad paths. Any
            // text here makes SetUp fail, even if other paths were good.
            packages.error += QStringLiteral("ZT_DEBS: %1 is no package\n").arg(path);
            continue;
        }
        // The key comes from the control data, not from the file name, so the order of the paths
        // doesn't matter. If two paths hold the same package, the later one replaces the earlier.
        packages.debs.insert(name, QFileInfo(path).absoluteFilePath());
        // The name starts with "zentaro" for both packages, the simulator's included; version
        // 1.2.0 on amd64 would give zentaro_1.2.0_amd64.changes. It is looked for in the directory
        // of the .deb itself.
        const QString changes = QFileInfo(path).absolutePath()
            + QStringLiteral("/zentaro_%1_%2.changes").arg(Field(path, QStringLiteral("Version")),
                                                           Field(path, QStringLiteral("Architecture")));
        if (QFileInfo::exists(changes))
            packages.changes = changes;
    }
    return packages;
}

// Makes the packages in dir from this tree's install and the source tree's
// debian/ folder.
Packages MakePackages(const QString& dir)
{
    Packages packages;
    const QString src = dir + QStringLiteral("/src");
    const QString out = dir + QStringLiteral("/out");
    QDir().mkpath(src);
    QDir().mkpath(out);
    // Records the failed tool's description and hands back the result so far. The callers return
    // at once, as each step builds on the files the previous one left.
    const auto fail = [&](const ToolRun& run) {
        packages.error = run.describe();
        return packages;
    };
    // The debhelper steps write into debian/, so they work on a copy and leave the source tree
    // alone.
    for (const QString& item : {QStringLiteral("debian"), QStringLiteral("README.md")}) {
        const ToolRun copy = RunTool(QStringLiteral("cp"), {QStringLiteral("-a"), SourceDir() + u'/' + item, src});
        if (!copy.ok())
            return fail(copy);
    }
    // Whatever an earlier package build left in the source's debian/ goes.
    const ToolRun clean = RunToolIn(src, QStringLiteral("dh_clean"), {});
    if (!clean.ok())
        return fail(clean);
    // This has to follow dh_clean, which removes debian/tmp. DESTDIR puts the files there while
    // the prefix stays /usr, so the tree has the layout it will have when installed.
    const ToolRun install = RunTool(QStringLiteral(ZT_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), BuildDir(), QStringLiteral("--prefix"),
                                     QStringLiteral("/usr")},
                                    {QStringLiteral("DESTDIR=") + src + QStringLiteral("/debian/tmp")});
    if (!install.ok())
        return fail(install);
    // The order matters. dh_install shares out debian/tmp, and dh_missing stops the run if a file
    // there is claimed by no package. dh_shlibdeps must come before dh_gencontrol, which writes
    // the library dependencies it found into the control file. dh_md5sums must see the files after
    // dh_compress has changed them, and dh_builddeb packs the finished trees.
    const QList<QStringList> steps = {
        {QStringLiteral("dh_install")},
        {QStringLiteral("dh_missing"), QStringLiteral("--fail-missing")},
        {QStringLiteral("dh_installdocs")},
        {QStringLiteral("dh_installchangelogs")},
        {QStringLiteral("dh_installman")},
        {QStringLiteral("dh_lintian")},
        {QStringLiteral("dh_icons")},
        {QStringLiteral("dh_compress")},
        {QStringLiteral("dh_fixperms")},
        {QStringLiteral("dh_shlibdeps")},
        {QStringLiteral("dh_installdeb")},
        {QStringLiteral("dh_gencontrol")},
        {QStringLiteral("dh_md5sums")},
        {QStringLiteral("dh_builddeb"), QStringLiteral("--destdir=") + out, QStringLiteral("--"),
         QStringLiteral("-Znone")},
    };
    for (const QStringList& step : steps) {
        // The first string of a step is the program, the rest its arguments. DEB_BUILD_OPTIONS is
        // emptied so that a value in the caller's environment can't change what the steps do.
        const ToolRun run = RunToolIn(src, step.front(), step.mid(1), {QStringLiteral("DEB_BUILD_OPTIONS=")}, 120000);
        if (!run.ok())
            return fail(run);
    }
    // Whatever .deb came out is entered under its own Package field. A missing or an additional
    // package thus shows up in SetUp's comparison of the names.
    for (const QString& deb : QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files))
        packages.debs.insert(Field(out + u'/' + deb, QStringLiteral("Package")), out + u'/' + deb);
    return packages;
}

// A value of nothing but white space counts as unset. Both fixtures ask here, so they agree on
// which kind of packages is under test.
bool PackagesGiven()
{
    return !qgetenv("ZT_DEBS").trimmed().isEmpty();
}

// Holds the packages in static members, shared by the cases and by the derived fixture. Packages
// made here live in dir_, and their paths are good only until TearDownTestSuite removes it.
// BuiltDebPackages is a suite of its own that may run after that; it goes on only with given
// packages, which lie outside dir_.
class DebPackages : public ::testing::Test {
protected:
    static void TearDownTestSuite() { dir_.reset(); }

    // The packages are made once per test program, on first use.
    void SetUp() override
    {
        if (!made_) {
            // Set before the work starts, so a failed attempt isn't repeated: later cases report
            // the stored error at once.
            made_ = true;
            if (PackagesGiven()) {
                packages_ = GivenPackages(QString::fromLocal8Bit(qgetenv("ZT_DEBS")));
            } else if (!CliBuilt()) {
                packages_.error = QStringLiteral("the zentaro package holds zentaro-cli, which this tree does not build");
            } else {
                dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zt-deb-XXXXXX"));
                packages_ = MakePackages(dir_->path());
            }
        }
        // A tree without zentaro-cli can't make the packages, which is a reason to skip, not a
        // failure. Given packages are checked all the same.
        if (!CliBuilt() && !packages_.fromScriptsPackage)
            GTEST_SKIP() << packages_.error.toStdString();
        ASSERT_TRUE(packages_.error.isEmpty()) << packages_.error.toStdString();
        // Exactly these two names must be there. After this check deb() has a path for both, which
        // the cases take for granted.
        ASSERT_EQ(Listed(QSet<QString>(packages_.debs.keyBegin(), packages_.debs.keyEnd())),
                  Listed({UserPackage, SimPackage}));
    }

    // Gives an empty string for a name that isn't among the packages.
    static QString deb(const QString& package) { return packages_.debs.value(package); }

    static inline bool made_ = false;
    static inline std::unique_ptr<QTemporaryDir> dir_;
    static inline Packages packages_;
};

// lintian judges only the packages scripts/package builds; the ones made
// here hold this tree's test build (sanitizers, no hardening flags).
class BuiltDebPackages : public DebPackages {
protected:
    void SetUp() override
    {
        // The skip returns from here before the base SetUp is called, so no packages are made just
        // for this suite.
        if (!PackagesGiven())
            GTEST_SKIP() << "lintian checks the packages scripts/package builds: "
                            "ZT_DEBS=\"$(scripts/package)\" ctest -L package";
        DebPackages::SetUp();
    }
};

// Works in two passes. The first lists both packages and finds the metainfo file's path, which
// ExpectedPackageFiles needs for either package; the second compares the listings with the
// expected files.
TEST_F(DebPackages, EachHoldsItsPartOfTheInstallAndItsDocumentation)
{
    const QString arch = RunTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed();
    QString metainfo;
    QHash<QString, Contents> contents;
    for (const QString& package : {UserPackage, SimPackage}) {
        // Native packages: the version is the project's, without a revision.
        EXPECT_EQ(QFileInfo(deb(package)).fileName(),
                  QStringLiteral("%1_%2_%3.deb").arg(package, QStringLiteral(ZT_PROJECT_VERSION), arch));
        const ToolRun listing = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb(package)});
        ASSERT_TRUE(listing.ok()) << listing.describe().toStdString();
        contents.insert(package, ParseContents(listing.out));
        QSet<QString> underPrefix;
        for (const QString& file : contents[package].files) {
            // Cuts off "usr/" (four characters), since the metainfo path is used relative to the
            // prefix: "usr/bin/zentaro" becomes "bin/zentaro".
            if (file.startsWith(QLatin1String("usr/")))
                underPrefix.insert(file.mid(4));
        }
        if (metainfo.isEmpty())
            metainfo = MetainfoFileAmong(underPrefix);
    }
    ASSERT_FALSE(metainfo.isEmpty()) << Listed(contents[UserPackage].files).toStdString();
    for (const QString& package : {UserPackage, SimPackage}) {
        SCOPED_TRACE(package.toStdString());
        const QSet<QString> expected = ExpectedPackageFiles(package, metainfo);
        const Contents& have = contents[package];
        // The two differences are checked separately, so that a failure says which files are
        // missing and which are surplus.
        EXPECT_EQ(Listed(expected - have.files), QStringLiteral("(none)")) << "missing from the package";
        EXPECT_EQ(Listed(have.files - expected), QStringLiteral("(none)")) << "in the package but not expected";
        for (const QString& file : have.files) {
            // Works both ways: a program without the executable bits fails, and so does a data
            // file that has them.
            EXPECT_EQ(have.executables.contains(file), file.startsWith(QLatin1String("usr/bin/")))
                << file.toStdString() << " has the wrong mode";
        }
    }
}

// Checks the fields common to both packages in a loop, then the dependencies that differ between
// the window and the simulator.
TEST_F(DebPackages, ControlFieldsAndRelations)
{
    static const QRegularExpression maintainer(QStringLiteral("^[^<>@]+ <[^<>@\\s]+@[a-z0-9.-]+\\.[a-z]+>$"));
    // Nothing here uses QML or Wayland; their stacks are not to be pulled in.
    static const QRegularExpression qmlOrWayland(QStringLiteral("qml|quick|declarative|wayland"));
    for (const QString& package : {UserPackage, SimPackage}) {
        SCOPED_TRACE(package.toStdString());
        const QString d = deb(package);
        EXPECT_EQ(Field(d, QStringLiteral("Version")), QStringLiteral(ZT_PROJECT_VERSION));
        EXPECT_EQ(Field(d, QStringLiteral("Section")), QStringLiteral("electronics"));
        EXPECT_EQ(Field(d, QStringLiteral("Priority")), QStringLiteral("optional"));
        const QString who = Field(d, QStringLiteral("Maintainer"));
        EXPECT_TRUE(maintainer.match(who).hasMatch() && !who.contains(QLatin1String("example"))
                    && !who.contains(QLatin1String("noreply")))
            << who.toStdString();
        for (const QString& relation : {QStringLiteral("Depends"), QStringLiteral("Recommends"),
                                        QStringLiteral("Suggests")}) {
            const QString value = Field(d, relation);
            EXPECT_FALSE(value.contains(qmlOrWayland)) << relation.toStdString() << ": " << value.toStdString();
        }
        // Neither needs the other.
        const QString other = package == UserPackage ? SimPackage : UserPackage;
        // The lookup is for the whole name, so "zentaro" isn't found in an entry "zentaro-boxsim".
        // Suggests is left out here because zentaro does suggest the simulator, as checked at the
        // end.
        EXPECT_FALSE(ParseDepends(Field(d, QStringLiteral("Depends"))).contains(other));
        EXPECT_FALSE(ParseDepends(Field(d, QStringLiteral("Recommends"))).contains(other));
    }

    // dpkg-shlibdeps names the libraries' packages with the lowest version
    // that has the symbols the programs use; a written list would not.
    const QHash<QString, QString> depends = ParseDepends(Field(deb(UserPackage), QStringLiteral("Depends")));
    for (const char* library : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
                                "libqt6serialport6", "libssl3"}) {
        const QString key = QString::fromLatin1(library);
        // Fatal, because looking up an absent key would give an empty constraint and a misleading
        // second failure.
        ASSERT_TRUE(depends.contains(key)) << library << " missing from Depends";
        EXPECT_TRUE(depends.value(key).startsWith(QLatin1String(">= "))) << library << " (" << depends.value(key).toStdString() << ")";
    }
    // The simulator has no window.
    const QHash<QString, QString> simDepends = ParseDepends(Field(deb(SimPackage), QStringLiteral("Depends")));
    EXPECT_TRUE(simDepends.contains(QStringLiteral("libc6")));
    EXPECT_FALSE(simDepends.contains(QStringLiteral("libqt6widgets6")));
    EXPECT_FALSE(simDepends.contains(QStringLiteral("libqt6gui6")));

    // Compared as whole fields: adding a further recommended or suggested package to
    // debian/control means changing these lines too.
    EXPECT_EQ(Field(deb(UserPackage), QStringLiteral("Recommends")), QStringLiteral("qt6-translations-l10n"));
    EXPECT_EQ(Field(deb(UserPackage), QStringLiteral("Suggests")), SimPackage);
}

// Unpacks both packages into one temporary root, as if both were installed together, and runs the
// validators on that tree. The root is removed when the case ends.
TEST_F(DebPackages, InstalledFilesPassTheirValidators)
{
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/zt-deb-root-XXXXXX"));
    ASSERT_TRUE(root.isValid());
    for (const QString& package : {UserPackage, SimPackage}) {
        const ToolRun unpack = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb(package), root.path()});
        ASSERT_TRUE(unpack.ok()) << unpack.describe().toStdString();
    }
    const QString usr = root.path() + QStringLiteral("/usr");

    const ToolRun desktop =
        RunTool(QStringLiteral("desktop-file-validate"), {usr + QStringLiteral("/share/applications/zentaro.desktop")});
    // desktop-file-validate can exit with success and still print warnings or hints, so its output
    // has to be empty as well.
    EXPECT_TRUE(desktop.ok() && desktop.out.isEmpty() && desktop.err.isEmpty()) << desktop.describe().toStdString();

    const QString metainfo = MetainfoFileAmong(FilesUnder(usr));
    ASSERT_FALSE(metainfo.isEmpty());
    const ToolRun appstream = RunTool(QStringLiteral("appstreamcli"),
                                      {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                       QStringLiteral("--pedantic"), usr + u'/' + metainfo});
    // Finds a line that starts with a severity letter, such as "W: " or "I: ". With
    // MultilineOption "^" matches at each line, not only at the start of the output. A successful
    // exit alone would let the milder remarks through.
    static const QRegularExpression remark(QStringLiteral("^\\s*[EWIP]: "), QRegularExpression::MultilineOption);
    EXPECT_TRUE(appstream.ok() && !appstream.out.contains(remark)) << appstream.describe().toStdString();
    const ToolRun tree =
        RunTool(QStringLiteral("appstreamcli"), {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), usr});
    EXPECT_TRUE(tree.ok()) << tree.describe().toStdString();

    // The documentation: this version's changelog entry and the licence.
    for (const QString& package : {UserPackage, SimPackage}) {
        SCOPED_TRACE(package.toStdString());
        const QString doc = usr + QStringLiteral("/share/doc/") + package;
        const ToolRun changelog = RunTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), doc + QStringLiteral("/changelog.gz")});
        // A changelog entry starts with the source package's name, so it reads "zentaro (" for the
        // simulator too. If gzip fails, the output is empty and this check fails with it.
        EXPECT_TRUE(changelog.out.startsWith(QStringLiteral("zentaro (%1) ").arg(QStringLiteral(ZT_PROJECT_VERSION))))
            << changelog.describe().toStdString();
        QFile copyright(doc + QStringLiteral("/copyright"));
        ASSERT_TRUE(copyright.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(copyright.readAll());
        EXPECT_TRUE(text.startsWith(QLatin1String("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")));
        // The line breaks on both sides make these match whole lines: "License: GPL-3+ with
        // exception" would not do.
        EXPECT_TRUE(text.contains(QLatin1String("\nFiles: *\n")) && text.contains(QLatin1String("\nLicense: GPL-3+\n")));
    }
}

// The informational and pedantic tags lintian reports: "tag" per line of
// its -EvIL +pedantic output ("I: package: tag details").
QSet<QString> RemainingTags(const QString& output)
{
    // The part up to the second colon may be more than a name: "P: zentaro source: some-tag
    // details" also yields "some-tag". Errors and warnings don't match; the test case looks for
    // them itself.
    static const QRegularExpression line(QStringLiteral("^[IP]: [^:]+: ([a-z0-9][a-z0-9+.-]*)"),
                                         QRegularExpression::MultilineOption);
    // A set, so a tag reported for several files counts once, which is how README lists it.
    QSet<QString> tags;
    for (const QRegularExpressionMatch& match : line.globalMatch(output))
        tags.insert(match.captured(1));
    return tags;
}

// The tags README lists as kept: "- `tag`" lines in its section on them.
QSet<QString> TagsKeptByReadme()
{
    QFile readme(SourceDir() + QStringLiteral("/README.md"));
    // An unreadable README gives the empty set, which the comparison accepts only if lintian
    // reports no such tags.
    if (!readme.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    static const QRegularExpression item(QStringLiteral("^- `([a-z0-9][a-z0-9+.-]*)`"));
    QSet<QString> tags;
    bool inSection = false;
    for (const QString& line : QString::fromUtf8(readme.readAll()).split(u'\n')) {
        // A line starting with "#", whatever the heading's level, decides anew: the section begins
        // at the heading with this phrase and ends at the next heading. Renaming that heading in
        // README means changing the phrase here.
        if (line.startsWith(u'#'))
            inSection = line.contains(QLatin1String("lintian tags that remain"), Qt::CaseInsensitive);
        const QRegularExpressionMatch match = item.match(line);
        if (inSection && match.hasMatch())
            tags.insert(match.captured(1));
    }
    return tags;
}

TEST_F(BuiltDebPackages, LintianFindsNoErrorOrWarningAndReadmeNamesWhatRemains)
{
    // The letters are bundled options, and the last one, L, takes the next argument as its value.
    // "+pedantic" must therefore stay directly after "-EvIL".
    QStringList targets{QStringLiteral("--fail-on"), QStringLiteral("error,warning"), QStringLiteral("-EvIL"),
                        QStringLiteral("+pedantic")};
    // The .changes file names the packages it belongs to, so lintian checks them through it.
    // Without one the two .deb files are passed directly.
    if (!packages_.changes.isEmpty())
        targets << packages_.changes;
    else
        targets << deb(UserPackage) << deb(SimPackage);
    const ToolRun lintian = RunTool(QStringLiteral("lintian"), targets, {}, 280000);
    EXPECT_TRUE(lintian.ok()) << lintian.describe().toStdString();
    static const QRegularExpression errorOrWarning(QStringLiteral("^[EW]: "), QRegularExpression::MultilineOption);
    EXPECT_FALSE(lintian.out.contains(errorOrWarning)) << lintian.describe().toStdString();
    // Equality holds README to both directions: a newly reported tag must be listed there, and a
    // tag lintian no longer reports must be taken out.
    EXPECT_EQ(Listed(RemainingTags(lintian.out)), Listed(TagsKeptByReadme()))
        << "the tags README lists as kept and the ones lintian reports differ\n"
        << lintian.out.toStdString();
}

} // namespace
} // namespace zt::test
