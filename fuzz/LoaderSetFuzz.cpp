// The loader folder a user fills: its constants file read on its own and
// the whole folder read as at start-up, from a folder on a memory file
// system that the input fills (the constants file as text, a FIFO, a
// folder, a file too long, a dangling link, a file every user may read; any
// of the images with bytes of the input, or one of the build's own images
// with a byte changed).  Checked: a constants file is taken exactly when it
// reads back and parses, with the values it gives; an image is taken
// exactly as the file holds it, and the build's one where the folder's was
// not taken; every file of the folder that is not taken is named among the
// refusals; and no text of the set quotes the constants.
#include "FuzzSupport.h"
#include "loader/ImageTable.h"
#include "loader/LoaderSet.h"

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::fuzz;

namespace {

enum class Kind { Absent, Text, Fifo, Folder, TooLong, Dangling, Shared };

std::string folder;

std::string PathOf(const char* name)
{
    return folder + "/" + name;
}

void Clear()
{
    for (const ImageEntry& e : CarriedImages) {
        const std::string p = PathOf(e.fileName);
        if (::unlink(p.c_str()) != 0)
            ::rmdir(p.c_str());
    }
    const std::string c = PathOf("constants");
    if (::unlink(c.c_str()) != 0)
        ::rmdir(c.c_str());
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        Violation("cannot write into the loader folder");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            Violation("cannot write into the loader folder");
        done += std::size_t(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Puts a file of the kind at path; false when the kind leaves it absent.
bool Place(Kind kind, const std::string& path, const QByteArray& bytes)
{
    switch (kind) {
    case Kind::Absent:
        return false;
    case Kind::Text:
        WriteFile(path, reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), 0600);
        return true;
    case Kind::Shared:
        WriteFile(path, reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), 0644);
        return true;
    case Kind::Fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::Folder:
        return ::mkdir(path.c_str(), 0700) == 0;
    case Kind::TooLong: {
        WriteFile(path, nullptr, 0, 0600);
        return ::truncate(path.c_str(), 8 << 20) == 0;
    }
    case Kind::Dangling:
        return ::symlink("nowhere", path.c_str()) == 0;
    }
    return false;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every run of six hexadecimal digits with a letter among them in the
// values of the text (after an '='), which no text of the tool may repeat
// (a run of decimal digits may be a length the texts give).
QList<QByteArray> Secrets(const QByteArray& text)
{
    QList<QByteArray> out;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray value = line.mid(eq + 1);
        for (qsizetype i = 0; i + 6 <= value.size(); ++i) {
            bool all = true, letter = false;
            for (qsizetype k = i; k < i + 6 && all; ++k) {
                all = IsHex(value[k]);
                letter = letter || (value[k] > '9');
            }
            if (all && letter)
                out.append(value.mid(i, 6));
        }
    }
    return out;
}

void CheckQuiet(const QString& text, const QList<QByteArray>& secrets)
{
    const QByteArray bytes = text.toLatin1();
    for (const QByteArray& s : secrets)
        if (bytes.contains(s))
            Violation("a text of the loader set quotes the constants file");
}

QByteArray Hex(const std::uint8_t (&v)[16])
{
    return QByteArray(reinterpret_cast<const char*>(v), 16).toHex();
}

// The constants file alone: a value is taken only whole, the same again
// when written back, and a problem never quotes it.
void CheckParse(const QByteArray& text)
{
    LoaderConstants out;
    std::memset(&out, 0xA5, sizeof out);
    const LoaderConstants before = out;
    QString problem;
    const bool ok = ParseLoaderConstants(text.constData(), std::size_t(text.size()), &out, &problem);
    if (!ok) {
        ZT_FUZZ_CHECK(!problem.isEmpty());
        ZT_FUZZ_CHECK(std::memcmp(&out, &before, sizeof out) == 0);
        CheckQuiet(problem, Secrets(text));
        return;
    }
    for (const char* name : {"cipher-key", "cipher-iv", "loader-header"})
        ZT_FUZZ_CHECK(text.contains(name));
    const QByteArray again = "cipher-key = " + Hex(out.cipherKey) + "\n# again\ncipher-iv=" + Hex(out.cipherIv)
                             + "\n  loader-header =\t" + Hex(out.header) + "\r\n";
    LoaderConstants back;
    QString none;
    ZT_FUZZ_CHECK(ParseLoaderConstants(again.constData(), std::size_t(again.size()), &back, &none));
    ZT_FUZZ_CHECK(std::memcmp(&back, &out, sizeof out) == 0);
}

bool Refused(const LoaderSet& set, const std::string& path)
{
    const QString p = QString::fromStdString(path);
    for (const QString& r : set.refusals())
        if (r.contains(p + QLatin1Char(' ')))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Init(argc, argv);
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // Named with letters that are no hexadecimal digits: the texts name it.
    std::string id;
    for (const char c : std::to_string(::getpid()))
        id += char('g' + (c - '0'));
    folder = std::string(base) + "/zt-fuzz-loaders-" + id;
    ::mkdir(folder.c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const Kind constantsKind = Kind(in.byte() % 7);
    const QByteArray text = in.takeText(in.u16() % 6000);
    const std::uint16_t mask = in.u16();
    const std::uint8_t builtIndex = in.byte();
    const std::uint32_t changeAt = in.u32();
    const std::uint8_t changeTo = in.byte();
    CheckParse(text);

    Clear();
    // The images: absent, or the input's bytes (most of them refused), or
    // the build's own (which fits) with one byte changed or none.
    std::vector<std::uint8_t> written[ImageCount];
    bool present[ImageCount] = {};
    bool builtAsIs[ImageCount] = {};
    for (int i = 0; i < ImageCount; ++i) {
        const ImageEntry& e = CarriedImages[i];
        const std::string path = PathOf(e.fileName);
        if (i == builtIndex % 16) {
            const EmbeddedImage b = GetEmbeddedImage(e.image);
            written[i].assign(b.data, b.data + b.size);
            builtAsIs[i] = true;
            if (changeAt < b.size && written[i][changeAt] != changeTo) {
                written[i][changeAt] = changeTo;
                builtAsIs[i] = false;
            }
            WriteFile(path, written[i].data(), written[i].size(), 0600);
            present[i] = true;
        } else if (mask & (1u << i)) {
            const Kind kind = (mask & 0x8000) ? Kind(1 + in.byte() % 6) : Kind::Text;
            const QByteArray bytes = in.takeText(in.u16());
            written[i].assign(bytes.begin(), bytes.end());
            present[i] = Place(kind, path, bytes);
            if (kind != Kind::Text && kind != Kind::Shared)
                written[i].clear();
        }
    }
    const std::string constantsPath = PathOf("constants");
    const bool constantsThere = Place(constantsKind, constantsPath, text);

    const std::shared_ptr<const LoaderSet> set = LoaderSet::Read(LoaderFolders::Only(QString::fromStdString(folder)));

    for (int i = 0; i < ImageCount; ++i) {
        const ImageEntry& e = CarriedImages[i];
        const EmbeddedImage got = set->image(e.image);
        if (set->imageFromFolder(e.image)) {
            ZT_FUZZ_CHECK(present[i]);
            ZT_FUZZ_CHECK(got.size == written[i].size() && std::memcmp(got.data, written[i].data(), got.size) == 0);
        } else {
            const EmbeddedImage b = GetEmbeddedImage(e.image);
            ZT_FUZZ_CHECK(got.data == b.data && got.size == b.size);
            // The build's own image fits its place.
            ZT_FUZZ_CHECK(!builtAsIs[i]);
            // A file there that is not taken is named, with why.
            ZT_FUZZ_CHECK(present[i] == Refused(*set, PathOf(e.fileName)));
        }
    }

    LoaderConstants parsed;
    QString problem;
    const bool parses = (constantsKind == Kind::Text || constantsKind == Kind::Shared) && text.size() <= 4096
                        && ParseLoaderConstants(text.constData(), std::size_t(text.size()), &parsed, &problem);
    ZT_FUZZ_CHECK(set->constantsFromFolder() == parses);
    if (parses) {
        ZT_FUZZ_CHECK(std::memcmp(&set->constants(), &parsed, sizeof parsed) == 0);
        ZT_FUZZ_CHECK(!Refused(*set, constantsPath));
    } else if (constantsThere) {
        ZT_FUZZ_CHECK(Refused(*set, constantsPath));
    }
    const QList<QByteArray> secrets = Secrets(text);
    for (const QString& line : set->problems())
        CheckQuiet(line, secrets);
    for (const QString& line : set->noticeLines())
        CheckQuiet(line, secrets);
    CheckQuiet(set->refusalText(), secrets);
    return 0;
}
