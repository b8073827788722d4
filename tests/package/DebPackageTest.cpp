// The Debian package CPack makes of this build tree, in a temporary folder
// and uncompressed to keep it quick: its name and control fields, a Depends
// line worked out by dpkg-shlibdeps, and the files of the install under /usr.
#include "InstallLayout.h"
#include "PackageTools.h"
#include "TestSupport.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zt::test {
namespace {

// The Depends field as package name -> version constraint ("" for none).
QHash<QString, QString> ParseDepends(const QString& field)
{
    static const QRegularExpression entry(QStringLiteral("^\\s*([a-z0-9][a-z0-9+.-]*)\\s*(?:\\((.*)\\))?\\s*$"));
    QHash<QString, QString> depends;
    for (const QString& item : field.split(u',', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(item);
        depends.insert(match.hasMatch() ? match.captured(1) : item.trimmed(), match.captured(2).trimmed());
    }
    return depends;
}

// Regular files of `dpkg-deb -c` output, with the leading "./", and which of
// them are executable.
struct Contents {
    QSet<QString> files;
    QSet<QString> executables;
};

Contents ParseContents(const QString& listing)
{
    Contents contents;
    for (const QString& line : listing.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (columns.size() < 6 || !columns[0].startsWith(u'-'))
            continue;
        const QString path = columns.last().mid(columns.last().startsWith(QLatin1String("./")) ? 2 : 0);
        contents.files.insert(path);
        if (columns[0].mid(1, 3) == QLatin1String("rwx"))
            contents.executables.insert(path);
    }
    return contents;
}

TEST(DebPackage, HoldsTheInstallUnderUsrAndDependsFromShlibdeps)
{
    NoteWhenCliMissing();
    QTemporaryDir out(QDir::tempPath() + QStringLiteral("/zt-deb-XXXXXX"));
    ASSERT_TRUE(out.isValid());
    const ToolRun cpack = RunTool(QStringLiteral(ZT_CPACK_COMMAND),
                                  {QStringLiteral("--config"), BuildDir() + QStringLiteral("/CPackConfig.cmake"),
                                   QStringLiteral("-B"), out.path(), QStringLiteral("-D"),
                                   QStringLiteral("CPACK_DEBIAN_COMPRESSION_TYPE=none")},
                                  {}, 120000);
    ASSERT_TRUE(cpack.ok()) << cpack.describe().toStdString();

    const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << debs.join(u' ').toStdString();
    const QString deb = out.path() + u'/' + debs.front();
    const ToolRun arch = RunTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    ASSERT_TRUE(arch.ok()) << arch.describe().toStdString();
    const QRegularExpression name(QStringLiteral("^zentaro_%1-[0-9]+_%2\\.deb$")
                                      .arg(QRegularExpression::escape(QStringLiteral(ZT_PROJECT_VERSION)),
                                           arch.out.trimmed()));
    EXPECT_TRUE(name.match(debs.front()).hasMatch()) << debs.front().toStdString();

    const ToolRun package = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Package")});
    EXPECT_EQ(package.out.trimmed(), QStringLiteral("zentaro")) << package.describe().toStdString();

    // dpkg-shlibdeps names the libraries' packages with the lowest version
    // that has the symbols the programs use; a written list would not.
    const ToolRun depends = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Depends")});
    ASSERT_TRUE(depends.ok()) << depends.describe().toStdString();
    const QHash<QString, QString> wanted = ParseDepends(depends.out);
    for (const char* library : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
                                "libqt6serialport6", "libssl3"}) {
        const QString key = QString::fromLatin1(library);
        ASSERT_TRUE(wanted.contains(key)) << library << " missing from Depends: " << depends.out.toStdString();
        EXPECT_TRUE(wanted.value(key).startsWith(QLatin1String(">= ")))
            << library << " (" << wanted.value(key).toStdString() << ")";
    }

    const ToolRun listing = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
    ASSERT_TRUE(listing.ok()) << listing.describe().toStdString();
    const Contents contents = ParseContents(listing.out);
    QSet<QString> underPrefix;
    for (const QString& file : contents.files) {
        if (file.startsWith(QLatin1String("usr/")))
            underPrefix.insert(file.mid(4));
    }
    const QString metainfo = MetainfoFileAmong(underPrefix);
    ASSERT_FALSE(metainfo.isEmpty()) << Listed(contents.files).toStdString();
    QSet<QString> expected;
    for (const QString& file : ExpectedFiles(metainfo))
        expected.insert(QStringLiteral("usr/") + file);
    EXPECT_EQ(Listed(expected - contents.files), QStringLiteral("(none)")) << "missing from the package";
    EXPECT_EQ(Listed(contents.files - expected), QStringLiteral("(none)")) << "in the package but not expected";
    for (const QString& program : InstalledPrograms())
        EXPECT_TRUE(contents.executables.contains(QStringLiteral("usr/bin/") + program)) << program.toStdString();
}

} // namespace
} // namespace zt::test
