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
#include "loader/ImageCheck.h"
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

const char* FormName(const ImageForm form)
{
    return zt::ImageFormName(form);
}

std::vector<std::string> Check(const ImageEntry& entry, const Bytes& data)
{
    return zt::CheckImage(entry, data.data(), data.size());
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
            images.push_back(zt::MakeStandInImage(zt::CarriedImages[i], zt::BuildStandInSeed(i)));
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
