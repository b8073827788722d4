// A loader folder for tests: made-up images of the right lengths and forms
// (other bytes than the build's stand-ins) and made-up constants, written
// by the test itself.  Link zt_imageforms.
#pragma once
#include "loader/ImageCheck.h"
#include "loader/ImageTable.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

namespace zt::test {

struct MadeUpLoaders {
    QString dir;
    QByteArray key, iv, header; // 16 bytes each

    // The images' seed: none of the build's (BuildStandInSeed).
    static std::uint32_t Seed(int index) { return 0xC0DE0000u + static_cast<std::uint32_t>(index) * 7919u; }

    static QByteArray Image(const ImageEntry& entry)
    {
        const std::vector<std::uint8_t> bytes = MakeStandInImage(entry, Seed(int(&entry - CarriedImages)));
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    }

    // Writes every image and the constants file into `folder` (made).
    static MadeUpLoaders Write(const QString& folder)
    {
        MadeUpLoaders m;
        m.dir = folder;
        EXPECT_TRUE(QDir().mkpath(folder));
        for (const ImageEntry& entry : CarriedImages)
            m.writeFile(entry.fileName, Image(entry));
        for (QByteArray* value : {&m.key, &m.iv, &m.header}) {
            value->resize(16);
            for (char& c : *value)
                c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        }
        m.writeFile("constants", "# made up by the test\n"
                                 "cipher-key = " + m.key.toHex() + "\n"
                                 "cipher-iv = " + m.iv.toHex() + "\n"
                                 "loader-header = " + m.header.toHex() + "\n");
        QFile::setPermissions(folder + QStringLiteral("/constants"), QFile::ReadOwner | QFile::WriteOwner);
        return m;
    }

    void writeFile(const char* name, const QByteArray& bytes) const
    {
        QFile f(dir + u'/' + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name;
        ASSERT_EQ(f.write(bytes), bytes.size()) << name;
    }

    // Every form in which a constant could show in a text: any 8 of its
    // bytes in a row as hex digits, joined or as spaced or colon-separated
    // bytes (compared without regard to case).
    QStringList secretForms() const
    {
        QStringList forms;
        for (const QByteArray* value : {&key, &iv, &header}) {
            for (const char sep : {'\0', ' ', ':'}) {
                for (int at = 0; at + 8 <= value->size(); ++at) {
                    const QByteArray part = value->mid(at, 8);
                    forms << QString::fromLatin1(sep ? part.toHex(sep) : part.toHex());
                }
            }
        }
        return forms;
    }

    // The first form of a constant that `text` holds ("" when none).
    QString leakIn(const QString& text) const
    {
        for (const QString& form : secretForms())
            if (text.contains(form, Qt::CaseInsensitive))
                return form;
        return QString();
    }
};

} // namespace zt::test
