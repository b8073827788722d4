// The report lines the second stage writes while it flashes an image it has
// received, and the faults that change them.
#pragma once
#include "sim/Faults.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

struct ReportInput {
    std::uint32_t size = 0;      // body bytes received
    std::uint32_t crc = 0;       // CRC-32/BZIP2 of the body
    std::uint32_t expected = 0;  // X-Content-CRC
    ProgressValues progress = ProgressValues::Normal;
    bool errorLine = false;      // --http-error-line
    bool endlessLine = false;    // --http-endless-line
    bool noReport = false;       // --http-no-report
    std::string extraLine;       // --http-extra-line
};

struct Report {
    std::vector<std::string> lines; // without their CR LF
    bool success = false;           // the last line is "*** 999 ..."
    bool endless = false;           // a line that never ends follows the lines
};

// The line that never ends starts with this and goes on with hex digits.
inline constexpr const char* EndlessLineStart = "--- 009 progress: ";

Report BuildReport(const ReportInput& in);

} // namespace boxsim
