#pragma once
// The emulated console kernel of one Game. No BIOS image is present: the guest's calls through the A0, B0
// and C0 vectors reach dispatchBios, which serves them in host code on the machine's registers and guest
// memory. Hle keeps the kernel's host-side state (the heap's bookkeeping, the event slots, the interrupt
// chain and critical section, the pad flags, the device count, the LoadExec file reader) and the interrupt
// controller's two words, which it stores and saves but which the machine raises, acknowledges and masks.
//
// Interrupts reach the guest through irqPoll (hle_irq.cpp): DMA completion callbacks, the priority chain
// of interrupt elements and the custom exception exit, each guest routine run as a nested guest call inside
// an InterruptScope. Kernel events and the device table are in hle_events.cpp; system calls and the pad
// work area in kernel_syscall.cpp.
//
// Guest execution, and with it every BIOS call, runs on the game thread; Hle holds no lock. A call may run
// guest code that makes further calls, so the dispatch is re-entrant.
#include "cpu/side_effect_journal.h"
#include "psx/core/guest_memory.h"
#include "psx/hle/bios_load_exec.h"
#include "psx/platform/guest_context_scope.h"

#include <array>
#include <cstdint>
#include <optional>

namespace psx::cpu {
struct ExecutionResult;
}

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
    std::uint32_t heapInitialised = 0; // 1 once InitHeap has run
    int heapBlockCount = 0;
    std::array<HeapBlock, kHeapBlockCapacity> heapBlocks{};
    std::uint32_t heapRefusals = 0; // allocations that found no block; not part of a saved state

    // --- LoadExec ----------------------------------------------------------------------------------------
    // Reads an executable from the Game's disc; set when the Game is wired, empty before.
    psx::hle::LoadExecReader loadExecReader;

    // Interrupt controller: status (pending bits) and mask, bits 0 to 10.
    std::uint32_t I_STAT = 0;
    std::uint32_t I_MASK = 0;

    // Serves BIOS call `number` (the low byte of t1) of table 'A', 'B' or 'C' with the arguments in a0 to
    // a3 and the result in v0. False when the call is not implemented, with nothing done but a count in the
    // card's syscall log (tables A and B); the executor then ends the guest run with a fault.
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

    // --- Interrupts and exception exits (hle_irq.cpp) ----------------------------------------------------
    static constexpr int kIrqChainMax = 8;
    // An element the guest entered with SysEnqIntRP: its guest address and priority (0 is walked first).
    struct ChainEntry {
        std::uint32_t element = 0;
        std::uint32_t priority = 0;
    };
    // Cleared and set by the critical-section system calls.
    std::uint32_t interruptsEnabled = 1;
    // Sorted by ascending priority; equal priorities in the order entered.
    std::array<ChainEntry, kIrqChainMax> irqChain{};
    int irqChainCount = 0;
    // Non-zero while guest code runs inside an InterruptScope.
    std::uint32_t inGuestCallback = 0;
    // The jump buffer of the custom exception exit (B0:0x19); 0 for the default exit.
    std::uint32_t customExitBuffer = 0;
    // Non-zero only while the custom exit's code runs; the only time B0:0x17 is allowed.
    std::uint32_t customExitActive = 0;
    // Not part of a saved state.
    std::uint32_t declinedCriticalSection = 0;
    std::uint32_t declinedNested = 0;
    std::uint32_t declinedTransient = 0;
    std::uint32_t declineLinesLogged = 0;
    std::uint32_t lastUnclaimedMask = 0xFFFFFFFFu;

    // A guest routine run as an interrupt by the runtime's host code: the register file is saved and put
    // back as a block when the scope ends (a host exception included); the outermost scope starts the routine
    // on the kernel's exception stack with ra at the parking address, so the routine's return ends the call.
    // The title's field delivery (game/frame/vsync_sync.cpp) keeps the interrupted registers by its own copy.
    class InterruptScope {
    public:
        InterruptScope(Hle& hle, Core& core);
        ~InterruptScope();
        InterruptScope(const InterruptScope&) = delete;
        InterruptScope& operator=(const InterruptScope&) = delete;

    private:
        Hle& hle_;
        psx::platform::GuestContextScope saved_;
        bool nested_;
    };

    // The interrupt poll guest execution runs between blocks: owed DMA callbacks, then a pending enabled
    // interrupt through the priority chain and the custom exception exit when the kernel state allows it.
    // Outside a critical section and a running guest callback, clears the interrupt-pending bit when nothing
    // is left to deliver.
    void irqPoll(Core* core);
    // Interrupts enabled, no guest callback running and no host service running on the machine.
    bool canDispatchInterrupt(const Core& core) const;
    // Runs the guest routine with no arguments inside an InterruptScope on the current turn's budget.
    psx::cpu::ExecutionResult runAsInterrupt(Core& core, std::uint32_t entry);
    // C0:0x02 and C0:0x03.
    void irqEnq(std::uint32_t priority, std::uint32_t element);
    void irqDeq(std::uint32_t element);
    // I_STAT AND I_MASK is not zero and something can take it: a custom exit, a chain element or the CD
    // library.
    bool irqDeliverable(Core& core, bool cdWants);
    // Clears the machine's interrupt-pending bit when no DMA callback is owed and nothing is deliverable.
    void disarmIrqGateIfIdle(Core& core, bool cdWants);
    // Counts a declined delivery by its cause, only while channel "irq" is on.
    void countDecline(const Core& core);

    // --- Events and the device table (hle_events.cpp) ---------------------------------------------------
    static constexpr int kEventSlots = 16;
    static constexpr std::uint32_t kEventHandleBase = 0xF1000000u;
    static constexpr std::uint32_t kEventModeCallback = 0x1000u;
    static constexpr std::uint32_t kEventModeMark = 0x2000u;
    struct EventSlot {
        std::uint32_t inUse = 0;
        std::uint32_t enabled = 0;
        std::uint32_t status = 0; // 1 once delivered
        std::uint32_t eventClass = 0;
        std::uint32_t spec = 0;
        std::uint32_t mode = 0;
        std::uint32_t handler = 0;
    };
    std::array<EventSlot, kEventSlots> events{};
    // Non-zero while a handler started by a delivery runs.
    std::uint32_t eventDeliveryDepth = 0;
    static constexpr int kDeviceMax = 4;
    std::uint32_t deviceCount = 0;

    // Marks every open, enabled event of the class whose spec intersects the mask as delivered and runs the
    // handlers of those in callback mode as interrupts; while such a handler runs, a further delivery only
    // marks. A handler that does not return ends the delivery, the events after it left unmarked.
    void deliverEvent(std::uint32_t eventClass, std::uint32_t specMask);
    void unDeliverEvent(std::uint32_t eventClass, std::uint32_t specMask);
    // The slot of a valid handle, else -1.
    int eventIndex(std::uint32_t handle) const;
    // The guest address of the device block with this name, or 0.
    std::uint32_t deviceFind(const char* name) const;
    void deviceAdd(const char* name);
    void deviceUnhook(std::uint32_t block);

    // --- System calls and the pad work area (kernel_syscall.cpp) ----------------------------------------
    std::uint32_t workAreaInstalled = 0;
    std::uint8_t padInitialised = 0;
    std::uint8_t padStarted = 0;

    void workAreaInit();
    // B0:0x12 to 0x14; false for any other number.
    bool dispatchPadBios(std::uint32_t number);
    // The action at a pad-work-area entry while the guest's work area is in place.
    std::optional<PadWorkAreaAction> padWorkAreaAction(std::uint32_t pc) const;
    void applyPadWorkAreaAction(PadWorkAreaAction action);
    // Whether the host's pad delivery into the guest's BIOS pad buffers runs this field.
    bool biosPadShouldService() const;

    // Whether pc is one of the two pad-work-area entries: the physical address with bit 4 ignored is
    // 0xE884.
    static constexpr bool isPadWorkAreaEntry(std::uint32_t pc) { return (pc & 0x1FFFFFEFu) == 0xE884u; }

