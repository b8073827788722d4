#include "PreparedLoader.h"

#include "FuzzSupport.h"

#include <cstring>
#include <map>
#include <memory>

namespace zt::fuzz {

namespace {

struct PreparedLoader {
    std::unique_ptr<TBoxInfo> info; // null: the model has no row
    QString openFilter;
    bool checked = false; // the shortcut has been compared with the real thing
};

struct LastPrepared {
    const TBoxInfo* info = nullptr;
    std::int32_t size = -1;
    std::int32_t crc = 0;
};

bool AsLastLeft(const TBoxInfo& info, const LastPrepared& last)
{
    if (last.info != &info || info.QX_LOADERSIZE != last.size || info.QX_LOADERCRC != last.crc)
        return false;
    if (info.QX_LOADERSIZE < 0 || info.QX_LOADERSIZE > LoaderBufferSize - 4)
        return false;
    const std::uint8_t* t = info.QX_LOADER + info.QX_LOADERSIZE;
    const auto crc = std::uint32_t(info.QX_LOADERCRC);
    return t[0] == std::uint8_t(crc >> 24) && t[1] == std::uint8_t(crc >> 16) && t[2] == std::uint8_t(crc >> 8)
           && t[3] == std::uint8_t(crc);
}

} // namespace

void PrepareLoaderOnce(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
                 QString& openFilter, QString& saveFilter, const QString& recoveryLogText)
{
    static std::map<QString, PreparedLoader> prepared;
    static LastPrepared last;
    const QString key = model + u'|' + boxIpText + u'|' + (recoverBadSectors ? u'1' : u'0');
    auto found = prepared.find(key);
    if (found == prepared.end()) {
        PreparedLoader p;
        p.info = std::make_unique<TBoxInfo>();
        ClearBoxInfo(*p.info);
        QString saveFilterOfRow;
        GetLoader(*p.info, model, boxIpText, recoverBadSectors, p.openFilter, saveFilterOfRow, recoveryLogText);
        if (p.info->QX_LOADERSIZE <= 0) // every row carries a loader
            p.info.reset();
        found = prepared.emplace(key, std::move(p)).first;
    }
    PreparedLoader& p = found->second;
    const auto real = [&] {
        GetLoader(info, model, boxIpText, recoverBadSectors, openFilter, saveFilter, recoveryLogText);
        last = {&info, info.QX_LOADERSIZE, info.QX_LOADERCRC};
    };
    const std::size_t params = sizeof info.QX_LOADER; // where the parameters start
    if (!p.info) {
        if (!AsLastLeft(info, last)) {
            real();
        } else if (!p.checked) {
            p.checked = true;
            const std::int32_t size = info.QX_LOADERSIZE;
            const std::int32_t crc = info.QX_LOADERCRC;
            real();
            ZT_FUZZ_CHECK(info.QX_LOADERSIZE == size && info.QX_LOADERCRC == crc && AsLastLeft(info, last));
        }
        return;
    }
    if (!p.checked) {
        p.checked = true;
        real();
        ZT_FUZZ_CHECK(std::memcmp(info.QX_LOADER, p.info->QX_LOADER, std::size_t(p.info->QX_LOADERSIZE) + 4) == 0);
        ZT_FUZZ_CHECK(std::memcmp(reinterpret_cast<const char*>(&info) + params,
                                  reinterpret_cast<const char*>(p.info.get()) + params, sizeof info - params) == 0);
        ZT_FUZZ_CHECK(openFilter == p.openFilter && saveFilter == p.openFilter);
        return;
    }
    // The loader with its trailer and every parameter; the buffer beyond
    // keeps what an earlier, longer loader left, as the real preparation
    // leaves it.
    std::memcpy(info.QX_LOADER, p.info->QX_LOADER, std::size_t(p.info->QX_LOADERSIZE) + 4);
    std::memcpy(reinterpret_cast<char*>(&info) + params, reinterpret_cast<const char*>(p.info.get()) + params,
                sizeof info - params);
    openFilter = p.openFilter;
    saveFilter = p.openFilter;
    last = {&info, info.QX_LOADERSIZE, info.QX_LOADERCRC};
}

} // namespace zt::fuzz
