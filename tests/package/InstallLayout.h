// What an installation of this build must hold, relative to its prefix.
#pragma once
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdio>

namespace zt::test {

inline constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// zentaro-cli is built only in trees that have it.
inline bool CliBuilt()
{
    return ZT_HAVE_CLI != 0;
}

// Says, once per test, that the checks leave zentaro-cli out.
inline void NoteWhenCliMissing()
{
    if (!CliBuilt())
        std::printf("note: zentaro-cli is not part of this build; checking zentaro and zentaro-boxsim only\n");
}

inline QStringList InstalledPrograms()
{
    QStringList programs{QStringLiteral("zentaro"), QStringLiteral("zentaro-boxsim")};
    if (CliBuilt())
        programs << QStringLiteral("zentaro-cli");
    return programs;
}

// The programs of the user's package, which its AppStream metadata names;
// zentaro-boxsim has a package of its own.
inline QStringList UserPrograms()
{
    QStringList programs = InstalledPrograms();
    programs.removeAll(QStringLiteral("zentaro-boxsim"));
    return programs;
}

// Every file the install must put under the prefix, and nothing else; the
// metadata's file name carries the component id, which the tests read from
// the tree (metainfoFile, relative to the prefix).
inline QSet<QString> ExpectedFiles(const QString& metainfoFile)
{
    QSet<QString> files{
        QStringLiteral("share/applications/zentaro.desktop"),
        QStringLiteral("share/icons/hicolor/scalable/apps/zentaro.svg"),
        metainfoFile,
    };
    for (const QString& program : InstalledPrograms()) {
        files.insert(QStringLiteral("bin/") + program);
        files.insert(QStringLiteral("share/man/man1/%1.1").arg(program));
    }
    for (int size : IconSizes)
        files.insert(QStringLiteral("share/icons/hicolor/%1x%1/apps/zentaro.png").arg(size));
    return files;
}

// The one metadata file among files (paths relative to the prefix), or
// empty when there is none or more than one.
inline QString MetainfoFileAmong(const QSet<QString>& files)
{
    QString found;
    for (const QString& file : files) {
        if (file.startsWith(QLatin1String("share/metainfo/")) && file.endsWith(QLatin1String(".metainfo.xml"))) {
            if (!found.isEmpty())
                return {};
            found = file;
        }
    }
    return found;
}

} // namespace zt::test
