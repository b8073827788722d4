// Whether a file fits its place among the carried images (length, form,
// DCA marker count), and deterministic stand-ins that do.  Shared by the
// image tool (zentaro-mkimages), the loader folder read at start-up and the
// tests; plain C++, no Qt.
#pragma once
#include "loader/ImageTable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt {

// "raw image", "ELF 32-bit big-endian PowerPC", ...
const char* ImageFormName(ImageForm form);

// Everything about the bytes that does not fit `entry`, one text per
// problem ("is 43000 bytes long, expected 43040"); empty when they fit.
std::vector<std::string> CheckImage(const ImageEntry& entry, const std::uint8_t* data, std::size_t size);

// An image of the entry's length and form filled from `seed` (xorshift32),
// with the DCA marker where the entry wants one.  The same seed gives the
// same bytes on every build.
std::vector<std::uint8_t> MakeStandInImage(const ImageEntry& entry, std::uint32_t seed);

// The seed of the stand-in the build carries for the entry at `index` of
// CarriedImages.
inline constexpr std::uint32_t BuildStandInSeed(int index)
{
    return 0x5A7E0000u + static_cast<std::uint32_t>(index) * 0x9E3779B9u;
}

} // namespace zt
