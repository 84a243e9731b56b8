#include "cpu/recomp_executor.h"

#include "cpu/native_dispatch.h"
#include "cpu/recomp_executor_impl.h"
#include "cpu/side_effect_journal.h"
#include "psx/core/core.h"
#include "psx/debug/ot_attr.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "psx/hle/kernel_syscall.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace psx::cpu {

std::mutex RecompExecutor::Impl::lifecycleMutex_;
std::atomic<int> RecompExecutor::Impl::liveStates_{0};

const recomp_region_ops RecompExecutor::Impl::kMemoryOps = {
    executor_callbacks::storeByte, executor_callbacks::storeHalf,          executor_callbacks::storeWord,
    executor_callbacks::loadByte,  executor_callbacks::loadHalf,           executor_callbacks::loadWord,
    executor_callbacks::loadWord,  executor_callbacks::storeUnalignedWord,
};

namespace {

constexpr std::string_view kRecompExecutorChannel = "executor";
// The developers' statistics channel: the recompiler counts what only statistics need when the channel is
// on as its state is created (turning it on later changes nothing).
constexpr std::string_view kStatisticsChannel = "perf";

// The open-bus ranges cover exactly what lies above physical 0x1F000000 beside the mapped areas.
using Exec = RecompExecutor::Impl;
static_assert(Exec::kOpenBusMapFirst > RECOMP_MAP_MIRROR3 &&
              Exec::kOpenBusMapFirst + std::size(Exec::kOpenBusRanges) <= Exec::kCacheControlMapEntry &&
              Exec::kCacheControlMapEntry < RECOMP_MAP_CODE_BUFFER);
static_assert(Exec::kOpenBusRanges[0].first == 0x1F000000 &&
              Exec::kOpenBusRanges[0].first + Exec::kOpenBusRanges[0].second == kScratchBase &&
              Exec::kOpenBusRanges[1].first == kScratchBase + kScratchSize &&
              Exec::kOpenBusRanges[1].first + Exec::kOpenBusRanges[1].second == Exec::kIoBase &&
              Exec::kOpenBusRanges[2].first == Exec::kIoBase + Exec::kIoSize &&
              Exec::kOpenBusRanges[2].first + Exec::kOpenBusRanges[2].second == 0x1FC00000 &&
              Exec::kOpenBusRanges[3].first == 0x1FC00000 + Exec::kBiosSize &&
              std::uint64_t{Exec::kOpenBusRanges[3].first} + Exec::kOpenBusRanges[3].second == 0x20000000);

// Zeros behind the map entries of the open-bus ranges, as large as the largest of them. Stores never reach
// it (the entries have operations); it stays untouched .bss unless guest code is fetched from there.
std::uint8_t* openBusBacking() {
    static std::uint8_t zeros[RecompExecutor::Impl::kOpenBusBackingSize];
    return zeros;
}

ExecutionResult faultAt(std::uint32_t pc, std::uint64_t cycles, std::string detail) {
    return ExecutionResult{ExecutionExitReason::fault, pc, cycles, std::move(detail)};
}

// Makes a run's boundary context the active one for one recompiler segment and marks translated code as
// being on the host stack; restores both afterwards, also when the segment ends by an exception.
class SegmentScope {
public:
    SegmentScope(RecompExecutor::Impl& impl, RecompExecutor::Impl::BoundaryContext& context)
        : impl_(impl), previous_(impl.active) {
        impl_.active = &context;
        ++impl_.translatedDepth;
    }
    ~SegmentScope() {
        --impl_.translatedDepth;
        impl_.active = previous_;
    }
    SegmentScope(const SegmentScope&) = delete;
    SegmentScope& operator=(const SegmentScope&) = delete;

private:
    RecompExecutor::Impl& impl_;
    RecompExecutor::Impl::BoundaryContext* previous_;
};

// The guest word at pc when it lies in RAM or the scratchpad, else 0.
std::uint32_t guestWord(Core& core, std::uint32_t pc) {
    const std::uint8_t* host = core.host_ptr(GuestSpan{pc, 4});
    if (host == nullptr) return 0;
    std::uint32_t word = 0;
    std::memcpy(&word, host, 4);
    return word;
}

} // namespace

// --- Implementation record --------------------------------------------------------------------------------

