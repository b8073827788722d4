// The recognised model's loader and flash parameters.
#pragma once
#include "common/BoxConstants.h"

#include "loader/LoaderImages.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace zt {

class LoaderSet;

struct TBoxInfo {
    std::uint8_t QX_LOADER[LoaderBufferSize]; // prepared loader, then its 4-byte trailer
    std::int32_t QX_LOADERSIZE;   // loader bytes, header included, trailer not
    std::int32_t QX_LOADERCRC;    // check value in the trailer
    std::int32_t QX_PING;         // flags: 0 no, -1 yes
    std::int32_t QX_LOCKBITS;
    std::int32_t QX_ERASE;
    std::int32_t QX_VERIFY;
    std::int32_t QX_BACKUP;
    std::int32_t QX_2NDSTAGE;
    std::int32_t QX_2NDSTAGEFLASH;
    std::int32_t QX_HTTPFLASH;
    std::int32_t QX_LOADADDR;     // where qxtest uploads go in the box's memory
    std::int32_t QX_PROGRESSMAX;  // progress bar maximum while the box flashes
    std::int32_t QX_FLASHBASE;    // first flash byte in the box's address space
    std::int32_t QX_FLASHOSSIZE;  // firmware area, from QX_FLASHBASE
    std::int32_t QX_FLASHSIZE;    // offset at which the flash ends
    std::int32_t QX_ERASEBLOCK;   // erase block size
};

// Zero-fills the whole record, loader buffer included.
void ClearBoxInfo(TBoxInfo& info);

// Prepares the loader of `model` (exact model name) in info.QX_LOADER and
// stores the model's parameters.  boxIpText and recoverBadSectors are read
// only for the models with a configuration block.  openFilter is set for
// the model's image files; saveFilter is given the same text.  A box
// address part that is not a decimal number raises EConvertError and leaves
// the parameters and the trailer of this call unset.
// With recovery on, recoveryLogText (message 89 in the caller's language) is
// logged.
// The loader image and the constants come from the build.
void GetLoader(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
               QString& openFilter, QString& saveFilter,
               const QString& recoveryLogText = QStringLiteral("Enabled recovery of bad sectors"));
// The same with the image and the constants of `loaders`.
void GetLoader(const LoaderSet& loaders, TBoxInfo& info, const QString& model, const QString& boxIpText,
               bool recoverBadSectors, QString& openFilter, QString& saveFilter,
               const QString& recoveryLogText = QStringLiteral("Enabled recovery of bad sectors"));

// What a model of the table is given: its loader image, whether the
// loader goes encrypted behind the clear header, and whether its commands
// include restoring the second stage (from the second-stage image).  In
// the table's order, one entry per model name.
struct LoaderUse {
    QString model;
    LoaderImage image;
    bool encrypted;
    bool secondStage;
};
std::vector<LoaderUse> LoaderUses();

} // namespace zt
