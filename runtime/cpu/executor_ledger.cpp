/*
 * Turns one snapshot of executor counters into text and sends that text to the log. ledgerLines
 * only reads the counters and builds a fresh vector, so a caller can use the lines without logging
 * them. logLedger goes through the same function, so logged text and returned text cannot differ.
 */
#include "cpu/executor_ledger.h"

#include "cpu/write_invalidation.h"

namespace psx::cpu {

std::vector<std::string> ledgerLines(const ExecutorCounters& c) {
    std::vector<std::string> lines;
    lines.reserve(5);
    lines.push_back(tallow::format(
        "guest: calls={} translated_blocks={} executed_blocks={} executed_instructions={} host_dispatches={} "
        "cache_hits={} cache_misses={} memory_callbacks={} device_clock_commits={} "
        "device_clock_commit_instructions={} invalidations={} faults={}",
        c.calls, c.translatedBlocks, c.executedBlocks, c.executedInstructions, c.hostDispatches, c.cacheHits,
        c.cacheMisses, c.memoryCallbacks, c.deviceClockCommits, c.deviceClockCommitInstructions,
        c.invalidations, c.faults));

    std::string sources = "invalidations_by_source:";
    // A name and its count share one index, so the name table has to follow the order of the
    // counter array and cover all seven slots. Sources with a zero count are printed too.
    for (std::size_t i = 0; i < c.invalidationsBySource.size(); ++i)
        tallow::format_to(sources, " {}={}", kWriteSourceNames[i], c.invalidationsBySource[i]);
    lines.push_back(std::move(sources));

    // walks is derived here, not stored. Inline RAM stores are part of both operands and cancel
    // out: with 10 invalidations, 4 of them without code, and 5 inline stores, it is 15 - 9 = 6.
    // The subtraction is unsigned, so guarded calls must not exceed recompiler calls.
    lines.push_back(tallow::format(
        "invalidation_work: recomp_calls={} words_examined={} guarded_calls={} walks={} block_scans={} "
        "revoked_blocks={}",
        c.invalidationRecompCalls, c.invalidationWordsExamined, c.invalidationGuardedCalls,
        c.invalidationRecompCalls - c.invalidationGuardedCalls, c.invalidationBlockScans,
        c.invalidationRevokedBlocks));

    lines.push_back(tallow::format("budget_exit: exits={} pc_in_code_image={} pc_outside_code_image={}",
                                   c.budgetExits, c.budgetExitsInCodeImage, c.budgetExitsOutsideCodeImage));

    // Values match labels by position alone, and swapping two counters would still compile. Both
    // reason groups start with compilation_failed (reason 3), then follow reasons 1, 2, 4 and 5.
    lines.push_back(tallow::format(
        "fallback: max_blocks_per_execution={} calls={} instructions={} refused_calls={} "
        "compilation_failed={} "
        "self_modifying_code={} unsupported_block={} load_delay_hazard={} unsafe_instruction_fetch={} "
        "refused_compilation_failed={} refused_self_modifying_code={} refused_unsupported_block={} "
        "refused_load_delay_hazard={} refused_unsafe_instruction_fetch={}",
        c.maxBlocksPerExecution, c.fallbackCalls, c.fallbackInstructions, c.fallbackRefusedCalls,
        c.compilationFailed, c.selfModifyingCode, c.unsupportedBlock, c.loadDelayHazard,
        c.unsafeInstructionFetch, c.refusedCompilationFailed, c.refusedSelfModifyingCode,
        c.refusedUnsupportedBlock, c.refusedLoadDelayHazard, c.refusedUnsafeInstructionFetch));
    return lines;
}

void logLedger(const ExecutorCounters& counters, std::string_view prefix, tallow::Level level) {
    for (const std::string& line : ledgerLines(counters))
        tallow::log(level, "guest", tallow::format("{}: {}", prefix, line));
}

} // namespace psx::cpu
