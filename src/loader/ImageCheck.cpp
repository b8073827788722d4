#include "loader/ImageCheck.h"

#include "common/BoxConstants.h"

#include <algorithm>
#include <cstring>

namespace zt {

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
    return form == ImageForm::ElfPpcBig ? ElfMachinePpc : ElfMachineMips;
}

std::size_t CountMarkers(const std::uint8_t* data, std::size_t size)
{
    const auto* first = reinterpret_cast<const std::uint8_t*>(DcaMarker);
    const auto* last = first + DcaMarkerLength;
    std::size_t count = 0;
    const std::uint8_t* end = data + size;
    const std::uint8_t* it = data;
    while ((it = std::search(it, end, first, last)) != end) {
        ++count;
        ++it;
    }
    return count;
}

std::uint32_t Read(const std::uint8_t* d, std::size_t at, int width, bool big)
{
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t byte = d[at + static_cast<std::size_t>(big ? i : width - 1 - i)];
        v = (v << 8) | byte;
    }
    return v;
}

void Write(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v, int width, bool big)
{
    for (int i = 0; i < width; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * i));
        d[at + static_cast<std::size_t>(big ? width - 1 - i : i)] = byte;
    }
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

} // namespace

const char* ImageFormName(const ImageForm form)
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

std::vector<std::string> CheckImage(const ImageEntry& entry, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> problems;
    if (size != entry.size)
        problems.push_back("is " + std::to_string(size) + " bytes long, expected " + std::to_string(entry.size));

    const bool elf = size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
    if (!IsElf(entry.form)) {
        if (elf)
            problems.push_back("is an ELF file, expected a raw image");
    } else if (!elf) {
        problems.push_back(std::string("is not an ELF file, expected ") + ImageFormName(entry.form));
    } else if (size < ElfHeaderSize) {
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

    const std::size_t markers = CountMarkers(data, size);
    if (markers != static_cast<std::size_t>(entry.markers))
        problems.push_back("contains the DCA marker \"" + std::string(DcaMarker) + "\" " + std::to_string(markers) +
                           " times, expected " + std::to_string(entry.markers));
    return problems;
}

std::vector<std::uint8_t> MakeStandInImage(const ImageEntry& entry, std::uint32_t seed)
{
    std::vector<std::uint8_t> d(entry.size);
    Filler filler(seed);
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
        std::memcpy(d.data() + at, DcaMarker, DcaMarkerLength);
    }
    return d;
}

} // namespace zt
