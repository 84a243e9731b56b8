#pragma once
// Linked lists in guest RAM as DMA walks them: each node's header holds the payload word count in its top
// byte and the next node's address in its low 24 bits (0xFFFFFF ends the list).
#include <cstdint>

class Core;

namespace psx::dma {

// The payload words of the list that starts at `address`. `end` receives the address just after the last
// node's payload (the start when the list was refused or never ended); `refused` is set when the list
// declares more than kChainWordCap words, in which case the result is 0.
std::uint32_t chainWords(Core& core, std::uint32_t address, std::uint32_t* end, bool* refused);

} // namespace psx::dma
