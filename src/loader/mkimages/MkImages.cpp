// zentaro-mkimages: provides the nine images the tool carries.
//
//   zentaro-mkimages generate OUTDIR        deterministic stand-ins
//   zentaro-mkimages import SRCDIR OUTDIR   the maker's images, checked
//   zentaro-mkimages check SRCDIR           only the check
//
// Every image, generated or imported, is checked against its entry in
// CarriedImages (length, form, DCA marker count) before anything is written.
// Problems are reported one line each, naming the file; the exit code is 1
// when anything does not fit, 2 for a usage error.
#include "common/BoxConstants.h"
#include "loader/ImageTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zt::ImageForm;
using zt::ImageEntry;

namespace {

constexpr std::size_t ElfHeaderSize = 52;
constexpr std::size_t ProgramHeaderSize = 32;
constexpr std::size_t SegmentOffset = 0x100;

bool IsElf(const ImageForm form)
{
    return form != ImageForm::Raw;
}

bool BigEndian(const ImageForm form)
{
    return form == ImageForm::ElfPpcBig;
}

std::uint16_t Machine(const ImageForm form)
{
    return form == ImageForm::ElfPpcBig ? zt::ElfMachinePpc : zt::ElfMachineMips;
}

const char* FormName(const ImageForm form)
{
    switch (form) {
    case ImageForm::Raw:
        return "raw image";
    case ImageForm::ElfPpcBig:
        return "ELF 32-bit big-endian PowerPC";
    case ImageForm::ElfMipsLittle:
        return "ELF 32-bit little-endian MIPS";
    }
    return "?";
}

std::size_t CountMarkers(const Bytes& data)
{
    const char* marker = zt::DcaMarker;
    const auto* first = reinterpret_cast<const std::uint8_t*>(marker);
    const auto* last = first + zt::DcaMarkerLength;
    std::size_t count = 0;
    auto it = data.begin();
    while ((it = std::search(it, data.end(), first, last)) != data.end()) {
        ++count;
        ++it;
    }
    return count;
}

std::uint32_t Read(const Bytes& d, std::size_t at, int width, bool big)
{
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t byte = d[at + (big ? i : width - 1 - i)];
        v = (v << 8) | byte;
    }
    return v;
}

void Write(Bytes& d, std::size_t at, std::uint32_t v, int width, bool big)
{
    for (int i = 0; i < width; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * i));
        d[at + (big ? width - 1 - i : i)] = byte;
    }
}

// Everything about `data` that does not fit `entry`, one text per problem.
std::vector<std::string> Check(const ImageEntry& entry, const Bytes& data)
{
    std::vector<std::string> problems;
    if (data.size() != entry.size)
        problems.push_back("is " + std::to_string(data.size()) + " bytes long, expected " +
                           std::to_string(entry.size));

    const bool elf = data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
    if (!IsElf(entry.form)) {
        if (elf)
            problems.push_back("is an ELF file, expected a raw image");
    } else if (!elf) {
        problems.push_back(std::string("is not an ELF file, expected ") + FormName(entry.form));
    } else if (data.size() < ElfHeaderSize) {
        problems.push_back("is too short for an ELF header");
    } else {
        const bool big = BigEndian(entry.form);
        if (data[4] != 1)
            problems.push_back("ELF class is " + std::to_string(data[4]) + ", expected 1 (32-bit)");
        if (data[5] != (big ? 2 : 1))
            problems.push_back(std::string("ELF byte order is ") +
                               (data[5] == 1 ? "little-endian" : data[5] == 2 ? "big-endian" : "invalid") +
                               ", expected " + (big ? "big-endian" : "little-endian"));
        else if (Read(data, 18, 2, big) != Machine(entry.form))
            problems.push_back("ELF machine is " + std::to_string(Read(data, 18, 2, big)) + ", expected " +
                               std::to_string(Machine(entry.form)) + (big ? " (PowerPC)" : " (MIPS)"));
    }

    const std::size_t markers = CountMarkers(data);
    if (markers != static_cast<std::size_t>(entry.markers))
        problems.push_back("contains the DCA marker \"" + std::string(zt::DcaMarker) + "\" " +
                           std::to_string(markers) + " times, expected " + std::to_string(entry.markers));
    return problems;
}

// xorshift32: the same filler on every build.
class Filler {
public:
    explicit Filler(std::uint32_t seed) : state_(seed ? seed : 1) {}
    std::uint8_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 24);
    }

private:
    std::uint32_t state_;
};