private:
    Core& core() const;
    bool dispatchA(std::uint32_t number);
    bool dispatchB(std::uint32_t number);
    bool dispatchC(std::uint32_t number);
    bool dispatchEventBios(std::uint32_t number);
};

namespace psx::hle {

// Thrown by B0:0x17 while a custom exception exit runs, caught by dispatchInterruptCustomExit.
struct ReturnFromException {};

// Guest addresses of the kernel emulation: its exception stack, the parking return address of an interrupt
// routine, and the pad flag word.
inline constexpr std::uint32_t kExceptionStack = 0x8000E000u;
inline constexpr std::uint32_t kInterruptReturnAddress = 0xDEAD0000u;
inline constexpr std::uint32_t kPadFlagWord = 0x000074B8u;

// Loads sp, fp, s0 to s7 and gp (not ra) from a jump buffer; false for a buffer of 0.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer);
// Runs the custom exit's code at the buffer's saved ra: 0 when there is none (or no continuation), 1 when
// it left by B0:0x17, 2 when the continuation returned.
using CustomExitContinuation = void (*)(Core*, std::uint32_t target);
int dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, CustomExitContinuation continuation);
// The continuation of the poll: the target as a guest call that must return to its caller.
void dispatchCustomExceptionExit(Core* core, std::uint32_t target);
void traceInterruptCustomExit(Core* core, std::uint32_t buffer);
// B0:0x17: throws ReturnFromException while a custom exit runs; aborts otherwise.
[[noreturn]] void returnFromException(bool active);

} // namespace psx::hle
