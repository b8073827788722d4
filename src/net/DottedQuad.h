// Address texts of the form a.b.c.d, as the ping and the ARP lookup read
// them (module-internal).
#pragma once
#include <QString>
#include <cstdint>

namespace zt {

// Four decimal numbers separated by "."; the fourth runs to the end of the
// text, so "1.2.3.4.5" fails.  Each number is cut to its low 8 bits.  On
// success value is (a << 24) | (b << 16) | (c << 8) | d.
bool ParseDottedQuad(const QString& text, std::uint32_t& value);

} // namespace zt
