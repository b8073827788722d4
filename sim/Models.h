// The boxes the simulator can be: banner, loader the boot code expects,
// which loader runs after it, and the memory map of that loader.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

enum class Family {
    ServiceLoader, // loader speaks the qxtest packet protocol
    SecondStage,   // loader is the second-stage HTTP loader
    NoLoader,      // the tool has no loader for this box; every upload is refused
};

enum class ElfKind { None, PpcBig, MipsLittle };

struct ModelInfo {
    std::string name;     // name on the command line ("QX1400")
    std::string boxType;  // model name the tool recognises ("QX14xx")
    std::string banner;   // exact banner bytes, NUL included
    Family family;
    std::uint32_t imageSize; // loader image bytes (without header and trailer)
    bool encrypted;          // 16-byte clear header, then CBC-CS2 ciphertext
    ElfKind elf;
    bool dca;                // loader carries a configuration block
    std::string loaderFile = {}; // the loader's name in a loader folder

    // Memory map of the service loader.
    std::uint32_t flashBase = 0x7F800000;
    std::uint32_t flashSize = 0;      // emulated flash bytes from flashBase
    std::uint32_t firmwareSize = 0;   // firmware area (largest image)
    std::uint32_t eraseBlock = 0x20000;
    int bootBlocks = 0;               // top blocks locked at power-on
    bool eraseOnCopy = false;         // programming erases each block first (NAND)
    std::uint32_t ramBase = 0x00800000;
    std::uint32_t ramSize = 0;
    std::uint32_t progressMax = 0;    // progress scale of OP_PROGRESS

    // Loader bytes the boot monitor expects: header, image and trailer.
    std::uint32_t uploadSize() const { return imageSize == 0 ? 0 : imageSize + (encrypted ? 16 : 0) + 4; }
};

// Looks a model up by its command-line name, case-insensitively; "KALTRO91"
// and "KALTRO 91" are the same box.  nullptr for an unknown name.
const ModelInfo* FindModel(const std::string& name);

// Every command-line name, for --help.
std::vector<std::string> ModelNames();

} // namespace boxsim