RecompExecutor::Impl::Impl(Core& core_, PolicyFunction policy_)
    : core(core_), bios(std::make_unique<std::uint8_t[]>(kBiosSize)), policy(policy_) {
    ops.cop2_transfer = executor_callbacks::cop2Transfer;
    executor_callbacks::quietMoves(ops.cop2_quiet_moves, true);
    ops.cop2_operation = executor_callbacks::cop2Operation;
    ops.enable_ram = executor_callbacks::enableRam;
    ops.direct_io_query = nullptr;
    ops.code_emitted = nullptr;
    ops.block_boundary = executor_callbacks::blockBoundary;
    ops.block_boundary_user = this;
    ops.fallback_admission = executor_callbacks::fallbackAdmission;
    ops.fallback_admission_user = this;
    ops.context = this;
    ops.inline_access = &inlineAccess;
    // The stores that note a place are made inline, the place noted on the way.
    ops.placed_store = executor_callbacks::placedStore;
    // A block entry the hook marked repeatable moves the writer latch's current block and the watchdog's
    // last block, as the hook would have.
    ops.repeat_pc_sinks[0] = core.guestWriterLatch.currentBlockWord();
    ops.repeat_pc_sinks[1] = const_cast<std::uint32_t*>(&lastBlockPc);
    // A mark holds for the writer latch as it was at the mark (its calls and the call word it remembers),
    // so that a return to a caller, or a second call from one place, finds its marks still standing.
    ops.repeat_key = core.guestWriterLatch.key();
    ops.repeat_key_words = GuestWriterLatch::kKeyWords;

    map[RECOMP_MAP_RAM] = {0x00000000, kRamSize, core.ram, &kMemoryOps, nullptr};
    // The BIOS ROM is read-only: stores go to the I/O decoder, which drops them.
    map[RECOMP_MAP_BIOS] = {0x1FC00000, kBiosSize, bios.get(), &kMemoryOps, nullptr};
    map[RECOMP_MAP_SCRATCH] = {kScratchBase, kScratchSize, core.scratch, &kMemoryOps, nullptr};
    // The I/O window is backed by RAM only because the map needs host memory there; every access goes
    // through the operations.
    map[RECOMP_MAP_HW] = {kIoBase, kIoSize, core.ram, &kMemoryOps, nullptr};
    // The rest of physical 0x1F000000 and above (expansion areas, unmodelled I/O, past the BIOS) goes to the
    // I/O decoder as well, which answers there as it answers the interpreter's accesses (0, and all ones in
    // the part of expansion region 2 past the I/O window) and ignores stores. The entries are backed by
    // zeros only because the map needs host memory (an instruction fetch reads it).
    std::size_t next = kOpenBusMapFirst;
    for (const auto& [base, size] : kOpenBusRanges)
        map[next++] = {base, size, openBusBacking(), &kMemoryOps, nullptr};
    // The cache-control register is a plain word: loads read what stores left. (Its cache bits change
    // nothing here, since no cache is modelled.)
    map[kCacheControlMapEntry] = {kCacheControlAddress, 4, &cacheControl, nullptr, nullptr};
    map[RECOMP_MAP_MIRROR1] = {0x00200000, kRamSize, nullptr, nullptr, &map[RECOMP_MAP_RAM]};
    map[RECOMP_MAP_MIRROR2] = {0x00400000, kRamSize, nullptr, nullptr, &map[RECOMP_MAP_RAM]};
    map[RECOMP_MAP_MIRROR3] = {0x00600000, kRamSize, nullptr, nullptr, &map[RECOMP_MAP_RAM]};
}

RecompExecutor::Impl::~Impl() {
    if (state != nullptr) {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        psx::platform::Watchdog::forgetGuest(&lastBlockPc);
        recomp_destroy(state);
        state = nullptr;
        watch = nullptr;
        liveStates_.fetch_sub(1);
    }
    reach.reset();
}

bool RecompExecutor::Impl::ensureInitialized() {
    if (state != nullptr) return true; // only this executor's thread sets it
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (state != nullptr) return true;
    if (initAttempted) return false;
    initAttempted = true;
    const int previous = liveStates_.fetch_add(1);
    if (previous >= kMaxLiveStates) {
        liveStates_.fetch_sub(1);
        tallow::error(kRecompExecutorChannel,
                      "refusing to initialize a {}. Recomp machine in one process ({} already live)",
                      previous + 1, previous);
        return false;
    }
    inlineAccess.ram_tags = core.ownerLedger.ownerWords();
    ops.count_return_stack = tallow::channel_on(kStatisticsChannel);
    state = recomp_init("zentrix", map.data(), map.size(), &ops);
    if (state == nullptr) {
        liveStates_.fetch_sub(1);
        tallow::error(kRecompExecutorChannel, "Recomp initialization failed");
        return false;
    }
    watch = recomp_get_inline_watch(state);
    psx::platform::Watchdog::watchGuest(&lastBlockPc, recomp_get_registers(state)->gpr);
    return true;
}

void RecompExecutor::Impl::containException() noexcept {
    if (!contained) contained = std::current_exception();
    if (state != nullptr) recomp_set_exit_flags(state, RECOMP_EXIT_CHECK_INTERRUPT);
}

void RecompExecutor::Impl::rethrowContained() {
    if (!contained) return;
    std::exception_ptr pending = std::exchange(contained, nullptr);
    std::rethrow_exception(pending);
}

