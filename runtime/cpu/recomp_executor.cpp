#include "cpu/recomp_executor.h"

#include "cpu/native_dispatch.h"
#include "cpu/recomp_executor_impl.h"
#include "cpu/side_effect_journal.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/hle/kernel_syscall.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <algorithm>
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

constexpr std::string_view kChannel = "executor";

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

    map[RECOMP_MAP_RAM] = {0x00000000, kRamSize, core.ram, &kMemoryOps, nullptr};
    map[RECOMP_MAP_BIOS] = {0x1FC00000, kBiosSize, bios.get(), nullptr, nullptr};
    map[RECOMP_MAP_SCRATCH] = {kScratchBase, kScratchSize, core.scratch, &kMemoryOps, nullptr};
    // The I/O window is backed by RAM only because the map needs host memory there; every access goes
    // through the operations.
    map[RECOMP_MAP_HW] = {kIoBase, kIoSize, core.ram, &kMemoryOps, nullptr};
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
        tallow::error(kChannel,
                      "refusing to initialize a {}. Recomp machine in one process ({} already live)",
                      previous + 1, previous);
        return false;
    }
    inlineAccess.ram_tags = core.ownerLedger.ownerWords();
    state = recomp_init("zentrix", map.data(), map.size(), &ops);
    if (state == nullptr) {
        liveStates_.fetch_sub(1);
        tallow::error(kChannel, "Recomp initialization failed");
        return false;
    }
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

