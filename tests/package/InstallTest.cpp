// `cmake --install` of this build tree into a temporary DESTDIR: the files a
// desktop needs, each checked by the tool that desktops and Debian check it
// with, and the cross-references between them.
#include "InstallLayout.h"
#include "PackageTools.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace zt::test {
namespace {

// The facts of the AppStream metadata the tests compare with the tree.
struct Metainfo {
    QString id;
    QString launchable;        // desktop-id
    QSet<QString> binaries;    // <provides><binary>
    QString newestRelease;     // the first <release>'s version
};

Metainfo ReadMetainfo(const QString& path)
{
    Metainfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return info;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("id") && info.id.isEmpty()) {
            info.id = xml.readElementText().trimmed();
        } else if (name == QLatin1String("launchable")
                   && xml.attributes().value(QLatin1String("type")) == QLatin1String("desktop-id")) {
            info.launchable = xml.readElementText().trimmed();
        } else if (name == QLatin1String("binary")) {
            info.binaries.insert(xml.readElementText().trimmed());
        } else if (name == QLatin1String("release") && info.newestRelease.isEmpty()) {
            info.newestRelease = xml.attributes().value(QLatin1String("version")).toString();
        }
    }
    return info;
}

// Keys of the [Desktop Entry] group.
QHash<QString, QString> ReadDesktopEntry(const QString& path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inEntry = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(u'['))
            inEntry = line.trimmed() == QLatin1String("[Desktop Entry]");
        const qsizetype eq = line.indexOf(u'=');
        if (inEntry && eq > 0)
            keys.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return keys;
}

class InstallTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        NoteWhenCliMissing();
        ASSERT_TRUE(dest_.isValid());
        const ToolRun install = RunTool(QStringLiteral(ZT_CMAKE_COMMAND),
                                        {QStringLiteral("--install"), BuildDir(), QStringLiteral("--prefix"),
                                         QStringLiteral("/usr")},
                                        {QStringLiteral("DESTDIR=") + dest_.path()});
        ASSERT_TRUE(install.ok()) << install.describe().toStdString();
        files_ = FilesUnder(prefix());
    }

    QString prefix() const { return dest_.path() + QStringLiteral("/usr"); }
    QString path(const QString& relative) const { return prefix() + u'/' + relative; }

    QTemporaryDir dest_{QDir::tempPath() + QStringLiteral("/zt-install-XXXXXX")};
    QSet<QString> files_;
};

TEST_F(InstallTree, HoldsExactlyTheProgramsAndDesktopFiles)
{
    const QString metainfo = MetainfoFileAmong(files_);
    ASSERT_FALSE(metainfo.isEmpty())
        << "want one share/metainfo/*.metainfo.xml, have: " << Listed(files_).toStdString();
    const QSet<QString> expected = ExpectedFiles(metainfo);
    EXPECT_EQ(Listed(expected - files_), QStringLiteral("(none)")) << "missing from the install";
    EXPECT_EQ(Listed(files_ - expected), QStringLiteral("(none)")) << "installed but not expected";
    for (const QString& program : InstalledPrograms())
        EXPECT_TRUE(QFileInfo(path(QStringLiteral("bin/") + program)).isExecutable()) << program.toStdString();
}

TEST_F(InstallTree, IconIsRenderedAtEverySize)
{
    for (int size : IconSizes) {
        const QString png = path(QStringLiteral("share/icons/hicolor/%1x%1/apps/zentaro.png").arg(size));
        EXPECT_EQ(PngSize(png), QSize(size, size)) << png.toStdString();
    }
    QFile svg(path(QStringLiteral("share/icons/hicolor/scalable/apps/zentaro.svg")));
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    ASSERT_TRUE(xml.readNextStartElement()) << xml.errorString().toStdString();
    EXPECT_EQ(xml.name().toString(), QStringLiteral("svg"));
}

