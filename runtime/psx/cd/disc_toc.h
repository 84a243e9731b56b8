#pragma once
// The two table-of-contents questions of the CD-ROM command set, answered from the disc's track table in
// BCD: the track range (GetTN) and a track's absolute start (GetTD). Main thread only.
#include "psx/cd/disc.h"

#include <cstdint>

namespace psx::disc_toc {

struct BcdPair {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    friend bool operator==(const BcdPair&, const BcdPair&) = default;
};

// (first track, last track).
bool track_range(psx::cd::Disc& disc, BcdPair& out);
// (minutes, seconds) of the track's absolute start; track 00 is the lead-out.
bool track_start(psx::cd::Disc& disc, std::uint8_t bcdTrack, BcdPair& out);

} // namespace psx::disc_toc