void RecompExecutor::Impl::copyCoreToRecomp() {
    recomp_registers* r = recomp_get_registers(state);
    std::memcpy(r->gpr, core.regs.r, sizeof core.regs.r);
    r->gpr[REG_LO] = core.regs.lo;
    r->gpr[REG_HI] = core.regs.hi;
    std::memcpy(r->cp0, core.cop0, sizeof core.cop0);
    core.gte.bind();
    std::memcpy(r->cp2d, core.gte.regs.dr, sizeof r->cp2d);
    std::memcpy(r->cp2c, core.gte.regs.cr, sizeof r->cp2c);
}

void RecompExecutor::Impl::copyRecompToCore(std::uint32_t pc) {
    const recomp_registers* r = recomp_get_registers(state);
    std::memcpy(core.regs.r, r->gpr, sizeof core.regs.r);
    core.regs.r[kZero] = 0;
    core.regs.hi = r->gpr[REG_HI];
    core.regs.lo = r->gpr[REG_LO];
    core.regs.pc = pc;
    std::memcpy(core.cop0, r->cp0, sizeof core.cop0);
    core.gte.bind();
    std::uint32_t words[64];
    std::memcpy(words, r->cp2d, sizeof r->cp2d);
    std::memcpy(words + 32, r->cp2c, sizeof r->cp2c);
    core.gte.writeBack(words);
}

RecompExecutor::Impl::GateInputs RecompExecutor::Impl::currentGateInputs() const {
    GateInputs in;
    const VertexPlaces& places = core.vertexPlaces;
    in.tracking = places.tracking();
    in.tables = places.tablesExist();
    in.rollback = core.writeRollback.armed();
    in.attribution = core.otAttr().slotCount != 0 || core.otAttrChannel.enabled();
    in.watch = core.storeWatch().armed();
    in.sink = core.codeInvalidation();
    in.block = core.guestWriterLatch.currentBlock();
    in.function = core.guestWriterLatch.currentFunction();
    in.dispatchDepth = core.guestCallAttribution.depth();
    in.dispatched = core.guestCallAttribution.top();
    in.revision = core.imageCatalog().revision();
    return in;
}

RecompExecutor::Impl::GateWords RecompExecutor::Impl::gateWords(const GateInputs& in) const {
    // With vertex places tracked, or their tables kept, the gates are watched: an access the watch
    // (syncWatch) does not name goes inline; a named load goes through the callbacks, which do the places'
    // part, and a named store goes on inline after placedStore noted its place, or after translated code
    // noted it itself for a register the copies name.
    const bool watched = in.tracking || in.tables;
    // An inline store books its invalidation count as this executor's, so it must be the machine's sink;
    // and ordering-table attribution and an armed store watch must see every store.
    const bool storeDuties = in.rollback || in.attribution || in.watch || in.sink != self;
    GateWords words{};
    words[0] = watched ? 2 : 1;
    if (storeDuties) return words;
    const std::uint32_t id = core.ownerLedger.knownPort(psx::present::WriterKind::guest);
    words[1] = id != 0 && watched ? id | 0x80000000u : id;
    // A scratchpad store books no owner, so its gate needs no writer id: a block that stores only there
    // (and never made its writer known) still stores inline.
    words[2] = watched ? 2 : 1;
    return words;
}

void RecompExecutor::Impl::syncWatch() {
    if (state == nullptr) return;
    applyDrops();
    // Host code ran that may have changed what the screen records were made from: the next GTE command
    // makes them again.
    watch->screens = 0;
    VertexPlaces& places = core.vertexPlaces;
    std::uint8_t* presence = places.presenceBytes();
    watch->words = presence != nullptr ? presence : recomp_watch_no_word;
    watch->registers = places.tracking() ? places.carriedMask() : 0;
    watch->loads = places.tracking() ? places.faceLoadFilter() : 0;
    // Every watched register's record is kept, so that a register the copies come to name later (a face
    // that ends) copies what it carries.
    for (std::uint32_t mask = watch->registers; mask != 0; mask &= mask - 1)
        watchRecord(static_cast<std::uint32_t>(__builtin_ctz(mask)));
    syncCopies();
}

void RecompExecutor::Impl::syncWatchedRegister(std::uint32_t reg) {
    const VertexPlaces& places = core.vertexPlaces;
    watch->registers = places.tracking() ? places.carriedMask() : 0;
    if (places.carries(reg)) watchRecord(reg & 31);
    syncCopies();
}

void RecompExecutor::Impl::syncCarriedRegister(std::uint32_t reg) {
    watch->registers = core.vertexPlaces.carriedMask();
    watchRecord(reg);
    // A place taken from the GTE was loaded from no word, so no face moves it: the register joins the
    // copies whenever there are any.
    const std::uint32_t bit = watch->records != nullptr ? 1u << reg : 0;
    watch->copies = (watch->copies | bit) & watch->registers;
}

