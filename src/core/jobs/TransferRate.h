// The rate and time-left figures of an upload, as status bar panel 2 shows
// them: "uploading (N KiB/s)   approx. MM minutes and SS seconds left".
#pragma once
#include <QString>
#include <cstdint>

namespace zt {

// The two texts of the figures, in the current language (messages 56 and
// 57 of the catalogue).
struct TransferTexts {
    QString rate; // "uploading (%u KiB/s)"
    QString left; // "approx. %2.2u minutes and %2.2u seconds left"
};

// The panel text for `position` of `size` bytes sent in `elapsedMs`; empty
// while less than a second has passed.  The rate is in KiB per whole
// second; the time left follows from the bytes per whole second and is
// left out while that is 0 (a link slower than a byte per second).
QString TransferFigures(std::int64_t position, std::int64_t size, std::int64_t elapsedMs,
                        const TransferTexts& texts);

// Refreshes the figures at most once a second.
class TransferRate {
public:
    TransferRate(std::int64_t size, std::int64_t startMs, TransferTexts texts);

    // After a block: the new panel text when a refresh is due (at least a
    // whole second since the last one), otherwise an empty text and
    // `due` false.
    QString update(std::int64_t position, std::int64_t nowMs, bool* due = nullptr);

private:
    std::int64_t size_;
    std::int64_t start_;
    std::int64_t lastRefresh_;
    TransferTexts texts_;
};

} // namespace zt
