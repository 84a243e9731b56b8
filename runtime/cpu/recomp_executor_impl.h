#pragma once
// The executor's implementation record, shared by the run loop (recomp_executor.cpp), the callbacks
// translated code calls (executor_callbacks.cpp) and the store observer (store_observer.cpp). Beyond
// those, only white-box tests and benchmarks look inside.
#include "cpu/function_reach.h"
#include "cpu/host_turn.h"
#include "cpu/recomp_executor.h"
#include "recomp/recomp.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace psx::cpu {

struct RecompExecutor::Impl {
    static constexpr std::size_t kMapEntries = 18;
    static constexpr std::uint32_t kBiosSize = 0x80000;
    static constexpr std::uint32_t kIoBase = 0x1F801000;
    static constexpr std::uint32_t kIoSize = 0x2000;
    // Physical 0x1F000000 and above that neither the scratchpad, the I/O window nor the BIOS holds, as
    // (base, size); map entries from kOpenBusMapFirst on.
    static constexpr std::pair<std::uint32_t, std::uint32_t> kOpenBusRanges[] = {
        {0x1F000000, 0x00800000}, // expansion region 1
        {0x1F800400, 0x00000C00}, // between the scratchpad and the I/O window
        {0x1F803000, 0x003FD000}, // past the I/O window, up to the BIOS
        {0x1FC80000, 0x00380000}, // past the BIOS, to the end of the physical space
    };
    static constexpr std::size_t kOpenBusMapFirst = 9;
    // The cache-control register at 0xFFFE0130, at its recompiler address (KSEG2 stripped like KSEG1).
    static constexpr std::size_t kCacheControlMapEntry = 13;
    static constexpr std::uint32_t kCacheControlAddress = 0x5FFE0130;
    static constexpr std::uint32_t kOpenBusBackingSize = 0x00800000;

    // One run's view at block boundaries; lives on the stack of the run.
    struct BoundaryContext {
        std::optional<std::uint32_t> stopAt;
        bool skipServiceOnce = false;
        std::uint8_t stopKind = 0; // 0 none, 1 return address, 2 host-dispatch target, 3 pending work
        std::uint32_t stopTarget = 0;
        FallbackPolicy policy;
        std::uint64_t admittedFallbackBlocks = 0;
        std::uint32_t refusedPc = 0;
        std::uint32_t refusedReason = 0;
    };
    enum : std::uint8_t { kStopNone = 0, kStopReturn = 1, kStopHostDispatch = 2, kStopPendingWork = 3 };

    // One call's progress across its segments (recomp_executor.cpp).
    struct Run {
        BoundaryContext context;
        ExecutionBudget budget;
        std::uint32_t pc = 0;         // where the next segment starts
        std::uint32_t segmentPc = 0;  // where the last segment started
        std::uint64_t cycles = 0;     // guest instructions run so far
        std::uint64_t dispatches = 0; // host services dispatched so far
        bool faultCounted = false;    // the run's fault is in the ledger already (see countFault)
    };

    Impl(Core& core, PolicyFunction policy);
    ~Impl();

