#pragma once
#include <cstdint>

namespace psx::picture {

// The last picture announced, kept by the machine; widths of -1 make the first build announce.
struct AnnouncedPicture {
    std::uint8_t aspect = 0;
    std::int32_t nativeWidth = -1;
    std::int32_t renderWidth = -1;
};

} // namespace psx::picture
