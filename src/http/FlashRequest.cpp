#include "http/FlashRequest.h"

#include "common/BoxConstants.h"
#include "loader/Crc32.h"

#include <algorithm>

namespace zt {

QList<QByteArray> FlashRequestPieces(std::int64_t imageSize, std::uint32_t checksum)
{
    return {
        QByteArray(HttpFlashRequestLine),
        QByteArray(HttpContentLengthField) + QByteArray::number(static_cast<qlonglong>(imageSize)) + HttpFieldEnd,
        QByteArray(HttpContentTypeLine),
        QByteArray(HttpContentCrcField) + QByteArray::number(static_cast<qulonglong>(checksum)) + HttpFieldEnd,
        QByteArray(HttpHeaderEnd),
    };
}

void FlashChecksum::add(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // The routine counts in 16 bits.
        const auto piece = static_cast<std::uint16_t>(std::min<std::size_t>(length, 32768));
        register_ = CalcCrc32Msb(register_, bytes, piece);
        bytes += piece;
        length -= piece;
    }
}

} // namespace zt
