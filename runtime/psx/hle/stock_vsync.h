#pragma once
// The game library's VSync routine as a stock service: its address and the library's field-counter word,
// both measured by the title layer, which keeps the record for the whole process. A wait of this routine
// ends the current frame step. Main thread only.
#include <cstdint>

class Core;
class Game;

namespace psx::hle {

struct StockVSync {
    std::uint32_t address = 0;      // 0: none
    std::uint32_t fieldCounter = 0; // 0: not measured

    // Binds this record as the Game's frame boundary; only a named record, since the table keeps its
    // address.
    void bind(Game& game) const&;
    void bind(Game& game) const&& = delete;
    // The native VSync(mode), mode in a0.
    void serve(Core& core) const;
};

} // namespace psx::hle
