#pragma once
// A title's logo picture as found drawn by the title: RGBA bytes, rows from the top.
#include <cstdint>
#include <vector>

namespace psx::host {

struct LogoImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

} // namespace psx::host
