// What the boot code checks before it starts an uploaded loader.
#pragma once
#include "sim/Models.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

struct LoaderCheckStep {
    std::string check;  // "size", "trailer", "header", "decrypt", "elf", "dca", "dca-xor", ...
    bool ok;
    std::string detail;
};

// What the boot code of a box with the maker's boot code checks against
// (--loaders DIR): the constants of DIR/constants and the model's loader
// file.  Unset parts are the build's constants, and no comparison.
struct LoaderReference {
    bool hasConstants = false;
    std::uint8_t cipherKey[16] = {};
    std::uint8_t cipherIv[16] = {};
    std::uint8_t header[16] = {};
    std::string imageFile;           // DIR/loader-x.bin ("" when DIR has none for the model)
    std::vector<std::uint8_t> image; // its bytes
};

// Reads the reference for `model` from `dir`; false with *error when the
// folder, its constants file or the model's loader file cannot be read or
// the constants do not fit (the error never quotes them).
bool LoadLoaderReference(const std::string& dir, const ModelInfo& model, LoaderReference* reference,
                         std::string* error);

struct LoaderVerdict {
    bool accepted = false;
    std::string reason;                 // the check that failed ("" when accepted)
    std::string detail;                 // what it found
    std::vector<LoaderCheckStep> steps; // in order, up to the first failure
    bool hasConfig = false;             // a configuration block was read
    std::uint8_t ip[4] = {0, 0, 0, 0};  // the box address from it
    bool recover = false;               // its bad-sector recovery flag
    std::size_t configOffset = 0;       // where it sits in the (decrypted) image
};

// Checks the bytes the boot monitor received, as the box's boot code does,
// in this order, stopping at the first failure:
//   size     header + image + 4-byte trailer for the model
//   trailer  CRC-32 (reflected, from 0xFFFFFFFF, not inverted) of everything
//            before it, most significant byte first
//   header   (QX310, QX320) the clear 16-byte loader header
//   decrypt  (QX310, QX320) AES-128 CBC-CS2 with the loader key and IV
//   elf      (loaders C to H) ELF magic, 32-bit class, byte order and machine
//   dca      (loaders D to H) the configuration block in front of the rest
//            of the marker text; then dca-tags, dca-xor, dca-recover and
//            dca-address
//   image    (with a reference image) the upload equals the reference, but
//            for the 16 bytes of the configuration block in place of the
//            marker's first 16
// The header and the cipher are the reference's when it has constants,
// else the build's.
LoaderVerdict CheckLoader(const ModelInfo& model, const std::vector<std::uint8_t>& upload,
                          const LoaderReference& reference = LoaderReference());

} // namespace boxsim
