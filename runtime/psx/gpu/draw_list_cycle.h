#pragma once
// A guest draw list that loops would hang the console's DMA. The runtime refuses to follow it: the renderer
// is latched off for the rest of the process with the node and the guest code that wrote the link, and the
// game goes on (the latch is what the player sees).
#include <cstdint>
#include <string>
#include <string_view>

class Core;

namespace psx::gpu {

// Latches the renderer off with cause "draw-list cycle", subject "0x{address}, refused by {where}" and the
// detail.
void refuseDrawListCycle(Core& core, std::uint32_t address, std::string_view where, std::string_view detail);
// The last writer of the word at `address`, as text for a refusal.
std::string guestWriterOf(const Core& core, std::uint32_t address);

} // namespace psx::gpu
