// The loader folder read at start-up: where it is looked for, its
// constants file, the checks of its images and what the run says of them.
#include "MadeUpLoaders.h"
#include "Version.h"
#include "common/BoxConstants.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "loader/LoaderDecrypt.h"
#include "loader/LoaderSet.h"
#include "LoaderSecrets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace zt;
using namespace zt::test;

namespace {

// The explicit length keeps zero bytes in the image from ending the copy early. The result owns
// its bytes, so it can be compared or changed without touching the embedded data.
QByteArray Bytes(const EmbeddedImage& image)
{
    return QByteArray(reinterpret_cast<const char*>(image.data), qsizetype(image.size));
}

// The size is taken on trust, so the caller must name no more bytes than the buffer holds. The
// constants are always compared with 16.
QByteArray Bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

std::shared_ptr<const LoaderSet> ReadFolder(const QString& dir)
{
    return LoaderSet::Read(LoaderFolders::Only(dir));
}

// 32 digits for 16 bytes, in lower case because toHex() gives lower case and the comparison is
// exact.
const char GoodKey[] = "00112233445566778899aabbccddeeff";

} // namespace

// ---------------------------------------------------------------------------
// The constants file

TEST(LoaderConstantsFile, ReadsTheThreeValuesInAnyOrderWithCommentsAndGrouping)
{
    // Each line varies the form: a comment ended by CR LF, an empty line, leading spaces with
    // colons between bytes, single spaces between bytes, and tabs around the equals sign with
    // upper-case digits. The order is header, IV, key, while the messages for bad files name the
    // key first.
    const QByteArray text = "# the maker's values\r\n"
                            "\n"
                            "  loader-header=5A:54:4C:44:52:30:31:00:00:00:00:10:C3:3C:A5:5A\r\n"
                            "cipher-iv = a6 9e 9e bf 55 fe ad 54 b9 90 ef 79 63 17 41 62\n"
                            "cipher-key\t=\t00112233445566778899AABBCCDDEEFF"; // no final line break
    LoaderConstants c;
    QString problem;
    // An assertion, because the comparisons below would read unset arrays if the parse had failed.
    ASSERT_TRUE(ParseLoaderConstants(text.constData(), std::size_t(text.size()), &c, &problem)) << problem.toStdString();
    EXPECT_EQ(Bytes(c.cipherKey, 16).toHex(), QByteArray(GoodKey));
    EXPECT_EQ(Bytes(c.cipherIv, 16).toHex(), QByteArray("a69e9ebf55fead54b990ef7963174162"));
    EXPECT_EQ(Bytes(c.header, 16).toHex(), QByteArray("5a544c445230310000000010c33ca55a"));
}

