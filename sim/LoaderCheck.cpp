#include "sim/LoaderCheck.h"

#include "LoaderSecrets.h"
#include "common/BoxConstants.h"
#include "loader/Crc32.h"
#include "loader/LoaderDecrypt.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace boxsim {

namespace {

constexpr int ElfMachinePpc = 20;
constexpr int ElfMachineMips = 8;

// The part of the marker text that the configuration block leaves in place.
std::string MarkerTail()
{
    return std::string(zt::DcaMarker + zt::DcaLength, zt::DcaMarkerLength - zt::DcaLength);
}

std::string Hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

class Checker {
public:
    explicit Checker(LoaderVerdict& verdict) : v_(verdict) {}

    // Records a check; false ends the checking with this reason.
    bool step(const char* check, bool ok, const std::string& detail)
    {
        v_.steps.push_back({check, ok, detail});
        if (!ok && v_.reason.empty()) {
            v_.reason = check;
            v_.detail = detail;
        }
        return ok;
    }

private:
    LoaderVerdict& v_;
};

bool CheckElf(Checker& c, const ModelInfo& model, const std::uint8_t* image, std::size_t length)
{
    if (length < 52 || std::memcmp(image, "\x7F" "ELF", 4) != 0)
        return c.step("elf", false, "no ELF header");
    if (image[4] != 1)
        return c.step("elf", false, "class " + std::to_string(image[4]) + ", not 32-bit");
    const bool big = model.elf == ElfKind::PpcBig;
    const int wantData = big ? 2 : 1;
    if (image[5] != wantData)
        return c.step("elf", false, std::string("byte order ") + std::to_string(image[5]) + ", want " +
                                        (big ? "big-endian" : "little-endian"));
    const int machine = big ? (image[18] << 8) | image[19] : (image[19] << 8) | image[18];
    const int wantMachine = big ? ElfMachinePpc : ElfMachineMips;
    if (machine != wantMachine)
        return c.step("elf", false, "machine " + std::to_string(machine) + ", want " + std::to_string(wantMachine));
    return c.step("elf", true, big ? "ELF32 big-endian PowerPC" : "ELF32 little-endian MIPS");
}

bool TagsMatch(const std::uint8_t* d)
{
    return d[0] == 0x23 && d[1] == 0x01 && d[2] == 0x02 && d[3] == 0x20 && d[4] == 0x04 && d[9] == 0x41 &&
           d[10] == 0x01 && d[12] == 0xFF && d[13] == 0x02 && d[14] == 0x00;
}

bool CheckDca(Checker& c, LoaderVerdict& v, const std::uint8_t* image, std::size_t length)
{
    const std::string tail = MarkerTail();
    const std::string marker(zt::DcaMarker, zt::DcaMarkerLength);
    const std::string text(reinterpret_cast<const char*>(image), length);

    // The block sits in front of the marker's tail; prefer an occurrence
    // whose 16 bytes in front carry the block's tags.
    std::size_t found = std::string::npos;
    std::size_t firstTail = std::string::npos;
    for (std::size_t at = text.find(tail, zt::DcaLength); at != std::string::npos; at = text.find(tail, at + 1)) {
        if (firstTail == std::string::npos)
            firstTail = at;
        if (TagsMatch(image + at - zt::DcaLength)) {
            found = at - zt::DcaLength;
            break;
        }
    }
    if (found == std::string::npos) {
        if (text.find(marker) != std::string::npos)
            return c.step("dca", false, "marker text unchanged, loader not configured");
        if (firstTail == std::string::npos)
            return c.step("dca", false, "no configuration block");
        c.step("dca", true, "block at " + std::to_string(firstTail - zt::DcaLength));
        return c.step("dca-tags", false, "tags or lengths wrong");
    }
    const std::uint8_t* d = image + found;
    v.configOffset = found;
    c.step("dca", true, "block at " + std::to_string(found));
    c.step("dca-tags", true, "");

    std::uint8_t x = 0;
    for (int i = 0; i < 12; ++i)
        x ^= d[i];
    if (!c.step("dca-xor", d[15] == x, "stored " + Hex(d[15]).substr(6) + ", computed " + Hex(x).substr(6)))
        return false;
    if (!c.step("dca-recover", d[11] <= 1, "flag " + std::to_string(d[11])))
        return false;

    std::memcpy(v.ip, d + 5, 4);
    char ip[20];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", d[5], d[6], d[7], d[8]);
    // A box cannot take a "this network", loopback, multicast or reserved
    // address; it does not know its netmask, so it judges nothing else.
    const bool usable = d[5] != 0 && d[5] != 127 && d[5] < 224;
    if (!c.step("dca-address", usable, ip))
        return false;
    v.hasConfig = true;
    v.recover = d[11] == 1;
    return true;
}

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>* data)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// "cipher-key = 00 11 ..." and its kin; 32 hex digits, blanks and colons
// between them allowed.
bool ParseConstants(const std::string& text, LoaderReference* r, std::string* error)
{
    struct Field {
        const char* name;
        std::uint8_t* target;
        bool seen;
    } fields[] = {{"cipher-key", r->cipherKey, false},
                  {"cipher-iv", r->cipherIv, false},
                  {"loader-header", r->header, false}};
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        ++number;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        std::size_t first = 0;
        while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first])))
            ++first;
        if (first == line.size() || line[first] == '#')
            continue;
        const std::size_t eq = line.find('=');
        std::string name = line.substr(first, eq == std::string::npos ? std::string::npos : eq - first);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        Field* field = nullptr;
        for (Field& f : fields)
            if (eq != std::string::npos && name == f.name)
                field = &f;
        if (field == nullptr || field->seen) {
            *error = "line " + std::to_string(number) + " is no constant, or one given twice";
            return false;
        }
        std::string digits;
        for (std::size_t i = eq + 1; i < line.size(); ++i)
            if (!std::isspace(static_cast<unsigned char>(line[i])) && line[i] != ':')
                digits += line[i];
        if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *error = "line " + std::to_string(number) + ": " + field->name + " needs 32 hexadecimal digits";
            return false;
        }
        for (int i = 0; i < 16; ++i)
            field->target[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(std::size_t(i) * 2, 2), nullptr, 16));
        field->seen = true;
    }
    for (const Field& f : fields)
        if (!f.seen) {
            *error = std::string(f.name) + " is missing";
            return false;
        }
    return true;
}

} // namespace

