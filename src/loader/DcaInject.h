// The loader configuration block (DCA) written over the marker text of a
// loader; used by GetLoader.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

namespace zt {

// Searches the first `length` bytes of buffer for DcaMarker.  Without one it
// logs "ERROR, no DCA found in Loader!" and returns -1, reading nothing else.
// Otherwise it logs the 1-based position (level 1), writes the block for
// the box address boxIpText over the first DcaLength bytes of the first
// occurrence and returns its 0-based position.  An address part that is not
// a decimal integer raises EConvertError before anything is written.  With
// recovery on, recoveryLogText (the caller's language) is logged at level 0.
std::ptrdiff_t InjectDca(std::uint8_t* buffer, std::size_t length, const QString& boxIpText, bool recoverBadSectors,
                         const QString& recoveryLogText = QStringLiteral("Enabled recovery of bad sectors"));

} // namespace zt