void RecompExecutor::Impl::refreshInlineGates() {
    if (state == nullptr) return;
    std::uint32_t* gates = recomp_inline_gates(state);
    const VertexPlaces& places = core.vertexPlaces;
    gates[0] = places.tracking() ? 0 : 1;
    // An inline store books its invalidation count as this executor's, so it must be the machine's sink.
    const bool storeDuties = places.tracking() || places.tablesExist() || core.writeRollback.armed() ||
                             core.codeInvalidation() != self;
    gates[1] = storeDuties ? 0 : core.ownerLedger.knownPort(psx::present::WriterKind::guest);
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

ExecutionResult RecompExecutor::Impl::executeWithBoundary(std::uint32_t pc,
                                                          std::optional<std::uint32_t> stopAt,
                                                          ExecutionBudget budget) {
    ++counters.calls;
    ExecutionResult result = [&]() -> ExecutionResult {
        if (translatedDepth != 0) {
            // A device reached from a guest load or store asked for guest code. Running it here would share
            // the recompiler state with the segment that is still on the stack.
            tallow::error(
                kChannel,
                "guest execution from 0x{:08X} was requested from inside translated code (a memory or "
                "coprocessor callback of the block at 0x{:08X}); refused",
                pc, lastBlockPc);
            return faultAt(pc, 0, "guest execution requested from inside translated code");
        }
        if (!ensureInitialized()) return faultAt(pc, 0, "Recomp initialization failed");

        BoundaryContext context;
        context.stopAt = stopAt;
        context.policy = policy();
        counters.maxBlocksPerExecution = context.policy.configured;
        if (!context.policy.valid) {
            logLedger(counters, "invalid-policy", tallow::Level::error);
            return faultAt(
                pc, 0,
                tallow::format("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT={} is invalid; expected a non-negative "
                               "integer",
                               context.policy.configured));
        }
        if (budget.ticks == 0)
            return ExecutionResult{ExecutionExitReason::budgetExhausted, pc, 0, "cycle budget exhausted"};

        std::uint64_t cycles = 0;
        std::uint64_t dispatches = 0;
        for (;;) {
            if (cycles >= budget.ticks)
                return ExecutionResult{ExecutionExitReason::budgetExhausted, pc, cycles,
                                       "cycle budget exhausted"};
            context.stopKind = kStopNone;
            context.stopTarget = 0;
            copyCoreToRecomp();
            forgetRepeatableEntry();
            refreshInlineGates();
            recomp_reset_cycle_count(state, 0);
            const recomp_execution_stats* stats = recomp_get_execution_stats(state);
            const std::uint64_t startCompiled = stats->compiled_instructions;
            const std::uint64_t startFallback = stats->fallback_instructions;
            const std::uint64_t start = startCompiled + startFallback;
            ledger.beginSegment(start);

            std::uint64_t remaining = budget.ticks - cycles;
            if (core.game != nullptr) {
                const std::uint64_t due = core.hostTurnClock.ticksUntilDue(core);
                if (due != 0) remaining = std::min(remaining, due);
                const std::optional<psx::frame::CpuTicks> event = core.game->timing.ticksUntilDeviceEvent();
                if (event && *event != 0) remaining = std::min<std::uint64_t>(remaining, *event);
            }
            const auto target =
                static_cast<std::uint32_t>(2 * std::min<std::uint64_t>(remaining, 0x7FFFFFFF));

            const std::uint32_t segmentPc = pc;
            std::uint32_t next = pc;
            {
                SegmentScope segment(*this, context);
                TranslatedExecutionScope journalScope(core);
                next = recomp_execute(state, pc, target);
            }
            copyRecompToCore(next);
            rethrowContained();
            if (core.sideEffectJournal != nullptr) core.sideEffectJournal->stopDeferredDiscardedRun();

            mirrorStatistics();
            const std::uint64_t compiled = stats->compiled_instructions;
            const std::uint64_t interpreted = stats->fallback_instructions;
            if (observerReport.armed) {
                observerReport.jitInstructions += compiled - startCompiled;
                observerReport.fallbackInstructions += interpreted - startFallback;
            }
            const std::uint64_t delta = compiled + interpreted - start;
            if (core.game != nullptr) {
                for (std::uint64_t n = ledger.uncommitted(delta); n != 0;) {
                    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
                    accountGuestInstructions(core, piece);
                    n -= piece;
                }
                core.game->presenter.showIfDue();
            }
            cycles += delta;
            pc = next;

            const std::uint32_t flags = recomp_exit_flags(state);
            if ((flags & RECOMP_EXIT_FALLBACK_REFUSED) != 0) {
                logLedger(counters, "threshold-exceeded", tallow::Level::error);
                return faultAt(
                    context.refusedPc, cycles,
                    tallow::format("Recomp fallback refused before interpreter execution: reason={}, "
                                   "admitted_blocks={}, limit={}",
                                   recomp_fallback_reason_name(context.refusedReason),
                                   context.admittedFallbackBlocks, context.policy.maxBlocksPerExecution));
            }
            if ((flags & RECOMP_EXIT_OBSERVER_UNSUPPORTED) != 0)
                return faultAt(pc, cycles,
                               "Recomp selected-store observer rejected unsupported translated PC");
            if (std::optional<ExecutionResult> request =
                    core.executionControl().consume(core.regs.pc, cycles))
                return std::move(*request);
            if ((flags & (RECOMP_EXIT_SEGFAULT | RECOMP_EXIT_NOMEM | RECOMP_EXIT_UNKNOWN_OP)) != 0)
                return faultAt(pc, cycles, "Recomp execution fault");
            if ((flags & RECOMP_EXIT_IN_DELAY_SLOT) != 0)
                return faultAt(pc, cycles, "delay-slot exception continuation is unsupported");
            if ((flags & RECOMP_EXIT_SYSCALL) != 0) {
                const std::uint8_t answer = handleSyscall(core, pc);
                if (answer != 0)
                    return faultAt(pc, cycles,
                                   answer == 1 ? "unsupported syscall selector"
                                               : "syscall without game context");
                pc += 4;
                core.regs.pc = pc;
                continue;
            }
            if ((flags & RECOMP_EXIT_BREAK) != 0) {
                handleBreak(core, (guestWord(core, pc) >> 6) & 0xFFFFF);
                core.regs.pc = pc + 4;
                return ExecutionResult{ExecutionExitReason::hostService, pc + 4, cycles, "break"};
            }
            if ((flags & RECOMP_EXIT_BLOCK_BOUNDARY) != 0) {
                switch (context.stopKind) {
                case kStopReturn:
                    return ExecutionResult{ExecutionExitReason::guestReturn, context.stopTarget, cycles, {}};
                case kStopHostDispatch: {
                    const std::uint32_t target = context.stopTarget;
                    if (dispatches >= budget.hostDispatchLimit) {
                        recordBudgetExit(target);
                        return ExecutionResult{ExecutionExitReason::budgetExhausted, target, cycles,
                                               "host dispatch budget exhausted"};
                    }
                    ++counters.hostDispatches;
                    ExecutionResult dispatched = dispatchGuestHostService(core, target);
                    dispatched.cycles += cycles;
                    if (dispatched.returned()) {
                        ++dispatches;
                        pc = dispatched.pc;
                        continue;
                    }
                    if (dispatched.reason == ExecutionExitReason::fault)
                        tallow::error(
                            kChannel,
                            "host dispatch to 0x{:08X} FAILED ({}); the block that produced this target "
                            "began at 0x{:08X}",
                            target, dispatched.detail, segmentPc);
                    return dispatched;
                }
                case kStopPendingWork:
                    if (std::optional<ExecutionResult> serviced = servicePendingWorkAt(context, cycles))
                        return std::move(*serviced);
                    pc = core.regs.pc;
                    continue;
                default:
                    return faultAt(pc, cycles, "unclassified Recomp boundary stop");
                }
            }
            if ((flags & RECOMP_EXIT_CHECK_INTERRUPT) != 0) {
                if (core.game != nullptr) servicePendingWork(core);
                if (std::optional<ExecutionResult> request =
                        core.executionControl().consume(core.regs.pc, cycles))
                    return std::move(*request);
                pc = core.regs.pc;
                continue;
            }
            if (cycles >= budget.ticks) {
                recordBudgetExit(pc);
                return ExecutionResult{ExecutionExitReason::budgetExhausted, pc, cycles,
                                       "cycle budget exhausted"};
            }
            if (core.game != nullptr && core.activeHostEntry == 0 && core.pendingWorkWord() != 0) {
                if (std::optional<ExecutionResult> serviced = servicePendingWorkAt(context, cycles))
                    return std::move(*serviced);
                pc = core.regs.pc;
            }
        }
    }();
    if (result.reason == ExecutionExitReason::fault) ++counters.faults;
    return result;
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
