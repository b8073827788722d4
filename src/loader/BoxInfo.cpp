#include "BoxInfo.h"

#include "Crc32.h"
#include "DcaInject.h"
#include "ImageTable.h"
#include "LoaderCipher.h"
#include "LoaderSet.h"
#include "LoaderImages.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zt {

namespace {

constexpr std::int32_t Yes = -1;
constexpr std::int32_t No = 0;

const char* const NorFilter = "Sylvaran Flash Images (*.bin; *.img)|*.bin; *.img||";
const char* const NandFilter = "Sylvaran NAND Flash Images (*.nfi)|*.nfi||";

struct ModelRow {
    std::initializer_list<const char*> names;
    LoaderImage image;
    bool header; // LoaderHeader in front, image encrypted behind it
    bool dca;    // the image carries the DCA marker
    const char* filter;
    std::int32_t ping, lockbits, erase, verify, backup, secondStage, secondStageFlash, httpFlash;
    std::int32_t loadAddr, progressMax, flashBase, flashOsSize, flashSize, eraseBlock;
};

// clang-format off
const ModelRow ModelTable[] = {
    {{"QX110", "QX14xx", "KALTRO 91"}, LoaderImage::A, false, false, NorFilter,
     Yes, Yes, Yes, Yes, Yes, No, No, No,
     0x00800000, 100, 0x7F800000, 0x007C0000, 0x00800000, 0x00020000},
    {{"QX210"}, LoaderImage::B, false, false, NorFilter,
     Yes, Yes, Yes, Yes, Yes, No, No, No,
     0x00800000, 100, 0x7F800000, 0x007C0000, 0x00800000, 0x00020000},
    {{"QX220"}, LoaderImage::C, false, false, NandFilter,
     Yes, No, No, No, No, Yes, Yes, No,
     0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000},
    {{"QX230"}, LoaderImage::D, false, true, NandFilter,
     No, No, No, No, No, Yes, No, Yes,
     0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000},
    {{"QX310"}, LoaderImage::E, true, true, NandFilter,
     No, No, No, No, No, Yes, No, Yes,
     0x00800000, 0x04000000, 0x7F800000, 0x42000000, 0x00800000, 0x00020000},
    {{"QX320"}, LoaderImage::F, true, true, NandFilter,
     No, No, No, No, No, Yes, No, Yes,
     0x00800000, 0x10000000, 0x7F800000, 0x42000000, 0x00800000, 0x00020000},
    {{"QX110+"}, LoaderImage::G, false, true, NandFilter,
     No, No, No, No, No, Yes, No, Yes,
     0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000},
    {{"QX150PVR"}, LoaderImage::H, false, true, NandFilter,
     No, No, No, No, No, Yes, No, Yes,
     0x00800000, 0x02000000, 0x7F800000, 0x02000000, 0x00800000, 0x00020000},
};
// clang-format on

const ModelRow* FindRow(const QString& model)
{
    for (const ModelRow& row : ModelTable)
        for (const char* name : row.names)
            if (model == QLatin1String(name))
                return &row;
    return nullptr;
}

constexpr int HeaderLength = sizeof(LoaderConstants::header);
constexpr int TrailerLength = 4;

void PrepareRow(const LoaderSet& loaders, TBoxInfo& info, const ModelRow& row, const QString& boxIpText,
                bool recoverBadSectors, QString& openFilter, const QString& recoveryLogText)
{
    openFilter = QString::fromLatin1(row.filter);

    const EmbeddedImage image = loaders.image(row.image);
    std::uint8_t* buffer = info.QX_LOADER;
    std::size_t offset = 0;
    if (row.header) {
        std::memcpy(buffer, loaders.constants().header, HeaderLength);
        offset = HeaderLength;
    }
    std::memcpy(buffer + offset, image.data, image.size);
    info.QX_LOADERSIZE = static_cast<std::int32_t>(offset + image.size);

    if (row.dca)
        InjectDca(buffer, static_cast<std::size_t>(info.QX_LOADERSIZE), boxIpText, recoverBadSectors, recoveryLogText);

    if (row.header)
        EncryptLoader(buffer + HeaderLength, static_cast<std::size_t>(info.QX_LOADERSIZE) - HeaderLength,
                      loaders.constants().cipherKey, loaders.constants().cipherIv);

    info.QX_PING = row.ping;
    info.QX_LOCKBITS = row.lockbits;
    info.QX_ERASE = row.erase;
    info.QX_VERIFY = row.verify;
    info.QX_BACKUP = row.backup;
    info.QX_2NDSTAGE = row.secondStage;
    info.QX_2NDSTAGEFLASH = row.secondStageFlash;
    info.QX_HTTPFLASH = row.httpFlash;
    info.QX_LOADADDR = row.loadAddr;
    info.QX_PROGRESSMAX = row.progressMax;
    info.QX_FLASHBASE = row.flashBase;
    info.QX_FLASHOSSIZE = row.flashOsSize;
    info.QX_FLASHSIZE = row.flashSize;
    info.QX_ERASEBLOCK = row.eraseBlock;
}

// Every loader with the header in front and the trailer behind fits the
// buffer (zentaro-mkimages holds the carried images to these lengths).
constexpr bool AllFit()
{
    for (const ImageEntry& entry : CarriedImages)
        if (entry.size + HeaderLength + TrailerLength > static_cast<std::size_t>(LoaderBufferSize))
            return false;
    return true;
}
static_assert(AllFit(), "loader buffer too small");

} // namespace

void ClearBoxInfo(TBoxInfo& info)
{
    std::memset(&info, 0, sizeof info);
}

void GetLoader(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
               QString& openFilter, QString& saveFilter, const QString& recoveryLogText)
{
    GetLoader(*LoaderSet::BuiltIn(), info, model, boxIpText, recoverBadSectors, openFilter, saveFilter,
              recoveryLogText);
}

std::vector<LoaderUse> LoaderUses()
{
    std::vector<LoaderUse> uses;
    for (const ModelRow& row : ModelTable)
        for (const char* name : row.names)
            uses.push_back({QString::fromLatin1(name), row.image, row.header, row.secondStageFlash != No});
    return uses;
}

void GetLoader(const LoaderSet& loaders, TBoxInfo& info, const QString& model, const QString& boxIpText,
               bool recoverBadSectors, QString& openFilter, QString& saveFilter, const QString& recoveryLogText)
{
    const ModelRow* row = FindRow(model);
    if (row != nullptr)
        PrepareRow(loaders, info, *row, boxIpText, recoverBadSectors, openFilter, recoveryLogText);

    // The check value covers whatever QX_LOADERSIZE says is there; a value
    // that does not fit the buffer is held to it.
    const std::int32_t size = std::clamp<std::int32_t>(info.QX_LOADERSIZE, 0, LoaderBufferSize - TrailerLength);
    const std::uint32_t crc = CalcCrc32Pieces(0xFFFFFFFFu, info.QX_LOADER, static_cast<std::size_t>(size), 32768);
    info.QX_LOADERCRC = static_cast<std::int32_t>(crc);
    if (row != nullptr)
        saveFilter = openFilter;
    std::uint8_t* trailer = info.QX_LOADER + size;
    trailer[0] = static_cast<std::uint8_t>(crc >> 24);
    trailer[1] = static_cast<std::uint8_t>(crc >> 16);
    trailer[2] = static_cast<std::uint8_t>(crc >> 8);
    trailer[3] = static_cast<std::uint8_t>(crc);
}

} // namespace zt
