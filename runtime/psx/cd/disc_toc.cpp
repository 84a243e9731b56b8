/*
 * Answers two table-of-contents queries from the disc's track table, in BCD. Both functions first
 * put the whole table through one check, which also opens the disc when it lists no tracks yet, so
 * the arithmetic after it can rely on ordered, non-overlapping tracks. On a false return the
 * output pair is left as it was.
 */
#include "psx/cd/disc_toc.h"

namespace psx::disc_toc {
namespace {

using psx::cd::toBcd;

constexpr std::int64_t kLastAnswered = 449849; // absolute 99:59:74

// The table must hold tracks 1, 2, 3... in order, each with frames, starting at LBA 0 or later, ending
// inside the signed 32-bit LBA range and not overlapping the one before it.
bool checkedTable(psx::cd::Disc& disc) {
    if (disc.trackCount() == 0 && !disc.open()) return false;
    const int count = disc.trackCount();
    if (count < 1 || count > psx::cd::kMaxTracks) return false;
    std::int64_t previousEnd = 0;
    for (int i = 0; i < count; ++i) {
        const psx::cd::DiscTrackInfo& t = disc.track(i);
        if (t.number != i + 1 || t.start < 0 || t.frames == 0) return false;
        if (static_cast<std::int32_t>(t.postgap) < 0) return false;
        if (i > 0 && t.start < previousEnd) return false;
        const std::int64_t end = std::int64_t{t.start} + t.frames + t.postgap;
        if (end > 2147483647) return false;
        previousEnd = end;
    }
    return true;
}

} // namespace

bool track_range(psx::cd::Disc& disc, BcdPair& out) {
    if (!checkedTable(disc)) return false;
    out.first = toBcd(disc.track(0).number);
    out.second = toBcd(disc.track(disc.trackCount() - 1).number);
    return true;
}

bool track_start(psx::cd::Disc& disc, std::uint8_t bcdTrack, BcdPair& out) {
    if (!checkedTable(disc)) return false;
    if ((bcdTrack & 0x0F) > 9 || (bcdTrack >> 4) > 9) return false;
    const int number = (bcdTrack >> 4) * 10 + (bcdTrack & 0x0F);
    std::int64_t position = -1;
    if (number == 0) {
        const psx::cd::DiscTrackInfo& last = disc.track(disc.trackCount() - 1);
        // The lead-out begins where the last track ends: start 1000, 500 frames and a postgap of
        // 150 give LBA 1650.
        position = std::int64_t{last.start} + last.frames + last.postgap;
    } else {
        for (int i = 0; i < disc.trackCount(); ++i)
            if (disc.track(i).number == number) position = disc.track(i).start;
        if (position < 0) return false;
    }
    if (position > kLastAnswered) return false;
    // LBA 0 lies 150 frames (two seconds) into absolute time, so LBA 5000 is frame 5150, answered
    // as 01:08 with the odd frames dropped.
    const std::int64_t abs = position + 150;
    out.first = toBcd(static_cast<std::uint32_t>(abs / 4500));
    out.second = toBcd(static_cast<std::uint32_t>(abs / 75 % 60));
    return true;
}

} // namespace psx::disc_toc
