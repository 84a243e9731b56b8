#pragma once
// The BIOS and kernel emulation of one Game. Only what the machine core and guest execution use is
// declared so far: the interrupt controller's two words, which the emulation stores and saves but which
// the machine raises, acknowledges and masks, and the operations the machine and the executor call. The
// operations are defined by the kernel emulation itself; until it is built they have no definition in the
// product, and tests link doubles.
#include "cpu/side_effect_journal.h"
#include "psx/core/neighbour_op.h"

#include <cstdint>
#include <optional>

class Core;
class Game;

class Hle {
public:
    // What guest execution does at one of the two pad-work-area entries the emulation intercepts: the
    // entry at physical 0xE884 sets the pad flag word to 1, the one at 0xE894 sets it to 0.
    enum class PadWorkAreaAction : std::uint8_t { set = 0, clear = 1 };

    Game* game = nullptr;

    // Interrupt controller: status (pending bits) and mask, bits 0 to 10.
    std::uint32_t I_STAT = 0;
    std::uint32_t I_MASK = 0;

    // True when interrupt delivery is set up, no handler is running and no host service runs on the
    // machine.
    ZENTRIX_NEIGHBOUR_OP bool canDispatchInterrupt(const Core& core) const;
    // Marks every open, enabled event of the class whose specification intersects the mask as ready.
    ZENTRIX_NEIGHBOUR_OP void deliverEvent(std::uint32_t eventClass, std::uint32_t specMask);
    // The interrupt poll guest execution runs between blocks: owed DMA callbacks, then a pending enabled
    // interrupt when the BIOS state allows it. Clears the interrupt-pending bit when nothing is left.
    ZENTRIX_NEIGHBOUR_OP void irqPoll(Core* core);
    // Performs BIOS call `number` of table 'A', 'B' or 'C' natively; false (nothing done) when the call is
    // not implemented.
    ZENTRIX_NEIGHBOUR_OP bool dispatchBios(char table, std::uint32_t number);
    // Whether the BIOS call leaves host-side state untouched (read only for the side-effect journal).
    ZENTRIX_NEIGHBOUR_OP psx::cpu::HostState biosCallKeepsHostState(char table, std::uint32_t number) const;
    // The action at a pad-work-area entry while the pad service and the guest's work area are in place.
    ZENTRIX_NEIGHBOUR_OP std::optional<PadWorkAreaAction> padWorkAreaAction(std::uint32_t pc) const;
    ZENTRIX_NEIGHBOUR_OP void applyPadWorkAreaAction(PadWorkAreaAction action);

    // Whether pc is one of the two pad-work-area entries: the physical address with bit 4 ignored is
    // 0xE884.
    static constexpr bool isPadWorkAreaEntry(std::uint32_t pc) { return (pc & 0x1FFFFFEFu) == 0xE884u; }
};
