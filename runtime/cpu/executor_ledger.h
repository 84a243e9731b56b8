#pragma once
// The executor's counters: how guest execution went (runs, blocks, instructions, inline host services,
// block cache and invalidation work, interpreter fallbacks and refusals, budget ends). Mirrored counters
// are copied from the recompiler's cumulative statistics after each recompiler run that holds no exception
// (the next run's copy catches up); the others are counted by the executor. Translated code's inline RAM
// and scratchpad accesses count as the memory callbacks and the one-word invalidations they stand for. The
// ledger is five fixed text lines built from them.
#include "tallow/format.h"
#include "tallow/log.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cpu {

struct ExecutorCounters {
    std::uint64_t calls = 0;
    std::uint64_t translatedBlocks = 0;     // mirrored blocks_compiled
    std::uint64_t executedBlocks = 0;       // mirrored compiled_entries
    std::uint64_t executedInstructions = 0; // mirrored compiled + fallback instructions
    std::uint64_t hostDispatches = 0;
    std::uint64_t cacheHits = 0;   // mirrored lut_dispatches
    std::uint64_t cacheMisses = 0; // mirrored slow_path_calls
    std::uint64_t invalidations = 0;
    std::array<std::uint64_t, 7> invalidationsBySource{}; // by ExecutableWriteSource
    std::uint64_t faults = 0;
    std::uint64_t invalidationRecompCalls = 0;   // mirrored invalidations + inline_ram_stores
    std::uint64_t invalidationWordsExamined = 0; // mirrored invalidated_words + inline_ram_stores
    std::uint64_t invalidationGuardedCalls = 0;  // mirrored invalidations_without_code + inline_ram_stores
    std::uint64_t invalidationBlockScans = 0;    // mirrored blocks_scanned
    std::uint64_t invalidationRevokedBlocks = 0; // mirrored blocks_unlinked
    std::uint64_t memoryCallbacks = 0;
    std::uint64_t deviceClockCommits = 0;
    std::uint64_t deviceClockCommitInstructions = 0;
    std::uint64_t budgetExits = 0;
    std::uint64_t budgetExitsInCodeImage = 0;
    std::uint64_t budgetExitsOutsideCodeImage = 0;
    std::uint64_t fallbackCalls = 0;                 // mirrored fallbacks
    std::uint64_t fallbackInstructions = 0;          // mirrored fallback_instructions
    std::uint64_t fallbackRefusedCalls = 0;          // mirrored refusals
    std::uint64_t compilationFailed = 0;             // mirrored fallbacks of reason 3
    std::uint64_t selfModifyingCode = 0;             // reason 1
    std::uint64_t unsupportedBlock = 0;              // reason 2
    std::uint64_t loadDelayHazard = 0;               // reason 4
    std::uint64_t unsafeInstructionFetch = 0;        // reason 5
    std::uint64_t refusedCompilationFailed = 0;      // mirrored refusals of reason 3
    std::uint64_t refusedSelfModifyingCode = 0;      // reason 1
    std::uint64_t refusedUnsupportedBlock = 0;       // reason 2
    std::uint64_t refusedLoadDelayHazard = 0;        // reason 4
    std::uint64_t refusedUnsafeInstructionFetch = 0; // reason 5
    std::int64_t maxBlocksPerExecution = 0;          // the configured fallback block limit of the last run
};

// The five ledger lines, in order: guest, invalidations_by_source, invalidation_work, budget_exit,
// fallback.
std::vector<std::string> ledgerLines(const ExecutorCounters& counters);
// Logs each line as "{prefix}: {line}" on channel "guest".
void logLedger(const ExecutorCounters& counters, std::string_view prefix, tallow::Level level);

} // namespace psx::cpu