    bool ensureInitialized();
    ExecutionResult executeWithBoundary(std::uint32_t pc, std::optional<std::uint32_t> stopAt,
                                        ExecutionBudget budget);
    // The run loop: segments until an exit ends the call.
    ExecutionResult runToExit(Run& run, std::uint32_t pc, std::optional<std::uint32_t> stopAt,
                              ExecutionBudget budget);
    // Counts the run's fault now, for an exit that logs the ledger before it returns: the ledger it logs
    // holds that fault. Every other fault of a run is counted as the run returns it.
    void countFault(Run& run) {
        ++counters.faults;
        run.faultCounted = true;
    }
    // Runs one recompiler segment from run.pc and accounts for it; returns the segment's exit flags.
    std::uint32_t runSegment(Run& run);
    std::uint32_t segmentTarget(std::uint64_t remaining) const;
    std::uint64_t accountSegment(std::uint64_t startCompiled, std::uint64_t startFallback);
    // Decides what a segment's exit asks for: a result that ends the call, or nothing and the next segment
    // runs from run.pc.
    std::optional<ExecutionResult> resolveExit(Run& run, std::uint32_t flags);
    std::optional<ExecutionResult> stopOrFault(Run& run, std::uint32_t flags);
    std::optional<ExecutionResult> resolveSyscall(Run& run, std::uint32_t flags);
    std::uint32_t resumeAfterException(const Run& run, std::uint32_t flags) const;
    std::optional<ExecutionResult> resolveBoundaryStop(Run& run);
    std::optional<ExecutionResult> dispatchHostService(Run& run);
    std::optional<ExecutionResult> servicePendingWorkAt(BoundaryContext& context, std::uint64_t cycles);
    void recordBudgetExit(std::uint32_t pc);
    void copyCoreToRecomp();
    void copyRecompToCore(std::uint32_t pc);
    void mirrorStatistics();
    // Opens or shuts the gates of translated code's inline RAM and scratchpad accesses from the machine's
    // state: loads stay inline; stores stay inline while no per-store duty beyond the owner booking, the
    // invalidation test and the count is active and, for RAM, the writer running now is the owner ledger's
    // cached one (the store gate then holds its id; the scratchpad's gate needs none). With vertex places
    // tracked (or their tables kept) the gates are watched: the accesses the places care about do the
    // places' part on the way, through a callback or in translated code itself (see gateWords and
    // syncWatch). Called when a segment begins and at block boundaries that reach the hook.
    void refreshInlineGates();
    // The same when a callback of translated code returns, since only those run host code while a segment
    // is in progress: an open store gate stays as it is while nothing it was computed from has changed (a
    // plain device access changes none of it).
    void refreshInlineGatesAfterCallback();
    // Whether the gate words are what refreshInlineGates would write now (a repeated entry sets the RAM
    // store gate back to its writer's, which stands as well).
    bool gatesStand() const;
    // No block entry is repeatable without the block-boundary hook until the hook marks one again.
    void forgetRepeatableEntries() {
        if (state != nullptr) recomp_forget_repeatable_entries(state);
    }

    // An exception thrown by host code that translated code called is kept here and rethrown once the
    // recompiler has returned, so that it never unwinds through generated frames.
    void containException() noexcept;
    void rethrowContained();

    Core& core;
    RecompExecutor* self = nullptr;
    recomp_ops ops{};
    recomp_inline_access inlineAccess{};
    // Inline accesses already folded into the counters (loads, RAM stores, scratchpad stores).
    std::array<std::uint64_t, 3> foldedInline{};
    std::unique_ptr<std::uint8_t[]> bios;
    // The cache-control register: the guest reads back what it stored; the console's BIOS leaves 0x1E988.
    std::uint32_t cacheControl = 0x0001E988;
    std::array<recomp_memory_region, kMapEntries> map{};
    recomp_state* state = nullptr;
    recomp_inline_watch* watch = nullptr; // the state's, while it exists
    volatile std::uint32_t lastBlockPc = 0;
    // Whether the hook marks block entries repeatable (tests compare runs without it).
    bool repeatableEntries = true;
    // What the open store gate was computed from (see refreshInlineGatesAfterCallback).
    struct GateInputs {
        bool tracking = false, tables = false, rollback = false, attribution = false, watch = false;
        const void* sink = nullptr;
        std::uint32_t block = 0, function = 0, dispatchDepth = 0, dispatched = 0;
        std::uint64_t revision = 0;
        bool operator==(const GateInputs&) const = default;
    };
    GateInputs gateInputs;
    GateInputs currentGateInputs() const;
    // The gate words refreshInlineGates writes for these inputs.
    using GateWords = std::array<std::uint32_t, 3>;
    GateWords gateWords(const GateInputs& in) const;
    // Sets the watch from the vertex places: their presence bits (the watch reads the places' own bytes),
    // the registers that carry a place with the words they carry, the face-load filter, and the note table
    // with the copies (syncCopies). Host code that changes these (a callback or the run loop) calls this, or
    // one of the narrower syncs below, before translated code goes on. Translated code itself clears the
    // presence bit of a word it stores over (its stores are inline only while no rollback run is open),
    // moves registers a load overwrites to the watch's drops, notes the stores the copies name in the table
    // and carries the screen records (noteScreens); applyDrops hands its carries and drops to the places.
    void syncWatch();
    // The same after host code changed only what register `reg` carries, the watch otherwise as synced last
    // with the drops applied (a GTE move).
    void syncWatchedRegister(std::uint32_t reg);
    // The same after host code made register `reg` (1..31) carry a place it just took from the GTE, which
    // its stores note as it is.
    void syncCarriedRegister(std::uint32_t reg);
    // The watch's word and record of a carried register (reg 1..31).
    void watchRecord(std::uint32_t reg);
    // The watch's copies: the watched registers whose word stores translated code notes itself.
    void syncCopies();
    // Carries the places translated code took from the watch's screen records (an MFC2 of a screen register,
    // see noteScreens), then drops the places of the registers translated code moved to the watch's drops
    // (overwritten by a load). Host code calls this before it looks at the
    // carried places: every callback that reaches them, and the run loop when a segment ends.
    void applyDrops();
    // After GTE command `instruction`: leaves the place of each screen slot in the watch's screen records, as
    // the carry of an MFC2 of the slot's register would take it now, so that translated code carries it
    // itself; or no record when such a carry would not be made inline (places not tracked, no place table to
    // copy into, a rollback run open, whose journal the carry would have to join). After a single-vertex
    // transform only the new vertex's slot gets one: guest code moves that vertex out, and the vertices it
    // pushed down were moved out after the commands that made them.
    void noteScreens(std::uint32_t instruction);
    bool initAttempted = false;
    PolicyFunction policy;
    BoundaryContext* active = nullptr;
    ExecutorCounters counters;
    SegmentClockLedger ledger;
    StoreObserverCallback observerCallback = nullptr;
    void* observerUser = nullptr;
    StoreObserverReport observerReport;
    std::unique_ptr<FunctionReach> reach;

