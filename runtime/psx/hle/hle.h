#pragma once
// The emulated console kernel of one Game. No BIOS image is present: the guest's calls through the A0, B0
// and C0 vectors reach dispatchBios, which serves them in host code on the machine's registers and guest
// memory. Hle keeps the kernel's host-side state (the heap's bookkeeping, the LoadExec file reader) and
// the interrupt controller's two words, which it stores and saves but which the machine raises,
// acknowledges and masks.
//
// The operations marked as neighbour operations (interrupts, events, the pad work area) come with the rest
// of the kernel emulation; until then they have no definition in the product, and tests link doubles.
//
// Guest execution, and with it every BIOS call, runs on the game thread; Hle holds no lock. A call may run
// guest code that makes further calls, so the dispatch is re-entrant.
#include "cpu/side_effect_journal.h"
#include "psx/core/guest_memory.h"
#include "psx/core/neighbour_op.h"
#include "psx/hle/bios_load_exec.h"

#include <array>
#include <cstdint>
#include <optional>

class Core;
class Game;

class Hle {
public:
    // What guest execution does at one of the two pad-work-area entries the emulation intercepts: the
    // entry at physical 0xE884 sets the pad flag word to 1, the one at 0xE894 sets it to 0.
    enum class PadWorkAreaAction : std::uint8_t { set = 0, clear = 1 };

    // One record of the kernel heap: a run of guest bytes, free or handed out.
    struct HeapBlock {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        std::uint32_t inUse = 0;
    };
    static constexpr int kHeapBlockCapacity = 4096;

    Game* game = nullptr;

    // --- Kernel heap (hle_heap.cpp) ---------------------------------------------------------------------
    // The records lie in address order and cover [heapBase, heapBase + heapSize) without gaps; after a free
    // no two neighbouring records are both free.
    std::uint32_t heapBase = 0;
    std::uint32_t heapSize = 0;
    bool heapInitialised = false;
    int heapBlockCount = 0;
    std::array<HeapBlock, kHeapBlockCapacity> heapBlocks{};
    std::uint32_t heapRefusals = 0; // allocations that found no block; not part of a saved state

    // --- LoadExec ----------------------------------------------------------------------------------------
    // Reads an executable from the disc; empty while no disc is bound.
    psx::hle::LoadExecReader loadExecReader;

    // Interrupt controller: status (pending bits) and mask, bits 0 to 10.
    std::uint32_t I_STAT = 0;
    std::uint32_t I_MASK = 0;

    // Serves BIOS call `number` (the low byte of t1) of table 'A', 'B' or 'C' with the arguments in a0 to
    // a3 and the result in v0. False, with nothing done, when the call is not implemented; the executor
    // then ends the guest run with a fault.
    bool dispatchBios(char table, std::uint32_t number);
    // `changes` unless the call is a C-library leaf of table A, which touches only guest registers and guest
    // memory (read by the side-effect journal of the override differential).
    psx::cpu::HostState biosCallKeepsHostState(char table, std::uint32_t number) const;

    // Starts the heap over the span, forgetting every earlier record (the refusal count is kept).
    void heapInit(GuestSpan span);
    // First fit of the size rounded up to 8 bytes; 0 for a size of 0, before InitHeap, or when nothing
    // fits (counted as a refusal).
    std::uint32_t heapAlloc(std::uint32_t size);
    // Frees the allocated block that starts at the address and merges free neighbours; anything else is
    // ignored.
    void heapFree(std::uint32_t address);
    // The size of the allocated block that starts at the address, else 0.
    std::uint32_t heapBlockSize(std::uint32_t address) const;
    // Merges every run of neighbouring free records into one.
    void heapCoalesce();

    // True when interrupt delivery is set up, no handler is running and no host service runs on the
    // machine.
    ZENTRIX_NEIGHBOUR_OP bool canDispatchInterrupt(const Core& core) const;
    // Marks every open, enabled event of the class whose specification intersects the mask as ready.
    ZENTRIX_NEIGHBOUR_OP void deliverEvent(std::uint32_t eventClass, std::uint32_t specMask);
    // The interrupt poll guest execution runs between blocks: owed DMA callbacks, then a pending enabled
    // interrupt when the BIOS state allows it. Clears the interrupt-pending bit when nothing is left.
    ZENTRIX_NEIGHBOUR_OP void irqPoll(Core* core);
    // The action at a pad-work-area entry while the pad service and the guest's work area are in place.
    ZENTRIX_NEIGHBOUR_OP std::optional<PadWorkAreaAction> padWorkAreaAction(std::uint32_t pc) const;
    ZENTRIX_NEIGHBOUR_OP void applyPadWorkAreaAction(PadWorkAreaAction action);

    // Whether pc is one of the two pad-work-area entries: the physical address with bit 4 ignored is
    // 0xE884.
    static constexpr bool isPadWorkAreaEntry(std::uint32_t pc) { return (pc & 0x1FFFFFEFu) == 0xE884u; }

private:
    Core& core() const;
    bool dispatchA(std::uint32_t number);
    bool dispatchB(std::uint32_t number);
    bool dispatchC(std::uint32_t number);
};