TEST(LoaderConstantsFile, RefusesWhatDoesNotFitWithoutQuotingTheFile)
{
    // This line and the two after it each end in a line break, so the cases can join them in any
    // order and each counts as one line in the reported line number.
    const QByteArray iv = "cipher-iv = a69e9ebf55fead54b990ef7963174162\n";
    // The two literals join to one value of 23 + 9 = 32 digits.
    const QByteArray header = "loader-header = 5a544c44523031000000001" "0c33ca55a\n";
    const QByteArray key = QByteArray("cipher-key = ") + GoodKey + "\n";
    const struct {
        const char* name;
        QByteArray text;
        const char* problem;
    } cases[] = {
        {"key missing", iv + header, "cipher-key is missing"},
        {"empty file", "", "cipher-key is missing"},
        {"short value", iv + header + "cipher-key = 00112233445566778899aabbccddee\n",
         "line 3: cipher-key needs 32 hexadecimal digits"},
        {"long value", key + header + "cipher-iv = a69e9ebf55fead54b990ef796317416200\n",
         "line 3: cipher-iv needs 32 hexadecimal digits"},
        {"not hex", key + iv + "loader-header = 5a544c44523031000000001" "0c33ca5zz\n",
         "line 3: loader-header needs 32 hexadecimal digits"},
        {"given twice", key + iv + key + header, "line 3 gives cipher-key a second time"},
        {"unknown name", key + iv + "cipher-kee = a69e9ebf55fead54b990ef7963174162\n" + header,
         "line 3 names none of cipher-key, cipher-iv and loader-header"},
        {"a bare value", key + "a69e9ebf55fead54b990ef7963174162\n" + iv + header,
         "line 2 is not of the form name = value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderConstants out;
        // A recognisable fill, to show whether the parser writes before it has accepted the whole
        // file. In the cases that begin with a good key line, storing values line by line would
        // overwrite it.
        std::memset(out.cipherKey, 0xEE, 16);
        QString problem;
        EXPECT_FALSE(ParseLoaderConstants(c.text.constData(), std::size_t(c.text.size()), &out, &problem));
        EXPECT_EQ(problem, QString::fromLatin1(c.problem));
        EXPECT_EQ(Bytes(out.cipherKey, 16), QByteArray(16, char(0xEE))) << "nothing is taken from a refused file";
        // Besides the whole key, short pieces of the key, the IV and the header are looked for, so
        // a message that quotes a cut-off line is caught too.
        for (const char* value : {GoodKey, "a69e9ebf", "0c33ca5", "00112233"})
            EXPECT_FALSE(problem.contains(QLatin1String(value), Qt::CaseInsensitive)) << problem.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Where the folder is looked for

TEST(LoaderFolderSearch, OptionThenDataHomeThenEachDataDirEveryOneThatExists)
{
    QTemporaryDir root;
    const QString r = root.path();
    for (const char* d : {"opt", "home/.local/share/zentaro/loaders", "xdg/zentaro/loaders", "a/zentaro/loaders",
                          "b/zentaro/loaders", "empty"})
        ASSERT_TRUE(QDir().mkpath(r + u'/' + QLatin1String(d)));
    const QString opt = r + "/opt", home = r + "/home/.local/share/zentaro/loaders", xdg = r + "/xdg/zentaro/loaders",
                  a = r + "/a/zentaro/loaders", b = r + "/b/zentaro/loaders";
    const QString current = QDir::cleanPath(QDir::current().absoluteFilePath("opt"));
    const struct {
        const char* name;
        LoaderSearch search;
        QStringList paths; // read, in this order
        QString toFill;    // named to the user
    } cases[] = {
        {"--loaders first, then every folder there is", {opt, r + "/home", r + "/xdg", r + "/a:" + r + "/b"},
         {opt, xdg, a, b}, opt},
        {"--loaders relative, made absolute", {"opt/../opt", r + "/home", r + "/xdg", ""}, {current, xdg}, current},
        {"--loaders missing is still the first", {r + "/none", r + "/home", r + "/xdg", ""}, {r + "/none", xdg},
         r + "/none"},
        {"--loaders naming a folder read anyway comes once", {xdg + "/", r + "/home", r + "/xdg", r + "/a"}, {xdg, a},
         xdg},
        {"XDG_DATA_HOME, then the data dirs", {"", r + "/home", r + "/xdg", r + "/a"}, {xdg, a}, xdg},
        {"HOME when XDG_DATA_HOME is unset", {"", r + "/home", "", r + "/a"}, {home, a}, home},
        {"a relative XDG_DATA_HOME is ignored", {"", r + "/home", "xdg", r + "/b"}, {home, b}, home},
        {"an empty per-user folder does not hide the data dirs", {"", r + "/empty", r + "/home/.local/share", r + "/b"},
         {home, b}, home},
        {"the data dirs in order", {"", r + "/empty", "", r + "/none:" + r + "/b:" + r + "/a"}, {b, a}, b},
        {"a relative data dir is ignored", {"", r + "/empty", "", "a:" + r + "/a"}, {a}, a},
        {"nothing there: the per-user folder is the one to fill",
         {"", r + "/empty", r + "/empty", r + "/none"}, {}, r + "/empty/zentaro/loaders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoaderFolders f = FindLoaderFolders(c.search);
        EXPECT_EQ(f.paths, c.paths);
        EXPECT_EQ(f.toFill, c.toFill);
        EXPECT_EQ(f.named, !c.search.option.isEmpty());
    }
    // Unset XDG_DATA_DIRS: /usr/local/share, then /usr/share.
    const LoaderFolders f = FindLoaderFolders({"", r + "/empty", "", ""});
    QStringList system;
    for (const char* d : {"/usr/local/share/zentaro/loaders", "/usr/share/zentaro/loaders"})
        if (QFileInfo(QLatin1String(d)).isDir())
            system.append(QLatin1String(d));
    EXPECT_EQ(f.paths, system);
}

// ---------------------------------------------------------------------------
// The folder's images and constants

TEST(LoaderFolderRead, TheFoldersImagesAndConstantsReplaceTheBuilds)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    const auto set = ReadFolder(made.dir);
    EXPECT_TRUE(set->problems().isEmpty()) << set->problems().join('\n').toStdString();
    for (const ImageEntry& entry : CarriedImages) {
        SCOPED_TRACE(entry.fileName);
        EXPECT_TRUE(set->imageFromFolder(entry.image));
        EXPECT_EQ(Bytes(set->image(entry.image)), MadeUpLoaders::Image(entry));
        EXPECT_NE(Bytes(set->image(entry.image)), Bytes(GetEmbeddedImage(entry.image)));
    }
    EXPECT_TRUE(set->constantsFromFolder());
    EXPECT_EQ(Bytes(set->constants().cipherKey, 16), made.key);
    EXPECT_EQ(Bytes(set->constants().cipherIv, 16), made.iv);
    EXPECT_EQ(Bytes(set->constants().header, 16), made.header);
    EXPECT_EQ(set->constantsSource(), made.dir);
    for (const LoaderUse& use : LoaderUses()) {
        EXPECT_EQ(set->loaderSource(use.model), made.dir) << use.model.toStdString();
        EXPECT_FALSE(set->standIn(use.model)) << use.model.toStdString();
    }
    EXPECT_EQ(set->loaderSource(QStringLiteral("QX160")), QString()) << "a model without a loader";
    EXPECT_FALSE(set->standIn(QStringLiteral("QX160")));
    EXPECT_EQ(set->noticeLines(),
              QStringList({"Loader folder: " + made.dir, "Every model's loader is loaded from " + made.dir + "."}));
}

TEST(LoaderFolderRead, GetLoaderPreparesTheFoldersLoaderWithItsConstants)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    const auto set = ReadFolder(made.dir);
    auto info = std::make_unique<TBoxInfo>();
    QString open, save;
    // QX310: the folder's header in clear, the folder's image behind it
    // under the folder's key and IV, its configuration block in place.
    GetLoader(*set, *info, QStringLiteral("QX310"), QStringLiteral("192.168.0.20"), false, open, save);
    // Indexing by the enum value relies on CarriedImages being in the order of LoaderImage; a
    // reordered table would pick another image here.
    const ImageEntry& e = CarriedImages[int(LoaderImage::E)];
    // The 16 bytes are the clear header. Encryption adds no padding, so the rest is as long as the
    // image. The reads below depend on this size, hence the assertion.
    ASSERT_EQ(info->QX_LOADERSIZE, int(16 + e.size));
    EXPECT_EQ(Bytes(info->QX_LOADER, 16), made.header);
    QByteArray clear(qsizetype(e.size), '\0');
    // Undoes the encryption to compare plain bytes. The key length is in bits, 16 * 8 = 128, and
    // the input starts behind the header, which is not encrypted. Ciphertext stealing lets the
    // length be other than a multiple of 16.
    ASSERT_EQ(CbcDecryptCs2(reinterpret_cast<const std::uint8_t*>(made.key.constData()), 128,
                            reinterpret_cast<const std::uint8_t*>(made.iv.constData()), info->QX_LOADER + 16,
                            reinterpret_cast<std::uint8_t*>(clear.data()), e.size),
              0);
    const QByteArray image = MadeUpLoaders::Image(e);
    // The marker is looked up in the image as written to the folder, since GetLoader puts the
    // configuration block over it in the prepared copy.
    const qsizetype marker = image.indexOf(DcaMarker);
    // indexOf gives -1 when the marker is absent, and the slices below would then compare the
    // wrong ranges.
    ASSERT_GE(marker, 0);
    // Only the DcaLength bytes from the marker on may differ. This line and the next check that
    // everything before and after that block is unchanged.
    EXPECT_EQ(clear.left(marker), image.left(marker));
    EXPECT_EQ(clear.mid(marker + DcaLength), image.mid(marker + DcaLength));
    EXPECT_EQ(clear.mid(marker, 5), QByteArray::fromHex("2301022004")) << "the configuration block";
    // The checksum covers the header and the encrypted image as they stand in the buffer, not the
    // clear image, so it has to be taken after encryption. The cast below compares the bits
    // whatever the signedness of the field.
    const std::uint32_t crc = CalcCrc32Pieces(0xFFFFFFFFu, info->QX_LOADER, std::size_t(info->QX_LOADERSIZE));
    EXPECT_EQ(std::uint32_t(info->QX_LOADERCRC), crc);

    // QX110: the folder's raw image as it is.
    GetLoader(*set, *info, QStringLiteral("QX110"), QString(), false, open, save);
    EXPECT_EQ(Bytes(info->QX_LOADER, std::size_t(info->QX_LOADERSIZE)),
              MadeUpLoaders::Image(CarriedImages[int(LoaderImage::A)]));
}

TEST(LoaderFolderRead, AFileThatDoesNotFitIsRefusedAndItsModelsKeepTheBuilds)
{
    const QByteArray goodA = MadeUpLoaders::Image(CarriedImages[int(LoaderImage::A)]);
    const QByteArray goodD = MadeUpLoaders::Image(CarriedImages[int(LoaderImage::D)]);
    QByteArray mipsAsPpc = MadeUpLoaders::Image(CarriedImages[int(LoaderImage::G)]);
    // Byte 5 of an ELF file gives its byte order, 1 for little-endian and 2 for big-endian.
    // Changing just this byte leaves the length right, so the refusal comes from the byte order
    // check.
    mipsAsPpc[5] = 1; // little-endian
    QByteArray twoMarkers = goodD;
    // Replaces as many bytes as it inserts, so the file keeps its length and passes the size
    // check. With the marker already in the image this makes two.
    twoMarkers.replace(100, DcaMarkerLength, DcaMarker);
    // Each line is the text after the file's path. One byte short is 43040 - 1 = 43039; the far
    // too long file is still reported with its full size. The ELF file for a raw image is cut or
    // zero-filled to exactly 65568 bytes, so that its kind is what gets it refused.
    const struct {
        const char* name;
        const char* file;
        QByteArray bytes; // empty: a folder of that name
        QString line;
    } cases[] = {
        {"one byte short", "loader-a.bin", goodA.left(goodA.size() - 1),
         "refused: is 43039 bytes long, expected 43040; QX110, QX14xx and KALTRO 91 keep the built-in loader."},
        {"far too long", "loader-a.bin", goodA + QByteArray(LoaderBufferSize, 'x'),
         "refused: is 698400 bytes long, expected 43040; QX110, QX14xx and KALTRO 91 keep the built-in loader."},
        {"an ELF file for a raw image", "loader-b.bin", MadeUpLoaders::Image(CarriedImages[int(LoaderImage::C)]).left(65568)
                                                            .leftJustified(65568, '\0'),
         "refused: is an ELF file, expected a raw image; QX210 keeps the built-in loader."},
        {"wrong byte order", "loader-g.elf", mipsAsPpc,
         "refused: ELF byte order is little-endian, expected big-endian; QX110+ keeps the built-in loader."},
        {"the marker twice", "loader-d.elf", twoMarkers,
         "refused: contains the DCA marker \"<-- hardcoded DCA goes here\" 2 times, expected 1; QX230 keeps the "
         "built-in loader."},
        {"the second stage short", "second-stage.bin", QByteArray(100, 'x'),
         "refused: is 100 bytes long, expected 86624; QX220 keeps the built-in loader."},
        {"a folder", "loader-d.elf", QByteArray(), "refused: is not a regular file; QX230 keeps the built-in loader."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
        const QString path = made.dir + u'/' + QLatin1String(c.file);
        // The good file has to go first, because a folder cannot be made at a path where a file
        // exists.
        QFile::remove(path);
        if (c.bytes.isEmpty())
            ASSERT_TRUE(QDir().mkpath(path));
        else
            made.writeFile(c.file, c.bytes);
        const auto set = ReadFolder(made.dir);
        // Exactly one problem: a bad file must not cause complaints about the others, and first()
        // below needs a list that is not empty.
        ASSERT_EQ(set->problems().size(), 1) << set->problems().join('\n').toStdString();
        EXPECT_EQ(set->problems().first().toStdString(), ("Loader file " + path + ' ' + c.line).toStdString());
        EXPECT_TRUE(set->noticeLines().contains(set->problems().first()));
        for (const ImageEntry& entry : CarriedImages) {
            // QLatin1String compares the characters; comparing the two char pointers would compare
            // addresses.
            const bool refused = QLatin1String(entry.fileName) == QLatin1String(c.file);
            EXPECT_EQ(set->imageFromFolder(entry.image), !refused) << entry.fileName;
            // The fallback is per image: the refused one has the embedded bytes, while every other
            // still has the folder's.
            EXPECT_EQ(Bytes(set->image(entry.image)),
                      refused ? Bytes(GetEmbeddedImage(entry.image)) : MadeUpLoaders::Image(entry))
                << entry.fileName;
        }
    }
}

TEST(LoaderFolderRead, AFifoInPlaceOfAFileIsRefusedWithoutWaiting)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    for (const char* name : {"loader-a.bin", "constants"}) {
        const QString path = made.dir + u'/' + QLatin1String(name);
        QFile::remove(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    const auto set = ReadFolder(made.dir);
    QStringList expected{"Loader file " + made.dir +
                             "/loader-a.bin refused: is not a regular file; QX110, QX14xx and KALTRO 91 keep the "
                             "built-in loader.",
                         "Loader file " + made.dir +
                             "/constants refused: is not a regular file; QX310 and QX320 keep the built-in "
                             "constants."};
    // The build's constants are stand-ins: the folder's images need the folder's.
    if (StandInLoaders)
        expected << "Loader folder " + made.dir +
                        " has no usable constants file: QX310 and QX320 have the image loaded from it but the "
                        "built-in constants.";
    EXPECT_EQ(set->problems(), expected);
    EXPECT_FALSE(set->constantsFromFolder());
    EXPECT_EQ(set->standIn(QStringLiteral("QX310")), StandInLoaders);
    EXPECT_FALSE(set->standIn(QStringLiteral("QX230")));
}

TEST(LoaderFolderRead, ConstantsOthersCanReadAreUsedWithAWarning)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    const QString path = made.dir + QStringLiteral("/constants");
    // Mode 0644 gives read access to everybody. The file is still used, so the list of problems
    // also holds warnings about files that were accepted.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    const auto set = ReadFolder(made.dir);
    EXPECT_TRUE(set->constantsFromFolder());
    EXPECT_EQ(set->problems(), QStringList("Loader file " + path +
                                           " can be read by every user of this computer; 'chmod 600 " + path +
                                           "' keeps it to you."));
    // Group read access alone brings no warning; only the read bit for others does. The folder is
    // read anew, since the first set keeps what it found.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    EXPECT_TRUE(ReadFolder(made.dir)->problems().isEmpty());
}

TEST(LoaderFolderRead, APartFolderSaysWhichModelsAreLoadedFromItAndWhichStandIn)
{
    if (!StandInLoaders)
        GTEST_SKIP() << "the build carries the maker's loaders";
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    for (const ImageEntry& entry : CarriedImages)
        if (entry.image != LoaderImage::D && entry.image != LoaderImage::A)
            QFile::remove(made.dir + u'/' + QLatin1String(entry.fileName));
    const auto set = ReadFolder(made.dir);
    // The folder's files are announced as loaded from it, not as the
    // maker's: only their form was checked.  QX310 and QX320 take the
    // folder's constants but the build's image.
    EXPECT_EQ(set->noticeLines(),
              QStringList({"Loader folder: " + made.dir,
                           "The loaders of QX110, QX14xx, KALTRO 91 and QX230 are loaded from " + made.dir + ".",
                           "Stand-in loaders, which no real box accepts: QX210, QX220, QX110+, QX150PVR.",
                           "QX310: loader-e.elf built in (a stand-in, which no real box accepts); the constants "
                           "loaded from " + made.dir + ".",
                           "QX320: loader-f.elf built in (a stand-in, which no real box accepts); the constants "
                           "loaded from " + made.dir + ".",
                           "For a real box put the maker's loader files and constants into " + made.dir +
                               "; the README says how."}));
    EXPECT_TRUE(set->standIn(QStringLiteral("QX310")));
    EXPECT_FALSE(set->standIn(QStringLiteral("QX230")));
    // None of the lines names a constant.
    for (const QString& line : set->noticeLines())
        EXPECT_EQ(made.leakIn(line), QString()) << line.toStdString();

    // No folder at all: every model stands in, and the folder to fill is named.
    LoaderFolders none;
    none.toFill = root.filePath("fill");
    EXPECT_EQ(LoaderSet::Read(none)->noticeLines(),
              QStringList({"Stand-in loaders, which no real box accepts: every model.",
                           "For a real box put the maker's loader files and constants into " + none.toFill +
                               "; the README says how."}));
}

TEST(LoaderFolderRead, AConstantsFileThatDoesNotFitIsRefusedWithoutItsValues)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    // The key with one digit too many, and the values beside it.
    made.writeFile("constants", "cipher-key = " + made.key.toHex() + "0\ncipher-iv = " + made.iv.toHex() +
                                    "\nloader-header = " + made.header.toHex() + "\n");
    const auto set = ReadFolder(made.dir);
    EXPECT_FALSE(set->constantsFromFolder());
    // The file is taken whole or not at all. Its IV and header lines are well formed, yet all
    // three values are the built-in ones, so a key from one source is never mixed with an IV from
    // another.
    EXPECT_EQ(Bytes(set->constants().cipherKey, 16), Bytes(LoaderCipherKey, 16));
    EXPECT_EQ(Bytes(set->constants().cipherIv, 16), Bytes(LoaderCipherIV, 16));
    EXPECT_EQ(Bytes(set->constants().header, 16), Bytes(LoaderHeader, 16));
    // Asks only for a first problem, not a single one, as a build with StandInLoaders set adds a
    // line about the folder lacking usable constants.
    ASSERT_FALSE(set->problems().isEmpty());
    EXPECT_EQ(set->problems().first(), "Loader file " + made.dir +
                                           "/constants refused: line 1: cipher-key needs 32 hexadecimal digits; "
                                           "QX310 and QX320 keep the built-in constants.");
    for (const QString& line : set->noticeLines())
        EXPECT_EQ(made.leakIn(line), QString()) << line.toStdString();
}

// ---------------------------------------------------------------------------
// Several folders: for each file the first folder that holds a usable one

namespace {

// A folder's own bytes for an image: the made-up image with its last byte
// changed by `mark`, so that each folder's file can be told apart.
QByteArray Marked(const ImageEntry& entry, int mark)
{
    QByteArray bytes = MadeUpLoaders::Image(entry);
    bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ mark);
    return bytes;
}

// What one folder of a fixture holds.
struct FolderFiles {
    QString images;     // of "abcdefgh2" (2: the second stage), usable files
    QString unusable;   // of the same letters: files too short to be used
    char constants;     // 'y' usable, 'n' unusable, '-' none
};

int ImageIndexOf(QChar letter)
{
    return letter == u'2' ? int(LoaderImage::SecondStage) : letter.unicode() - 'a';
}

} // namespace

TEST(LoaderFoldersRead, TheFirstFolderWithAUsableFileWinsForEachFile)
{
    const struct {
        const char* name;
        std::vector<FolderFiles> folders;
        const char* source;    // per image a..h, 2: the index of the folder that gives it, '-' the build's
        char constants;        // the same for the constants
        QStringList problems;  // with F0, F1, ... for the folders
        QStringList refusals;
    } cases[] = {
        {"an empty user folder does not hide the system folder",
         {{"", "", '-'}, {"abcdefgh2", "", 'y'}}, "111111111", '1', {}, {}},
        {"a user folder whose file for one model is unusable",
         {{"acdefgh2", "b", 'y'}, {"abcdefgh2", "", 'y'}}, "010000000", '0',
         {"Loader file F0/loader-b.bin refused: is 15 bytes long, expected 65568; QX210 takes the one loaded from "
          "F1."},
         {}},
        {"an unusable file that no later folder makes good",
         {{"acdefgh2", "b", 'y'}, {"a", "", '-'}}, "0-0000000", '0',
         {"Loader file F0/loader-b.bin refused: is 15 bytes long, expected 65568; QX210 keeps the built-in loader."},
         {"Loader file F0/loader-b.bin refused: is 15 bytes long, expected 65568."}},
        {"the user's constants unusable, the system's taken",
         {{"abcdefgh2", "", 'n'}, {"", "", 'y'}}, "000000000", '1',
         {"Loader file F0/constants refused: line 1 names none of cipher-key, cipher-iv and loader-header; QX310 "
          "and QX320 take the constants loaded from F1."},
         {}},
        {"--loaders, the user's and the system's folder, each file from the first that has it",
         {{"a", "", '-'}, {"ag", "b", '-'}, {"abcdefgh2", "", 'y'}}, "022222122", '2',
         {"Loader file F1/loader-b.bin refused: is 15 bytes long, expected 65568; QX210 takes the one loaded from "
          "F2."},
         {}},
        {"a later folder's unusable file is not read once an earlier one is taken",
         {{"abcdefgh2", "", 'y'}, {"", "abcdefgh2", 'n'}}, "000000000", '0', {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        LoaderFolders folders;
        QStringList dirs;
        std::vector<MadeUpLoaders> made;
        for (std::size_t f = 0; f < c.folders.size(); ++f) {
            const FolderFiles& files = c.folders[f];
            MadeUpLoaders m = MadeUpLoaders::Write(root.filePath(QStringLiteral("folder%1").arg(f)));
            for (const ImageEntry& entry : CarriedImages)
                QFile::remove(m.dir + u'/' + QLatin1String(entry.fileName));
            for (const QChar letter : files.images) {
                const ImageEntry& entry = CarriedImages[ImageIndexOf(letter)];
                m.writeFile(entry.fileName, Marked(entry, int(f) + 1));
            }
            for (const QChar letter : files.unusable)
                m.writeFile(CarriedImages[ImageIndexOf(letter)].fileName, "not an image ok");
            if (files.constants == '-')
                QFile::remove(m.dir + QStringLiteral("/constants"));
            else if (files.constants == 'n')
                m.writeFile("constants", "cipher-kee = 00\n");
            dirs.append(m.dir);
            made.push_back(m);
        }
        folders.paths = dirs;
        folders.toFill = dirs.first();
        const auto set = LoaderSet::Read(folders);
        const auto named = [&](QStringList lines) {
            for (QString& line : lines)
                for (int f = 0; f < dirs.size(); ++f)
                    line.replace(QStringLiteral("F%1").arg(f), dirs[f]);
            return lines;
        };
        for (const ImageEntry& entry : CarriedImages) {
            SCOPED_TRACE(entry.fileName);
            const int i = int(&entry - CarriedImages);
            const char from = c.source[i];
            if (from == '-') {
                EXPECT_FALSE(set->imageFromFolder(entry.image));
                EXPECT_EQ(set->imageSource(entry.image).toStdString(), "");
                EXPECT_EQ(Bytes(set->image(entry.image)), Bytes(GetEmbeddedImage(entry.image)));
            } else {
                const int f = from - '0';
                EXPECT_EQ(set->imageSource(entry.image).toStdString(), dirs[f].toStdString());
                EXPECT_EQ(Bytes(set->image(entry.image)), Marked(entry, f + 1));
            }
        }
        for (const LoaderUse& use : LoaderUses())
            EXPECT_EQ(set->loaderSource(use.model), set->imageSource(use.image)) << use.model.toStdString();
        if (c.constants == '-') {
            EXPECT_EQ(set->constantsSource().toStdString(), "");
        } else {
            const int f = c.constants - '0';
            EXPECT_EQ(set->constantsSource().toStdString(), dirs[f].toStdString());
            EXPECT_EQ(Bytes(set->constants().cipherKey, 16), made[std::size_t(f)].key);
            EXPECT_EQ(Bytes(set->constants().header, 16), made[std::size_t(f)].header);
        }
        EXPECT_EQ(set->problems().join(u'\n').toStdString(), named(c.problems).join(u'\n').toStdString());
        EXPECT_EQ(set->refusals().join(u'\n').toStdString(), named(c.refusals).join(u'\n').toStdString());
        // A refusal keeps every box from being connected; a file made good
        // by a later folder does not.
        EXPECT_EQ(set->refusalText().isEmpty(), c.refusals.isEmpty());
        for (const MadeUpLoaders& m : made)
            for (const QString& line : set->noticeLines())
                EXPECT_EQ(m.leakIn(line), QString()) << line.toStdString();
    }
}

// The log's first lines and --version name, for every model, the folder
// its loader is loaded from or the build.
TEST(LoaderFoldersRead, TheNoticeSaysWhereEachModelsLoaderIsLoadedFrom)
{
    QTemporaryDir root;
    const MadeUpLoaders user = MadeUpLoaders::Write(root.filePath("user"));
    const MadeUpLoaders system = MadeUpLoaders::Write(root.filePath("system"));
    // The user's folder: loader A and the second stage; the system's: C, D,
    // E and the constants.
    for (const ImageEntry& entry : CarriedImages) {
        if (entry.image != LoaderImage::A && entry.image != LoaderImage::SecondStage)
            QFile::remove(user.dir + u'/' + QLatin1String(entry.fileName));
        if (entry.image != LoaderImage::C && entry.image != LoaderImage::D && entry.image != LoaderImage::E)
            QFile::remove(system.dir + u'/' + QLatin1String(entry.fileName));
    }
    QFile::remove(user.dir + QStringLiteral("/constants"));
    LoaderFolders folders;
    folders.paths = QStringList{user.dir, root.filePath("none"), system.dir};
    folders.toFill = user.dir;
    const auto set = LoaderSet::Read(folders);
    const QString builtIn = StandInLoaders ? QStringLiteral(" built in (a stand-in, which no real box accepts)")
                                           : QStringLiteral(" built in");
    QStringList expected{"Loader folder " + root.filePath("none") + ": no such folder; nothing is read from it.",
                         "Loader folder: " + user.dir,
                         "Loader folder: " + system.dir,
                         "The loaders of QX110, QX14xx and KALTRO 91 are loaded from " + user.dir + ".",
                         "The loaders of QX230 and QX310 are loaded from " + system.dir + "."};
    expected << (StandInLoaders ? QStringLiteral("Stand-in loaders, which no real box accepts: QX210, QX110+, QX150PVR.")
                                : QStringLiteral("The loaders of QX210, QX110+ and QX150PVR are built in."));
    expected << "QX220: loader-c.elf loaded from " + system.dir + "; second-stage.bin loaded from " + user.dir + "."
             << "QX320: loader-f.elf" + builtIn + "; the constants loaded from " + system.dir + ".";
    if (StandInLoaders)
        expected << "For a real box put the maker's loader files and constants into " + user.dir +
                        "; the README says how.";
    EXPECT_EQ(set->noticeLines().join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    for (const QString& line : set->noticeLines())
        EXPECT_FALSE(line.contains(QLatin1String("maker's loaders"))) << line.toStdString();
}

// The tests' scan for the constants finds them in every form a text could
// hold them in, so that its silence means something.
TEST(LoaderFolderRead, TheScanForTheConstantsFindsThem)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    // The forms are plain digits inside other text, upper case with spaces, and colons between
    // bytes. The last takes bytes 4 to 11, which are 16 digits, so a part of a value must be found
    // even without its beginning or end.
    for (const QByteArray* value : {&made.key, &made.iv, &made.header}) {
        EXPECT_NE(made.leakIn("key " + QString::fromLatin1(value->toHex()) + " end"), QString());
        EXPECT_NE(made.leakIn(QString::fromLatin1(value->toHex(' ').toUpper())), QString());
        EXPECT_NE(made.leakIn(QString::fromLatin1(value->toHex(':'))), QString());
        EXPECT_NE(made.leakIn("..." + QString::fromLatin1(value->mid(4, 8).toHex()) + "..."), QString())
            << "eight bytes of it in a row";
    }
    // The opposite check: a scan that reported every text would pass all the lines above.
    EXPECT_EQ(made.leakIn(QStringLiteral("nothing of it")), QString());
}
