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
LoaderVerdict CheckLoader(const ModelInfo& model, const std::vector<std::uint8_t>& upload);

} // namespace boxsim
