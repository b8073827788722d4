// What each carried image must look like: its file name in the images
// folder, length, form and how often the DCA marker occurs in it.  Shared by
// the image tool (zentaro-mkimages), the embedding and the tests.
#pragma once
#include "loader/LoaderImages.h"

#include <cstddef>
#include <cstdint>

namespace zt {

enum class ImageForm {
    Raw,            // no ELF header
    ElfPpcBig,      // ELF, 32-bit, big-endian, PowerPC (e_machine 20)
    ElfMipsLittle,  // ELF, 32-bit, little-endian, MIPS (e_machine 8)
};

inline constexpr std::uint16_t ElfMachinePpc = 20;
inline constexpr std::uint16_t ElfMachineMips = 8;

struct ImageEntry {
    LoaderImage image;
    const char* fileName;
    std::size_t size;
    ImageForm form;
    int markers; // occurrences of DcaMarker
};

inline constexpr ImageEntry CarriedImages[] = {
    {LoaderImage::A, "loader-a.bin", 43040, ImageForm::Raw, 0},
    {LoaderImage::B, "loader-b.bin", 65568, ImageForm::Raw, 0},
    {LoaderImage::C, "loader-c.elf", 103128, ImageForm::ElfPpcBig, 0},
    {LoaderImage::D, "loader-d.elf", 369880, ImageForm::ElfMipsLittle, 1},
    {LoaderImage::E, "loader-e.elf", 381628, ImageForm::ElfMipsLittle, 1},
    {LoaderImage::F, "loader-f.elf", 429972, ImageForm::ElfMipsLittle, 1},
    {LoaderImage::G, "loader-g.elf", 301080, ImageForm::ElfPpcBig, 1},
    {LoaderImage::H, "loader-h.elf", 304352, ImageForm::ElfPpcBig, 1},
    {LoaderImage::SecondStage, "second-stage.bin", 86624, ImageForm::Raw, 0},
};

inline constexpr int ImageCount = sizeof(CarriedImages) / sizeof(CarriedImages[0]);

} // namespace zt
