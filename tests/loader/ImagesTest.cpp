#include "common/BoxConstants.h"
#include "loader/ImageTable.h"
#include "loader/LoaderImages.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <functional>

using namespace zt;

namespace {

int CountMarkers(const std::uint8_t* data, std::size_t size)
{
    const QByteArray hay = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    int count = 0;
    for (qsizetype at = hay.indexOf(DcaMarker); at >= 0; at = hay.indexOf(DcaMarker, at + 1))
        ++count;
    return count;
}

std::uint32_t Field(const std::uint8_t* d, std::size_t at, int width, bool big)
{
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | d[at + static_cast<std::size_t>(big ? i : width - 1 - i)];
    return v;
}

struct ToolRun {
    int exitCode;
    QString errors;
};

ToolRun RunTool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(ZT_MKIMAGES), args);
    EXPECT_TRUE(p.waitForFinished(60000)) << "zentaro-mkimages did not finish";
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

} // namespace

TEST(EmbeddedImages, SizesFormsAndMarkers)
{
    for (const ImageEntry& entry : CarriedImages) {
        SCOPED_TRACE(entry.fileName);
        const EmbeddedImage image = GetEmbeddedImage(entry.image);
        ASSERT_NE(image.data, nullptr);
        ASSERT_EQ(image.size, entry.size);
        const std::uint8_t* d = image.data;
        EXPECT_EQ(CountMarkers(d, image.size), entry.markers);

        const bool elf = std::memcmp(d, "\x7f" "ELF", 4) == 0;
        if (entry.form == ImageForm::Raw) {
            EXPECT_FALSE(elf);
            continue;
        }
        ASSERT_TRUE(elf);
        const bool big = entry.form == ImageForm::ElfPpcBig;
        EXPECT_EQ(d[4], 1) << "ELFCLASS32";
        EXPECT_EQ(d[5], big ? 2 : 1) << "byte order";
        EXPECT_EQ(Field(d, 18, 2, big), big ? 20u : 8u) << "e_machine";
    }
    EXPECT_EQ(GetEmbeddedImage(LoaderImage::A).size, 43040u);
    EXPECT_EQ(GetEmbeddedImage(LoaderImage::F).size, 429972u);
    EXPECT_EQ(GetEmbeddedImage(LoaderImage::SecondStage).size, 86624u);
}

// The stand-ins are well-formed executables with one loadable segment and
// the marker well inside it.
TEST(EmbeddedImages, StandInElfHeaders)
{
    if (!ZT_STANDIN_IMAGES)
        GTEST_SKIP() << "built with the maker's images";
    for (const ImageEntry& entry : CarriedImages) {
        if (entry.form == ImageForm::Raw)
            continue;
        SCOPED_TRACE(entry.fileName);
        const EmbeddedImage image = GetEmbeddedImage(entry.image);
        const std::uint8_t* d = image.data;
        const bool big = entry.form == ImageForm::ElfPpcBig;
        EXPECT_EQ(d[6], 1) << "EI_VERSION";
        EXPECT_EQ(Field(d, 16, 2, big), 2u) << "ET_EXEC";
        EXPECT_EQ(Field(d, 20, 4, big), 1u) << "e_version";
        EXPECT_EQ(Field(d, 28, 4, big), 52u) << "e_phoff";
        EXPECT_EQ(Field(d, 40, 2, big), 52u) << "e_ehsize";
        EXPECT_EQ(Field(d, 42, 2, big), 32u) << "e_phentsize";
        EXPECT_EQ(Field(d, 44, 2, big), 1u) << "e_phnum";
        EXPECT_EQ(Field(d, 48, 2, big), 0u) << "e_shnum";

        const std::uint32_t entryPoint = Field(d, 24, 4, big);
        EXPECT_EQ(Field(d, 52, 4, big), 1u) << "PT_LOAD";
        const std::uint32_t offset = Field(d, 56, 4, big), vaddr = Field(d, 60, 4, big);
        const std::uint32_t filesz = Field(d, 68, 4, big), memsz = Field(d, 72, 4, big);
        const std::uint32_t align = Field(d, 80, 4, big);
        EXPECT_GE(offset, 52u + 32u);
        EXPECT_EQ(offset + filesz, image.size) << "the segment runs to the end of the file";
        EXPECT_GE(memsz, filesz);
        ASSERT_NE(align, 0u);
        EXPECT_EQ(offset % align, vaddr % align);
        EXPECT_GE(entryPoint, vaddr);
        EXPECT_LT(entryPoint, vaddr + memsz);

        if (entry.markers == 1) {
            const QByteArray all(reinterpret_cast<const char*>(d), static_cast<int>(image.size));
            const qsizetype at = all.indexOf(DcaMarker);
            EXPECT_GE(at, static_cast<qsizetype>(offset) + 1024) << "well after the headers";
            EXPECT_LE(at + DcaMarkerLength, static_cast<qsizetype>(offset + filesz));
        }
    }
}

