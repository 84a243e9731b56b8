#pragma once
// A guest draw list that loops would hang the console's DMA. The runtime refuses to follow it: the walk ends
// there and the renderer is latched off for the rest of the process with the node and what the walk found
// (the ordering-table walk names the guest code that wrote the link); the run then ends on that fault and
// shows it to the player. A machine without a renderer only logs the refusal.
#include <cstdint>
#include <string>
#include <string_view>

class Core;

namespace psx::gpu {

// Brent's cycle check over the nodes of a guest list: one compare per node and no memory. The checkpoint
// starts at the first node and moves to the node reached after 2, 4, 8, ... further steps, so a loop is
// caught once a checkpoint lies inside it and the walk comes round to it again.
struct ListCycleCheck {
    explicit ListCycleCheck(std::uint32_t first) : checkpoint(first) {}

    // Takes the node after the last one taken; true when it is the checkpoint: the list loops.
    bool loopsAt(std::uint32_t node) {
        if (node == checkpoint) return true;
        if (++lambda == power) {
            checkpoint = node;
            power *= 2;
            lambda = 0;
        }
        return false;
    }

    std::uint32_t checkpoint;
    std::uint64_t power = 2;  // steps after which the checkpoint moves
    std::uint64_t lambda = 0; // steps since it moved
};

// Latches the renderer off with cause "draw-list cycle", subject "0x{address}, refused by {where}" and the
// detail; without a renderer, logs the same as an error.
void refuseDrawListCycle(Core& core, std::uint32_t address, std::string_view where, std::string_view detail);
// The last writer of the word at `address`, as text for a refusal.
std::string guestWriterOf(const Core& core, std::uint32_t address);

} // namespace psx::gpu