// Translated code copies a carried register's record over a slot's as noteSlot writes it, the watch's bit
// numbers being the slots.
static_assert(sizeof(VertexPlaces::Stored) == RECOMP_WATCH_RECORD_BYTES);
static_assert(VertexPlaces::slotOf(0x1F800000u) == 0x80000u && VertexPlaces::slotOf(0x801FFFFCu) == 0x7FFFFu);

void RecompExecutor::Impl::watchRecord(std::uint32_t reg) {
    const VertexPlaces::Stored& carried = core.vertexPlaces.carried(reg);
    watch->values[reg] = carried.value;
    std::memcpy(watch->records_of[reg], &carried, sizeof carried);
}

void RecompExecutor::Impl::syncCopies() {
    VertexPlaces& places = core.vertexPlaces;
    VertexPlaces::Stored* table = places.inlineNoteTable();
    watch->records = reinterpret_cast<std::uint8_t*>(table);
    watch->copies = table != nullptr ? places.verbatimMask() & watch->registers : 0;
}

void RecompExecutor::Impl::noteScreens(std::uint32_t instruction) {
    if (watch == nullptr) return;
    const VertexPlaces& places = core.vertexPlaces;
    if (!places.tracking() || watch->records == nullptr || core.writeRollback.armed()) {
        watch->screens = 0;
        return;
    }
    // The command ran in a block whose latch the C-call wrapper made current before the call, and the
    // records serve only moves later in the same pass through that block: the owner stands for them.
    const std::uint32_t owner = core.guestWriterLatch.currentFunction();
    // Each record is the Stored of the slot's place (no adjustment), written as the eight-byte words
    // translated code reads it in right after the call: a read of words stored in other pieces would wait
    // for the stores to leave the store buffer.
    static_assert(sizeof watch->screen_records[0] == sizeof(VertexPlaces::Stored));
    static_assert(std::endian::native == std::endian::little);
    static_assert(offsetof(VertexPlaces::Stored, place) == 4 && offsetof(NotedPlace, owner) == 20 &&
                  offsetof(NotedPlace, adjustment) == 24);
    const auto pair = [](std::uint32_t low, std::uint32_t high) {
        return low | std::uint64_t{high} << 32;
    };
    const auto note = [&](std::uint32_t slot) {
        const psx::gte::ProjectedVertex vertex = core.gte.projected(slot);
        std::uint64_t* record = watch->screen_records[slot];
        record[0] = pair(vertex.word, std::bit_cast<std::uint32_t>(vertex.x));
        record[1] = pair(std::bit_cast<std::uint32_t>(vertex.y), std::bit_cast<std::uint32_t>(vertex.depth));
        record[2] = pair(std::bit_cast<std::uint32_t>(vertex.w), vertex.tag);
        record[3] = owner;
        record[4] = 0;
        record[5] = 0;
    };
    // RTPS (opcode 0x01, and 0x00, which runs as it) makes only SXY2; the other slots' records would be
    // made for vertices whose own command has long been noted, and a move of one goes through the client.
    if ((instruction & 0x3E) == 0) {
        note(2);
        watch->screens = 4;
        return;
    }
    for (std::uint32_t slot = 0; slot < Gte::kScreenSlots; ++slot)
        note(slot);
    watch->screens = 7;
}

void RecompExecutor::Impl::applyDrops() {
    if (watch == nullptr) return;
    // A register translated code made carry a screen record and then dropped has both bits; one dropped and
    // then made to carry has only its carry's.
    if (std::uint32_t carries = watch->carries; carries != 0) {
        watch->carries = 0;
        for (; carries != 0; carries &= carries - 1) {
            const auto reg = static_cast<std::uint32_t>(__builtin_ctz(carries));
            VertexPlaces::Stored carried;
            std::memcpy(&carried, watch->records_of[reg], sizeof carried);
            core.vertexPlaces.carry(reg, carried.value, carried.place);
        }
    }
    std::uint32_t drops = watch->drops;
    if (drops == 0) return;
    watch->drops = 0;
    for (; drops != 0; drops &= drops - 1)
        core.vertexPlaces.drop(static_cast<std::uint32_t>(__builtin_ctz(drops)));
}

void RecompExecutor::Impl::refreshInlineGates() {
    if (state == nullptr) return;
    std::uint32_t* gates = recomp_inline_gates(state);
    const GateInputs in = currentGateInputs();
    const GateWords words = gateWords(in);
    std::copy(words.begin(), words.end(), gates);
    gateInputs = in;
    syncWatch();
}

void RecompExecutor::Impl::refreshInlineGatesAfterCallback() {
    if (state == nullptr) return;
    // An open store gate holds the id the owner ledger gives this writer; the ledger never renumbers a
    // writer, so the id stands while the writer and the duties stay the same. A shut gate is looked at
    // again: the callback may have been the store that made the writer known.
    if (recomp_inline_gates(state)[1] != 0 && currentGateInputs() == gateInputs) return;
    refreshInlineGates();
}