bool LoadLoaderReference(const std::string& dir, const ModelInfo& model, LoaderReference* reference,
                         std::string* error)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "--loaders: " + dir + " is not a folder";
        return false;
    }
    LoaderReference r;
    const std::string constants = dir + "/constants";
    if (::stat(constants.c_str(), &st) == 0) {
        std::vector<std::uint8_t> data;
        if (!ReadWhole(constants, &data)) {
            *error = "--loaders: " + constants + " cannot be read";
            return false;
        }
        std::string problem;
        if (!ParseConstants(std::string(data.begin(), data.end()), &r, &problem)) {
            *error = "--loaders: " + constants + ": " + problem;
            return false;
        }
        r.hasConstants = true;
    }
    if (!model.loaderFile.empty()) {
        const std::string path = dir + "/" + model.loaderFile;
        if (::stat(path.c_str(), &st) == 0) {
            if (!ReadWhole(path, &r.image)) {
                *error = "--loaders: " + path + " cannot be read";
                return false;
            }
            r.imageFile = path;
        }
    }
    *reference = std::move(r);
    return true;
}

LoaderVerdict CheckLoader(const ModelInfo& model, const std::vector<std::uint8_t>& upload,
                          const LoaderReference& reference)
{
    LoaderVerdict v;
    Checker c(v);
    const std::size_t want = model.uploadSize();
    if (model.family == Family::NoLoader || want == 0) {
        c.step("size", false, "this box takes no loader the tool prepares (" + std::to_string(upload.size()) +
                                  " bytes)");
        return v;
    }
    if (!c.step("size", upload.size() == want,
                std::to_string(upload.size()) + " bytes, want " + std::to_string(want)))
        return v;

    const std::size_t loaderLength = upload.size() - 4;
    const std::uint8_t* t = upload.data() + loaderLength;
    const std::uint32_t stored = (std::uint32_t(t[0]) << 24) | (std::uint32_t(t[1]) << 16) |
                                 (std::uint32_t(t[2]) << 8) | t[3];
    const std::uint32_t computed = zt::CalcCrc32Pieces(0xFFFFFFFFu, upload.data(), loaderLength);
    if (!c.step("trailer", stored == computed, "stored " + Hex(stored) + ", computed " + Hex(computed)))
        return v;

    std::vector<std::uint8_t> image(upload.begin(), upload.begin() + loaderLength);
    if (model.encrypted) {
        const bool own = reference.hasConstants;
        if (!c.step("header", std::memcmp(image.data(), own ? reference.header : zt::LoaderHeader, 16) == 0,
                    "16-byte clear header"))
            return v;
        std::vector<std::uint8_t> clear(image.size() - 16);
        const int rc = zt::CbcDecryptCs2(own ? reference.cipherKey : zt::LoaderCipherKey, 128,
                                         own ? reference.cipherIv : zt::LoaderCipherIV, image.data() + 16,
                                         clear.data(), clear.size());
        if (!c.step("decrypt", rc == 0, "result " + std::to_string(rc)))
            return v;
        image.swap(clear);
    }
    if (model.elf != ElfKind::None && !CheckElf(c, model, image.data(), image.size()))
        return v;
    if (model.dca && !CheckDca(c, v, image.data(), image.size()))
        return v;
    if (!reference.imageFile.empty()) {
        const std::vector<std::uint8_t>& want = reference.image;
        std::string detail = "equals " + reference.imageFile;
        bool same = want.size() == image.size();
        if (!same) {
            detail = std::to_string(image.size()) + " bytes, " + reference.imageFile + " has " +
                     std::to_string(want.size());
        } else {
            // The configuration block stands where the marker's first bytes were.
            const bool config = v.hasConfig;
            const std::size_t from = v.configOffset, to = v.configOffset + zt::DcaLength;
            if (config && std::memcmp(want.data() + from, zt::DcaMarker, zt::DcaLength) != 0) {
                same = false;
                detail = "the configuration block is not where " + reference.imageFile + " has the marker";
            }
            for (std::size_t i = 0; same && i < want.size(); ++i) {
                if (config && i >= from && i < to)
                    continue;
                if (want[i] != image[i]) {
                    same = false;
                    detail = "differs from " + reference.imageFile + " at offset " + std::to_string(i);
                }
            }
        }
        if (!c.step("image", same, detail))
            return v;
    }
    v.accepted = true;
    return v;
}

} // namespace boxsim