TEST_F(InstallTree, DesktopEntryIsValidAndNamesTheInstalledProgramAndIcon)
{
    const QString entry = path(QStringLiteral("share/applications/zentaro.desktop"));
    const ToolRun validate = RunTool(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_TRUE(validate.ok() && validate.out.isEmpty() && validate.err.isEmpty()) << validate.describe().toStdString();

    const QHash<QString, QString> keys = ReadDesktopEntry(entry);
    const QString program = keys.value(QStringLiteral("Exec")).section(u' ', 0, 0);
    EXPECT_TRUE(files_.contains(QStringLiteral("bin/") + program)) << "Exec names " << program.toStdString();
    const QString icon = keys.value(QStringLiteral("Icon"));
    EXPECT_TRUE(files_.contains(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(icon)))
        << "Icon names " << icon.toStdString();
}

TEST_F(InstallTree, MetadataIsValidAndMatchesTheTree)
{
    const QString metainfo = MetainfoFileAmong(files_);
    ASSERT_FALSE(metainfo.isEmpty());
    const QString appstreamcli = QStringLiteral("appstreamcli");
    const QString noNet = QStringLiteral("--no-net");
    const ToolRun validate =
        RunTool(appstreamcli, {QStringLiteral("validate"), noNet, QStringLiteral("--pedantic"), path(metainfo)});
    // It fails on errors and warnings; hold it to no remarks at all.
    static const QRegularExpression remark(QStringLiteral("^\\s*[EWIP]: "), QRegularExpression::MultilineOption);
    EXPECT_TRUE(validate.ok() && !validate.out.contains(remark)) << validate.describe().toStdString();
    // The tree as a whole: the launchable desktop entry must be found beside it.
    const ToolRun tree = RunTool(appstreamcli, {QStringLiteral("validate-tree"), noNet, prefix()});
    EXPECT_TRUE(tree.ok()) << tree.describe().toStdString();

    const Metainfo info = ReadMetainfo(path(metainfo));
    EXPECT_EQ(QFileInfo(metainfo).fileName(), info.id + QStringLiteral(".metainfo.xml"));
    EXPECT_TRUE(files_.contains(QStringLiteral("share/applications/") + info.launchable))
        << "launchable " << info.launchable.toStdString();
    const QStringList programs = UserPrograms();
    EXPECT_EQ(Listed(info.binaries), Listed(QSet<QString>(programs.begin(), programs.end())));
    EXPECT_EQ(info.newestRelease, QStringLiteral(ZT_PROJECT_VERSION))
        << "the newest <release> in the metadata is not this version";
}

TEST_F(InstallTree, ManPagesParseCleanly)
{
    for (const QString& program : InstalledPrograms()) {
        const QString page = path(QStringLiteral("share/man/man1/%1.1").arg(program));
        EXPECT_EQ(ManPageProblems(page), QString()) << page.toStdString();
    }
    if (!CliBuilt()) {
        // Its page is not installed without it, but is kept clean all the same.
        const QString page = SourceDir() + QStringLiteral("/packaging/man/zentaro-cli.1.in");
        EXPECT_EQ(ManPageProblems(page), QString()) << page.toStdString();
    }
}

// Each installed program's --help against its manual page: every option it
// lists is documented, and every documented option is one it knows.
TEST_F(InstallTree, ManPagesDocumentExactlyTheOptionsOfTheirPrograms)
{
    for (const QString& program : InstalledPrograms()) {
        SCOPED_TRACE(program.toStdString());
        const ToolRun help = RunTool(path(QStringLiteral("bin/") + program), {QStringLiteral("--help")});
        ASSERT_TRUE(help.ok()) << help.describe().toStdString();
        const QSet<QString> listed = LongOptions(help.out) - QSet<QString>{QStringLiteral("--help")};
        const QSet<QString> documented =
            DocumentedOptions(path(QStringLiteral("share/man/man1/%1.1").arg(program)))
            - QSet<QString>{QStringLiteral("--help")};
        ASSERT_FALSE(listed.isEmpty()) << help.describe().toStdString();
        EXPECT_EQ(Listed(listed - documented), QStringLiteral("(none)")) << "listed by --help, not in the page";
        EXPECT_EQ(Listed(documented - listed), QStringLiteral("(none)")) << "in the page, not listed by --help";
    }
}

} // namespace
} // namespace zt::test