bool RecompExecutor::Impl::gatesStand() const {
    if (state == nullptr) return true;
    const std::uint32_t* gates = recomp_inline_gates(state);
    const GateWords words = gateWords(currentGateInputs());
    return std::equal(words.begin(), words.end(), gates);
}

void RecompExecutor::Impl::mirrorStatistics() {
    const recomp_execution_stats& s = *recomp_get_execution_stats(state);
    ExecutorCounters& c = counters;
    // Inline accesses did what the memory callbacks would have counted: one callback each, and for a store
    // one invalidation of one word that met no translated code (RAM) or no RAM at all (scratchpad).
    const std::array<std::uint64_t, 3> inlineNow{s.inline_loads, s.inline_ram_stores, s.inline_scratch_stores};
    for (std::size_t i = 0; i < inlineNow.size(); ++i)
        if (inlineNow[i] < foldedInline[i]) foldedInline[i] = 0; // the statistics were reset
    const std::uint64_t loads = inlineNow[0] - foldedInline[0];
    const std::uint64_t stores = (inlineNow[1] - foldedInline[1]) + (inlineNow[2] - foldedInline[2]);
    foldedInline = inlineNow;
    c.memoryCallbacks += loads + stores;
    c.invalidations += stores;
    c.invalidationsBySource[static_cast<std::size_t>(ExecutableWriteSource::cpu)] += stores;
    c.translatedBlocks = s.blocks_compiled;
    c.executedBlocks = s.compiled_entries;
    c.executedInstructions = s.compiled_instructions + s.fallback_instructions;
    c.cacheHits = s.lut_dispatches;
    c.cacheMisses = s.slow_path_calls;
    c.invalidationRecompCalls = s.invalidations + s.inline_ram_stores;
    c.invalidationWordsExamined = s.invalidated_words + s.inline_ram_stores;
    c.invalidationGuardedCalls = s.invalidations_without_code + s.inline_ram_stores;
    c.invalidationBlockScans = s.blocks_scanned;
    c.invalidationRevokedBlocks = s.blocks_unlinked;
    c.fallbackCalls = s.fallbacks;
    c.fallbackInstructions = s.fallback_instructions;
    c.fallbackRefusedCalls = s.refusals;
    c.compilationFailed = s.fallbacks_by_reason[RECOMP_FALLBACK_JIT_COMPILE_FAILURE];
    c.selfModifyingCode = s.fallbacks_by_reason[RECOMP_FALLBACK_SELF_MODIFYING_CODE];
    c.unsupportedBlock = s.fallbacks_by_reason[RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW];
    c.loadDelayHazard = s.fallbacks_by_reason[RECOMP_FALLBACK_LOAD_DELAY_HAZARD];
    c.unsafeInstructionFetch = s.fallbacks_by_reason[RECOMP_FALLBACK_UNSAFE_FETCH];
    c.refusedCompilationFailed = s.refusals_by_reason[RECOMP_FALLBACK_JIT_COMPILE_FAILURE];
    c.refusedSelfModifyingCode = s.refusals_by_reason[RECOMP_FALLBACK_SELF_MODIFYING_CODE];
    c.refusedUnsupportedBlock = s.refusals_by_reason[RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW];
    c.refusedLoadDelayHazard = s.refusals_by_reason[RECOMP_FALLBACK_LOAD_DELAY_HAZARD];
    c.refusedUnsafeInstructionFetch = s.refusals_by_reason[RECOMP_FALLBACK_UNSAFE_FETCH];
}

void RecompExecutor::Impl::recordBudgetExit(std::uint32_t pc) {
    ++counters.budgetExits;
    if (core.imageCatalog().resolve(pc)) {
        ++counters.budgetExitsInCodeImage;
        return;
    }
    ++counters.budgetExitsOutsideCodeImage;
    tallow::error(
        "recomp",
        "budget exit reported resume pc 0x{:08X}, which is NOT in any loaded code image; guest execution "
        "will resume there. {} of {} budget exit(s) so far reported a pc outside every code image",
        pc, counters.budgetExitsOutsideCodeImage, counters.budgetExits);
}

std::optional<ExecutionResult> RecompExecutor::Impl::servicePendingWorkAt(BoundaryContext& context,
                                                                          std::uint64_t cycles) {
    servicePendingWork(core);
    if (std::optional<ExecutionResult> request = core.executionControl().consume(core.regs.pc, cycles))
        return request;
    // Work still pending after the service (an interrupt the BIOS emulation declined) must not stop the very
    // next boundary again.
    context.skipServiceOnce = core.pendingWorkWord() != 0;
    return std::nullopt;
}

// --- The run loop -----------------------------------------------------------------------------------------
// A call runs guest code as a series of recompiler segments. Each segment is one recomp_execute between a
// copy of the machine's registers in and out (runSegment); what the segment's exit flags ask for is decided
// afterwards (resolveExit): stop with a result, or service something on the host and run the next segment.
// Keeping the two apart keeps the accounting of a segment out of the many ways a run can end.

