// Writing a file so that it is either wholly there or not changed at all.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

namespace zt {

// Writes size bytes to path through a temporary file in the same folder:
// written, flushed to the disk and only then renamed over path.  On any
// failure the temporary file is removed and whatever path held before is
// left as it was; *error (if given) says what failed.
bool WriteFileReplacing(const QString& path, const std::uint8_t* data, std::size_t size, QString* error = nullptr);

} // namespace zt