// The generator is deterministic and its output is what the program carries.
TEST(MkImages, GenerateIsDeterministicAndEmbedded)
{
    QTemporaryDir one, two;
    ASSERT_TRUE(one.isValid() && two.isValid());
    ASSERT_EQ(RunTool({"generate", one.path()}).exitCode, 0);
    ASSERT_EQ(RunTool({"generate", two.path()}).exitCode, 0);
    for (const ImageEntry& entry : CarriedImages) {
        const QByteArray a = ReadAll(one.filePath(entry.fileName));
        EXPECT_EQ(a.size(), static_cast<qsizetype>(entry.size)) << entry.fileName;
        EXPECT_EQ(a, ReadAll(two.filePath(entry.fileName))) << entry.fileName;
        if (ZT_STANDIN_IMAGES) {
            const EmbeddedImage image = GetEmbeddedImage(entry.image);
            EXPECT_EQ(a, QByteArray(reinterpret_cast<const char*>(image.data), static_cast<int>(image.size)))
                << entry.fileName;
        }
    }
    const ToolRun check = RunTool({"check", one.path()});
    EXPECT_EQ(check.exitCode, 0) << check.errors.toStdString();
    EXPECT_TRUE(check.errors.isEmpty()) << check.errors.toStdString();
}

// A folder of real images that does not fit is refused, naming the file and
// the problem; import then writes nothing.
TEST(MkImages, CheckRefusesImagesThatDoNotFit)
{
    struct Case {
        const char* what;
        const char* file;
        std::function<void(QByteArray&)> damage; // empty: delete the file
        const char* expected;
    };
    const QByteArray marker(DcaMarker);
    const Case cases[] = {
        {"one byte short", "loader-a.bin", [](QByteArray& d) { d.chop(1); },
         "is 43039 bytes long, expected 43040"},
        {"one byte too long", "loader-g.elf", [](QByteArray& d) { d.append('\0'); },
         "is 301081 bytes long, expected 301080"},
        {"missing", "loader-h.elf", nullptr, "is missing"},
        {"raw image that is ELF", "second-stage.bin", [](QByteArray& d) { d.replace(0, 4, "\x7f" "ELF"); },
         "is an ELF file, expected a raw image"},
        {"not ELF", "loader-c.elf", [](QByteArray& d) { d[1] = 'X'; },
         "is not an ELF file, expected ELF 32-bit big-endian PowerPC"},
        {"64-bit class", "loader-d.elf", [](QByteArray& d) { d[4] = 2; }, "ELF class is 2, expected 1 (32-bit)"},
        {"wrong byte order", "loader-e.elf", [](QByteArray& d) { d[5] = 2; },
         "ELF byte order is big-endian, expected little-endian"},
        {"wrong machine", "loader-c.elf", [](QByteArray& d) { d[19] = 8; }, "ELF machine is 8, expected 20 (PowerPC)"},
        {"MIPS machine field", "loader-f.elf", [](QByteArray& d) { d[18] = 20; },
         "ELF machine is 20, expected 8 (MIPS)"},
        {"marker removed", "loader-f.elf",
         [&](QByteArray& d) { d[static_cast<int>(d.indexOf(marker)) + 5] = 'H'; },
         "times, expected 1"},
        {"marker twice", "loader-d.elf", [&](QByteArray& d) { d.replace(100000, marker.size(), marker); },
         "2 times, expected 1"},
        {"marker in a raw image", "loader-b.bin", [&](QByteArray& d) { d.replace(20000, marker.size(), marker); },
         "1 times, expected 0"},
        {"marker in loader C", "loader-c.elf", [&](QByteArray& d) { d.replace(20000, marker.size(), marker); },
         "1 times, expected 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir src, out;
        ASSERT_TRUE(src.isValid() && out.isValid());
        ASSERT_EQ(RunTool({"generate", src.path()}).exitCode, 0);
        const QString path = src.filePath(c.file);
        if (c.damage) {
            QByteArray data = ReadAll(path);
            c.damage(data);
            WriteAll(path, data);
        } else {
            ASSERT_TRUE(QFile::remove(path));
        }

        const ToolRun check = RunTool({"check", src.path()});
        EXPECT_EQ(check.exitCode, 1);
        EXPECT_TRUE(check.errors.contains(path + QStringLiteral(": "))) << check.errors.toStdString();
        EXPECT_TRUE(check.errors.contains(QString::fromUtf8(c.expected))) << check.errors.toStdString();
        EXPECT_TRUE(check.errors.contains(QStringLiteral("ZENTARO_LOADER_IMAGES"))) << check.errors.toStdString();
        // only the damaged file is named
        for (const ImageEntry& entry : CarriedImages) {
            if (std::strcmp(entry.fileName, c.file) != 0) {
                EXPECT_FALSE(check.errors.contains(src.filePath(entry.fileName))) << entry.fileName;
            }
        }

        const QString target = out.filePath(QStringLiteral("images"));
        EXPECT_EQ(RunTool({"import", src.path(), target}).exitCode, 1);
        EXPECT_FALSE(QDir(target).exists()) << "import wrote images that do not fit";
    }
}

TEST(MkImages, ImportCopiesImagesThatFit)
{
    QTemporaryDir src, out;
    ASSERT_TRUE(src.isValid() && out.isValid());
    ASSERT_EQ(RunTool({"generate", src.path()}).exitCode, 0);
    // a different but fitting image: other filler bytes, same form
    QByteArray b = ReadAll(src.filePath("loader-b.bin"));
    b.fill('\x11');
    WriteAll(src.filePath("loader-b.bin"), b);

    const QString target = out.filePath(QStringLiteral("images"));
    const ToolRun run = RunTool({"import", src.path(), target});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    for (const ImageEntry& entry : CarriedImages)
        EXPECT_EQ(ReadAll(QDir(target).filePath(entry.fileName)), ReadAll(src.filePath(entry.fileName)))
            << entry.fileName;
    EXPECT_EQ(RunTool({"frobnicate"}).exitCode, 2);
}