ExecutionResult RecompExecutor::Impl::executeWithBoundary(std::uint32_t pc,
                                                          std::optional<std::uint32_t> stopAt,
                                                          ExecutionBudget budget) {
    ++counters.calls;
    Run run;
    ExecutionResult result = runToExit(run, pc, stopAt, budget);
    if (result.reason == ExecutionExitReason::fault && !run.faultCounted) ++counters.faults;
    return result;
}

ExecutionResult RecompExecutor::Impl::runToExit(Run& run, std::uint32_t pc,
                                                std::optional<std::uint32_t> stopAt, ExecutionBudget budget) {
    if (translatedDepth != 0) {
        // A device reached from a guest load or store asked for guest code. Running it here would share the
        // recompiler state with the segment that is still on the stack.
        tallow::error(kRecompExecutorChannel,
                      "guest execution from 0x{:08X} was requested from inside translated code (a memory or "
                      "coprocessor callback of the block at 0x{:08X}); refused",
                      pc, lastBlockPc);
        return faultAt(pc, 0, "guest execution requested from inside translated code");
    }
    if (!ensureInitialized()) return faultAt(pc, 0, "Recomp initialization failed");

    run.pc = pc;
    run.budget = budget;
    run.context.stopAt = stopAt;
    run.context.policy = policy();
    counters.maxBlocksPerExecution = run.context.policy.configured;
    if (!run.context.policy.valid) {
        countFault(run);
        logLedger(counters, "invalid-policy", tallow::Level::error);
        return faultAt(
            pc, 0,
            tallow::format("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT={} is invalid; expected a non-negative "
                           "integer",
                           run.context.policy.configured));
    }
    if (budget.ticks == 0)
        return ExecutionResult{ExecutionExitReason::budgetExhausted, pc, 0, "cycle budget exhausted"};

    for (;;) {
        if (run.cycles >= budget.ticks)
            return ExecutionResult{ExecutionExitReason::budgetExhausted, run.pc, run.cycles,
                                   "cycle budget exhausted"};
        const std::uint32_t flags = runSegment(run);
        if (std::optional<ExecutionResult> exit = resolveExit(run, flags)) return std::move(*exit);
    }
}

// The segment's cycle target: twice the guest instructions it may run (the recompiler's cycle register
// counts two per instruction), no further than the next host turn or device event, so that those are met
// at a segment's end.
std::uint32_t RecompExecutor::Impl::segmentTarget(std::uint64_t remaining) const {
    if (core.game != nullptr) {
        const std::uint64_t due = core.hostTurnClock.ticksUntilDue(core);
        if (due != 0) remaining = std::min(remaining, due);
        const std::optional<psx::frame::CpuTicks> event = core.game->timing.ticksUntilDeviceEvent();
        if (event && *event != 0) remaining = std::min<std::uint64_t>(remaining, *event);
    }
    return static_cast<std::uint32_t>(2 * std::min<std::uint64_t>(remaining, 0x7FFFFFFF));
}

std::uint32_t RecompExecutor::Impl::runSegment(Run& run) {
    run.context.stopKind = kStopNone;
    run.context.stopTarget = 0;
    // Host code switches place tracking between segments only. Untracked, the MFC2 and CFC2 moves are
    // translated without the call that would hear of them; the code built for the other mode is dropped
    // when it switches, so no block runs in a mode it was not built for.
    std::uint32_t quiet[4];
    executor_callbacks::quietMoves(quiet, core.vertexPlaces.tracking());
    recomp_set_cop2_quiet_moves(state, quiet);
    copyCoreToRecomp();
    forgetRepeatableEntries();
    refreshInlineGates();
    recomp_reset_cycle_count(state, 0);
    const recomp_execution_stats* stats = recomp_get_execution_stats(state);
    const std::uint64_t startCompiled = stats->compiled_instructions;
    const std::uint64_t startFallback = stats->fallback_instructions;
    ledger.beginSegment(startCompiled + startFallback);
    const std::uint32_t target = segmentTarget(run.budget.ticks - run.cycles);

    run.segmentPc = run.pc;
    std::uint32_t next = run.pc;
    {
        SegmentScope segment(*this, run.context);
        SideEffectJournal::TranslatedExecutionScope journalScope(core);
        next = recomp_execute(state, run.pc, target);
        applyDrops();
    }
    copyRecompToCore(next);
    rethrowContained();
    if (core.sideEffectJournal != nullptr) core.sideEffectJournal->stopDeferredDiscardedRun();

    run.cycles += accountSegment(startCompiled, startFallback);
    run.pc = next;
    return recomp_exit_flags(state);
}