    // Nesting of recompiler segments in progress: non-zero while translated code is on the host stack.
    std::uint32_t translatedDepth = 0;
    std::exception_ptr contained;

    static std::mutex lifecycleMutex_;
    static std::atomic<int> liveStates_;
    static const recomp_region_ops kMemoryOps;

    static Impl& of(recomp_state* state) { return *static_cast<Impl*>(recomp_get_context(state)); }
};

// The callbacks handed to the recompiler (executor_callbacks.cpp; storeObserved in store_observer.cpp).
namespace executor_callbacks {
void storeByte(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address,
               std::uint8_t value);
void storeHalf(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address,
               std::uint16_t value);
void storeWord(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address,
               std::uint32_t value);
void storeUnalignedWord(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address,
                        std::uint32_t value);
std::uint8_t loadByte(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address);
std::uint16_t loadHalf(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address);
std::uint32_t loadWord(recomp_state* state, std::uint32_t instruction, void* host, std::uint32_t address);
// A store that notes a place, made inline by translated code (recomp_ops::placed_store): notes it.
void placedStore(recomp_state* state, std::uint32_t arg);
void cop2Operation(recomp_state* state, std::uint32_t instruction);
void cop2Transfer(recomp_state* state, std::uint32_t instruction, std::uint32_t value);
// The GTE moves cop2Transfer does nothing for with places tracked or not (recomp_ops::cop2_quiet_moves),
// which are translated inline.
void quietMoves(std::uint32_t quiet[4], bool tracking);
void enableRam(recomp_state* state, bool enabled);
int blockBoundary(recomp_state* state, std::uint32_t pc, std::uint32_t* newPc, void* user);
int fallbackAdmission(recomp_state* state, const recomp_fallback_event* event, void* user);
void storeObserved(const recomp_registers* registers, std::uint32_t pc, recomp_store_observer_phase phase,
                   std::uint32_t cycle, void* user);

// The place-tracking halves of the memory callbacks and of cop2Transfer; only executor_callbacks.cpp calls
// them.
void storedPlace(Core& core, std::uint32_t instruction, std::uint32_t address, std::uint32_t value);
void loadedPlace(Core& core, std::uint32_t instruction, std::uint32_t address, std::uint32_t value);
void transferPlace(Core& core, std::uint32_t instruction, std::uint32_t value);
} // namespace executor_callbacks

} // namespace psx::cpu
