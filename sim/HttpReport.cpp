#include "sim/HttpReport.h"

#include "sim/HostileProgress.h"

#include <cstdio>

namespace boxsim {

namespace {

std::string Format(const char* format, std::uint32_t a, std::uint32_t b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string Progress(const ReportInput& in, std::uint32_t done, bool twoNumbers, int index)
{
    return "--- 009 progress: " + HttpProgressText(in.progress, done, in.size, twoNumbers, index);
}

Report BuildPlainReport(const ReportInput& in)
{
    Report r;
    if (in.noReport)
        return r;
    if (in.crc != in.expected) {
        r.lines.push_back(Format("!!! 003 image checksum wrong (%u, header says %u)", in.crc, in.expected));
        return r;
    }
    if (in.size == 0) {
        r.lines.push_back("!!! 004 no image data");
        return r;
    }
    r.lines.push_back(Format("*** 010 image received, %u bytes, checksum %u ok", in.size, in.crc));
    r.lines.push_back("+++ erasing flash");
    constexpr int EraseSteps = 4;
    for (int i = 0; i <= EraseSteps; ++i)
        r.lines.push_back(Progress(in, static_cast<std::uint32_t>(std::uint64_t(in.size) * i / EraseSteps), true, i));
    r.lines.push_back("+++ writing image");
    if (in.endlessLine) {
        r.endless = true;
        return r;
    }
    constexpr int WriteSteps = 8;
    for (int i = 1; i <= WriteSteps; ++i) {
        const auto at = static_cast<std::uint32_t>(std::uint64_t(in.size) * i / WriteSteps);
        if (in.errorLine && i == WriteSteps / 2 + 1) {
            r.lines.push_back(Format("!!! 017 write error at %08x, bad block", at));
            return r;
        }
        r.lines.push_back(Progress(in, at, false, i - 1));
    }
    r.lines.push_back("+++ verifying image");
    r.lines.push_back(Format("*** 999 flashing done, %u bytes written", in.size));
    r.success = true;
    return r;
}

} // namespace

Report BuildReport(const ReportInput& in)
{
    Report r = BuildPlainReport(in);
    if (!in.extraLine.empty() && !r.lines.empty())
        r.lines.insert(r.lines.begin() + 1, in.extraLine);
    return r;
}

} // namespace boxsim
