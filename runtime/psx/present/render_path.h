#pragma once
#include <cstdint>

namespace psx::present {

// How a field reaches the screen: replayed from its frame record at the internal resolution (a 24-bit
// display is still shown from VRAM), or the emulated VRAM shown as it is.
enum class RenderPath : std::uint8_t { record = 0, device = 1 };

} // namespace psx::present