std::uint64_t RecompExecutor::Impl::accountSegment(std::uint64_t startCompiled, std::uint64_t startFallback) {
    mirrorStatistics();
    const recomp_execution_stats* stats = recomp_get_execution_stats(state);
    const std::uint64_t compiled = stats->compiled_instructions;
    const std::uint64_t interpreted = stats->fallback_instructions;
    if (observerReport.armed) {
        observerReport.jitInstructions += compiled - startCompiled;
        observerReport.fallbackInstructions += interpreted - startFallback;
    }
    const std::uint64_t delta = compiled + interpreted - startCompiled - startFallback;
    if (core.game != nullptr) {
        // The callbacks already committed the instructions of the segment that ran before them.
        for (std::uint64_t n = ledger.uncommitted(delta); n != 0;) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
            accountGuestInstructions(core, piece);
            n -= piece;
        }
        core.game->presenter.showIfDue();
    }
    return delta;
}

std::optional<ExecutionResult> RecompExecutor::Impl::resolveExit(Run& run, std::uint32_t flags) {
    if (std::optional<ExecutionResult> stop = stopOrFault(run, flags)) return stop;
    if ((flags & RECOMP_EXIT_SYSCALL) != 0) return resolveSyscall(run, flags);
    if ((flags & RECOMP_EXIT_BREAK) != 0) {
        handleBreak(core, (guestWord(core, run.pc) >> 6) & 0xFFFFF);
        const std::uint32_t next = resumeAfterException(run, flags);
        core.regs.pc = next;
        return ExecutionResult{ExecutionExitReason::hostService, next, run.cycles, "break"};
    }
    if ((flags & RECOMP_EXIT_BLOCK_BOUNDARY) != 0) return resolveBoundaryStop(run);
    if ((flags & RECOMP_EXIT_CHECK_INTERRUPT) != 0) {
        if (core.game != nullptr) servicePendingWork(core);
        if (std::optional<ExecutionResult> request =
                core.executionControl().consume(core.regs.pc, run.cycles))
            return request;
        run.pc = core.regs.pc;
        return std::nullopt;
    }
    if (run.cycles >= run.budget.ticks) {
        recordBudgetExit(run.pc);
        return ExecutionResult{ExecutionExitReason::budgetExhausted, run.pc, run.cycles,
                               "cycle budget exhausted"};
    }
    // The segment ended short of the budget with no flag: it reached its target (which stops at the next host
    // turn or device event) or a status or cause write found an interrupt due.
    if (core.game != nullptr && core.activeHostEntry == 0 && core.pendingWorkWord() != 0) {
        if (std::optional<ExecutionResult> serviced = servicePendingWorkAt(run.context, run.cycles))
            return serviced;
        run.pc = core.regs.pc;
    }
    return std::nullopt;
}

// The exits that end the run before anything the segment asked of the host: a fallback the policy refused,
// an observed store the recompiler cannot report, a stop requested by host code, a fault.
std::optional<ExecutionResult> RecompExecutor::Impl::stopOrFault(Run& run, std::uint32_t flags) {
    const BoundaryContext& context = run.context;
    if ((flags & RECOMP_EXIT_FALLBACK_REFUSED) != 0) {
        countFault(run);
        logLedger(counters, "threshold-exceeded", tallow::Level::error);
        return faultAt(context.refusedPc, run.cycles,
                       tallow::format("Recomp fallback refused before interpreter execution: reason={}, "
                                      "admitted_blocks={}, limit={}",
                                      recomp_fallback_reason_name(context.refusedReason),
                                      context.admittedFallbackBlocks, context.policy.maxBlocksPerExecution));
    }
    if ((flags & RECOMP_EXIT_OBSERVER_UNSUPPORTED) != 0)
        return faultAt(run.pc, run.cycles,
                       "Recomp selected-store observer rejected unsupported translated PC");
    if (std::optional<ExecutionResult> request = core.executionControl().consume(core.regs.pc, run.cycles))
        return request;
    if ((flags & (RECOMP_EXIT_SEGFAULT | RECOMP_EXIT_NOMEM | RECOMP_EXIT_UNKNOWN_OP)) != 0)
        return faultAt(run.pc, run.cycles, "Recomp execution fault");
    return std::nullopt;
}

// Where execution goes on after a break or system call at the run's pc: the next word, or, for one that ran
// in a branch's delay slot, where that branch leads, as the recompiler decided it.
std::uint32_t RecompExecutor::Impl::resumeAfterException(const Run& run, std::uint32_t flags) const {
    return (flags & RECOMP_EXIT_IN_DELAY_SLOT) != 0 ? recomp_exception_resume_pc(state) : run.pc + 4;
}

std::optional<ExecutionResult> RecompExecutor::Impl::resolveSyscall(Run& run, std::uint32_t flags) {
    // The exception frame names the branch for a system call in its delay slot, with Cause.BD set, as the
    // console's CPU does.
    const bool inDelaySlot = (flags & RECOMP_EXIT_IN_DELAY_SLOT) != 0;
    const std::uint32_t epc = inDelaySlot ? recomp_exception_branch_pc(state) : run.pc;
    const std::uint8_t answer = handleSyscall(core, epc, inDelaySlot);
    if (answer != 0)
        return faultAt(run.pc, run.cycles,
                       answer == 1 ? "unsupported syscall selector" : "syscall without game context");
    run.pc = resumeAfterException(run, flags);
    core.regs.pc = run.pc;
    return std::nullopt;
}