Bytes StandIn(const ImageEntry& entry, int index)
{
    Bytes d(entry.size);
    Filler filler(0x5A7E0000u + static_cast<std::uint32_t>(index) * 0x9E3779B9u);
    std::size_t dataStart = 0;

    if (IsElf(entry.form)) {
        const bool big = BigEndian(entry.form);
        const std::uint32_t loadAddress = big ? 0x00100000u : 0x80100000u;
        const std::uint32_t fileSize = static_cast<std::uint32_t>(entry.size - SegmentOffset);
        // e_ident
        d[0] = 0x7F;
        d[1] = 'E';
        d[2] = 'L';
        d[3] = 'F';
        d[4] = 1;           // ELFCLASS32
        d[5] = big ? 2 : 1; // ELFDATA2MSB / ELFDATA2LSB
        d[6] = 1;           // EV_CURRENT
        Write(d, 16, 2, 2, big);                       // e_type ET_EXEC
        Write(d, 18, Machine(entry.form), 2, big);      // e_machine
        Write(d, 20, 1, 4, big);                       // e_version
        Write(d, 24, loadAddress, 4, big);             // e_entry
        Write(d, 28, ElfHeaderSize, 4, big);           // e_phoff
        Write(d, 32, 0, 4, big);                       // e_shoff: no sections
        Write(d, 36, big ? 0 : 0x50001001u, 4, big);   // e_flags (MIPS32, o32, noreorder)
        Write(d, 40, ElfHeaderSize, 2, big);           // e_ehsize
        Write(d, 42, ProgramHeaderSize, 2, big);       // e_phentsize
        Write(d, 44, 1, 2, big);                       // e_phnum
        Write(d, 46, 40, 2, big);                      // e_shentsize
        Write(d, 48, 0, 2, big);                       // e_shnum
        Write(d, 50, 0, 2, big);                       // e_shstrndx
        // the one program header: PT_LOAD of everything behind the headers
        const std::size_t ph = ElfHeaderSize;
        Write(d, ph + 0, 1, 4, big);                   // p_type PT_LOAD
        Write(d, ph + 4, SegmentOffset, 4, big);       // p_offset
        Write(d, ph + 8, loadAddress, 4, big);         // p_vaddr
        Write(d, ph + 12, loadAddress, 4, big);        // p_paddr
        Write(d, ph + 16, fileSize, 4, big);           // p_filesz
        Write(d, ph + 20, fileSize + 0x4000, 4, big);  // p_memsz (with bss)
        Write(d, ph + 24, 7, 4, big);                  // p_flags R W X
        Write(d, ph + 28, 16, 4, big);                 // p_align
        dataStart = SegmentOffset;
    }
    for (std::size_t i = dataStart; i < d.size(); ++i)
        d[i] = filler.Next();
    if (!IsElf(entry.form) && d[0] == 0x7F)
        d[0] = 0; // a raw image must not look like ELF

    if (entry.markers == 1) {
        // well inside the loaded data, a third of the way in
        const std::size_t at = (dataStart + (d.size() - dataStart) / 3) & ~std::size_t(15);
        std::memcpy(d.data() + at, zt::DcaMarker, zt::DcaMarkerLength);
    }
    return d;
}

bool ReadFile(const fs::path& path, Bytes& out, std::string& error)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = fs::exists(path, ec) ? "is not a regular file" : "is missing";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

bool WriteFile(const fs::path& path, const Bytes& data)
{
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out)
            return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

void Report(const fs::path& path, const std::string& problem)
{
    std::fprintf(stderr, "zentaro-mkimages: %s: %s\n", path.string().c_str(), problem.c_str());
}

// Reads and checks all nine images of `dir`; false when any does not fit.
bool LoadReal(const fs::path& dir, std::vector<Bytes>& images)
{
    bool ok = true;
    images.assign(zt::ImageCount, Bytes());
    for (int i = 0; i < zt::ImageCount; ++i) {
        const ImageEntry& entry = zt::CarriedImages[i];
        const fs::path path = dir / entry.fileName;
        std::string error;
        if (!ReadFile(path, images[i], error)) {
            Report(path, error + " (expected " + FormName(entry.form) + ", " + std::to_string(entry.size) +
                             " bytes)");
            ok = false;
            continue;
        }
        for (const std::string& problem : Check(entry, images[i])) {
            Report(path, problem);
            ok = false;
        }
    }
    if (!ok)
        std::fprintf(stderr,
                     "zentaro-mkimages: the loader images in %s do not fit (see above); correct them, or clear "
                     "ZENTARO_LOADER_IMAGES to build with stand-ins\n",
                     dir.string().c_str());
    return ok;
}

bool WriteAll(const fs::path& outDir, const std::vector<Bytes>& images)
{
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
        Report(outDir, "cannot be created: " + ec.message());
        return false;
    }
    for (int i = 0; i < zt::ImageCount; ++i) {
        const fs::path path = outDir / zt::CarriedImages[i].fileName;
        if (!WriteFile(path, images[i])) {
            Report(path, "cannot be written");
            return false;
        }
    }
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: zentaro-mkimages generate OUTDIR\n"
                         "       zentaro-mkimages import SRCDIR OUTDIR\n"
                         "       zentaro-mkimages check SRCDIR\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 3) {
        std::vector<Bytes> images;
        bool ok = true;
        for (int i = 0; i < zt::ImageCount; ++i) {
            images.push_back(StandIn(zt::CarriedImages[i], i));
            for (const std::string& problem : Check(zt::CarriedImages[i], images.back())) {
                Report(std::string("stand-in ") + zt::CarriedImages[i].fileName, problem);
                ok = false;
            }
        }
        return ok && WriteAll(argv[2], images) ? 0 : 1;
    }
    if (mode == "import" && argc == 4) {
        std::vector<Bytes> images;
        return LoadReal(argv[2], images) && WriteAll(argv[3], images) ? 0 : 1;
    }
    if (mode == "check" && argc == 3) {
        std::vector<Bytes> images;
        return LoadReal(argv[2], images) ? 0 : 1;
    }
    return Usage();
}