// A block boundary stopped the segment; the hook left the reason in the context.
std::optional<ExecutionResult> RecompExecutor::Impl::resolveBoundaryStop(Run& run) {
    switch (run.context.stopKind) {
    case kStopReturn:
        return ExecutionResult{ExecutionExitReason::guestReturn, run.context.stopTarget, run.cycles, {}};
    case kStopHostDispatch:
        return dispatchHostService(run);
    case kStopPendingWork:
        if (std::optional<ExecutionResult> serviced = servicePendingWorkAt(run.context, run.cycles))
            return serviced;
        run.pc = core.regs.pc;
        return std::nullopt;
    default:
        return faultAt(run.pc, run.cycles, "unclassified Recomp boundary stop");
    }
}

// Guest code reached an address host code serves: run the service, then go on where it returned to, unless
// the run's dispatch budget is spent or the service did not return.
std::optional<ExecutionResult> RecompExecutor::Impl::dispatchHostService(Run& run) {
    const std::uint32_t target = run.context.stopTarget;
    if (run.dispatches >= run.budget.hostDispatchLimit) {
        recordBudgetExit(target);
        return ExecutionResult{ExecutionExitReason::budgetExhausted, target, run.cycles,
                               "host dispatch budget exhausted"};
    }
    ++counters.hostDispatches;
    ExecutionResult dispatched = dispatchGuestHostService(core, target);
    dispatched.cycles += run.cycles;
    if (dispatched.returned()) {
        ++run.dispatches;
        run.pc = dispatched.pc;
        return std::nullopt;
    }
    if (dispatched.reason == ExecutionExitReason::fault)
        tallow::error(kRecompExecutorChannel,
                      "host dispatch to 0x{:08X} FAILED ({}); the block that produced this target began at "
                      "0x{:08X}",
                      target, dispatched.detail, run.segmentPc);
    return dispatched;
}

// --- Public interface -------------------------------------------------------------------------------------

RecompExecutor::RecompExecutor(Core& core, PolicyFunction policy)
    : impl_(std::make_unique<Impl>(core, policy)) {
    impl_->self = this;
}

RecompExecutor::~RecompExecutor() {
    const ExecutorCounters& c = impl_->counters;
    logLedger(c, "shutdown",
              c.fallbackCalls != 0 || c.fallbackRefusedCalls != 0 ? tallow::Level::warn
                                                                  : tallow::Level::info);
    reportStoreObserver(impl_->observerReport);
}

void RecompExecutor::attachFunctionReach(std::unique_ptr<FunctionReach> reach) {
    impl_->reach = std::move(reach);
}

ExecutionResult RecompExecutor::executeUntilExit(std::uint32_t pc, ExecutionBudget budget) {
    return impl_->executeWithBoundary(pc, std::nullopt, budget);
}

ExecutionResult RecompExecutor::executeFunction(std::uint32_t entry, std::uint32_t returnAddress,
                                                ExecutionBudget budget) {
    return impl_->executeWithBoundary(entry, returnAddress, budget);
}

void RecompExecutor::requestStop() {
    if (impl_->state != nullptr) recomp_set_exit_flags(impl_->state, RECOMP_EXIT_CHECK_INTERRUPT);
}

void RecompExecutor::invalidate(GuestAddressRange range, ExecutableWriteSource source) {
    ExecutorCounters& c = impl_->counters;
    ++c.invalidations;
    const auto index = static_cast<std::size_t>(source);
    if (index < c.invalidationsBySource.size()) ++c.invalidationsBySource[index];
    if (impl_->state != nullptr && !range.empty())
        recomp_invalidate(impl_->state, range.begin, range.end - range.begin);
}

void RecompExecutor::invalidateAll(ExecutableWriteSource source) {
    ExecutorCounters& c = impl_->counters;
    ++c.invalidations;
    const auto index = static_cast<std::size_t>(source);
    if (index < c.invalidationsBySource.size()) ++c.invalidationsBySource[index];
    if (impl_->state != nullptr) recomp_invalidate_all(impl_->state);
}

const ExecutorCounters& RecompExecutor::counters() const {
    return impl_->counters;
}

bool RecompExecutor::available() const {
    return impl_->state != nullptr || !impl_->initAttempted;
}

bool RecompExecutor::inTranslatedCode() const {
    return impl_->translatedDepth != 0;
}

std::uint32_t RecompExecutor::lastBlockPc() const {
    return impl_->lastBlockPc;
}

int RecompExecutor::liveStates() {
    return Impl::liveStates_.load();
}

} // namespace psx::cpu
