/*
 * Decides for each override call whether to shadow it, runs the shadow and tallies the outcome per
 * key. Control enters at intercept, which filters by busy flag, selectors and sampling rule before
 * handing the key's statistics to shadow; shadow passes exactly one outcome to record on each path
 * that returns. The statistics in keys_ are the shared state: intercept advances the call counters
 * before shadow runs, and record uses them to number its log lines and first-mismatch entries.
 */
#include "cpu/override_differential.h"

#include "cpu/machine_snapshot.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <algorithm>
#include <memory>

namespace psx::cpu {

namespace {

constexpr const char* kOverrideDifferentialChannel = "override-diff";
constexpr const char* kCallsChannel = "override-diff-calls";

std::string joinedSelectors(const OverrideDifferentialConfig& config) {
    std::string text;
    for (const DifferentialSelector& selector : config.selectors) {
        if (!text.empty()) text += ", ";
        text += selector.text;
    }
    return text;
}

// Busy for the life of one shadow run, also when an exception leaves it.
class BusyScope {
public:
    explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
    // Clears the flag instead of restoring an earlier value, so scopes must not nest; intercept
    // ensures this by turning calls away while the flag is set.
    ~BusyScope() { busy_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy_;
};

// Callers pass the original's effect count, whichever path made the call incomparable.
DifferentialOutcome incomparable(std::string reason, std::uint64_t effects) {
    DifferentialOutcome outcome;
    outcome.verdict = DifferentialVerdict::incomparable;
    outcome.reason = std::move(reason);
    outcome.effects = effects;
    return outcome;
}

} // namespace

// An address selector ignores the image, so it picks overrides at that address in every overlay; a
// name selector needs an exact match.
bool selectorMatches(const DifferentialSelector& selector, NativeKey key, std::string_view name) {
    return selector.isAddress ? selector.address == key.address : selector.text == name;
}

// The effects count belongs to the path that hit the bound: the original's journal or the
// override's, depending on the caller.
DifferentialOutcome journalBoundFault(const DifferentialKeyStats& stats, const JournalBoundViolation& violation,
                                      std::uint64_t effects) {
    DifferentialOutcome outcome;
    outcome.verdict = DifferentialVerdict::mismatch;
    outcome.reason = tallow::format("{} @0x{:08X}: {}", stats.name, stats.key.address, violation.describe());
    outcome.effects = effects;
    return outcome;
}

OverrideDifferential::OverrideDifferential(Core& core, OverrideDifferentialConfig config)
    : core_(core), config_(std::move(config)) {
    // Reads config_ because the parameter has already been moved from.
    tallow::info(kOverrideDifferentialChannel,
                 "ARMED for {} selector(s) [{}]: sampling the first {} call(s) of each override and every {}th "
                 "after; report {}",
                 config_.selectors.size(), joinedSelectors(config_), config_.first, config_.every,
                 config_.reportPath);
    writeReport(false);
}

OverrideDifferential::~OverrideDifferential() {
    logSummary();
    writeReport(true);
}

bool OverrideDifferential::selects(NativeKey key, std::string_view name) const {
    return std::any_of(config_.selectors.begin(), config_.selectors.end(),
                       [&](const DifferentialSelector& s) { return selectorMatches(s, key, name); });
}

// Adding a key can reallocate keys_ and invalidate references returned earlier, so don't hold one
// across a call that may add another key.
DifferentialKeyStats& OverrideDifferential::statsFor(NativeKey key, std::string_view name) {
    for (DifferentialKeyStats& stats : keys_)
        if (stats.key == key) return stats;
    DifferentialKeyStats& stats = keys_.emplace_back();
    stats.key = key;
    stats.name = std::string(name);
    return stats;
}

// Expects callsSeen to include the current call, so numbering starts at 1. With first = 3 and
// every = 100, calls 1, 2, 3, 100, 200 and so on are sampled; every = 0 stops sampling after the
// first three and also avoids a modulo by zero.
bool OverrideDifferential::samples(const DifferentialKeyStats& stats) const {
    return stats.callsSeen <= config_.first || (config_.every != 0 && stats.callsSeen % config_.every == 0);
}

// A key matched by two selectors counts towards both, so sums over selectors can exceed the number
// of samples taken.
std::uint64_t OverrideDifferential::sampledFor(const DifferentialSelector& selector) const {
    std::uint64_t sum = 0;
    for (const DifferentialKeyStats& stats : keys_)
        if (selectorMatches(selector, stats.key, stats.name)) sum += stats.sampled;
    return sum;
}

// Counts only keys that have statistics, which intercept creates at a key's first selected call; a
// selector whose override has not been called yields 0.
std::uint64_t OverrideDifferential::keysMatching(const DifferentialSelector& selector) const {
    return static_cast<std::uint64_t>(std::count_if(keys_.begin(), keys_.end(), [&](const DifferentialKeyStats& s) {
        return selectorMatches(selector, s.key, s.name);
    }));
}

std::optional<ExecutionResult> OverrideDifferential::intercept(NativeKey key, std::string_view name,
                                                               NativeFunction function, NativeReturn returnKind) {
    // Calls made during a shadow run (nested overrides of either path) are neither counted nor sampled.
    if (busy_) return std::nullopt;
    if (!selects(key, name)) return std::nullopt;
    DifferentialKeyStats& stats = statsFor(key, name);
    ++stats.callsSeen;
    if (!samples(stats)) return std::nullopt;
    ++stats.sampled;
    // keys_ does not grow during the shadow run (busy refuses new keys), so the reference stays valid.
    return shadow(stats, function, returnKind);
}

ExecutionResult OverrideDifferential::shadow(DifferentialKeyStats& stats, NativeFunction function,
                                             NativeReturn returnKind) {
    BusyScope busy(busy_);
    // Taken before either path runs, so the judge gets the stack pointer as it was at the call.
    const std::uint32_t entrySp = core_.regs.r[kSp];
    // Snapshots are 2 MiB each: on the heap, freed on every way out.
    auto before = std::make_unique<MachineSnapshot>();
    before->capture(core_);

    SideEffectJournal originalJournal(SideEffectMode::original);
    ExecutionResult result;
    {
        SideEffectJournal::Scope installed(core_, originalJournal);
        result = callOriginalResumingToExit(core_, stats.name, stats.key);
    }
    // Without a guest return there is no completed call to compare, so the override is not run and
    // the caller gets the original's exit unchanged, cycles included.
    if (result.reason != ExecutionExitReason::guestReturn) {
        record(stats, incomparable(tallow::format("original did not return: {} at 0x{:08X}",
                                                  executionExitName(result.reason), result.pc),
                                   originalJournal.effects().size()));
        return result;
    }
    // The same result goes to the judge and to the caller, so both see zero cycles for the
    // original.
    result.cycles = 0;
    // These early exits need no restore: nothing has been rewound yet, so the machine is still in
    // the original's end state.
    if (originalJournal.unreplayable()) {
        record(stats, incomparable(*originalJournal.unreplayable(), originalJournal.effects().size()));
        return result;
    }
    if (originalJournal.boundViolation()) {
        record(stats, journalBoundFault(stats, *originalJournal.boundViolation(), originalJournal.effects().size()));
        return result;
    }
    // The strict comparison keeps the earliest call when several share the largest count.
    if (originalJournal.effects().size() > stats.largestSampledCallEffects) {
        stats.largestSampledCallEffects = originalJournal.effects().size();
        stats.largestSampledCallNumber = stats.callsSeen;
    }

    // The original's end state must be captured before the rewind overwrites it. Freeing the first
    // snapshot afterwards keeps at most two alive at once.
    auto afterOriginal = std::make_unique<MachineSnapshot>();
    afterOriginal->capture(core_);
    stats.restoredRanges += before->restoreInto(core_).runs;
    before.reset();

    // Declared outside the try block so that the handler can still read its violation and effect
    // count.
    SideEffectJournal nativeJournal(SideEffectMode::native, originalJournal.effects());
    ExecutionResult nativeResult;
    try {
        SideEffectJournal::Scope installed(core_, nativeJournal);
        nativeResult = invokeNativeFunction(core_, stats.key.address, function);
    } catch (const JournalBoundExceeded&) {
        // The override was cut off midway, so its partial changes are replaced with the original's
        // end state before the fault is recorded.
        stats.restoredRanges += afterOriginal->restoreInto(core_).runs;
        ++stats.journalBoundFaults;
        const JournalBoundViolation& violation = *nativeJournal.boundViolation();
        if (!stats.firstJournalBound)
            stats.firstJournalBound = DifferentialKeyStats::FirstJournalBound{stats.callsSeen, violation};
        record(stats, journalBoundFault(stats, violation, nativeJournal.effects().size()));
        return result;
    }

    // Captured before the restore, which would otherwise wipe out the state to be judged.
    auto afterNative = std::make_unique<MachineSnapshot>();
    afterNative->capture(core_);
    stats.restoredRanges += afterOriginal->restoreInto(core_).runs;

    DifferentialOutcome outcome;
    // An unreplayable effect is tested first because it rules out any verdict on the override.
    // After that, a missing guest return is a mismatch, since the original is known to have
    // returned by this point.
    if (nativeJournal.unreplayable()) {
        outcome = incomparable(*nativeJournal.unreplayable(), originalJournal.effects().size());
    } else if (nativeResult.reason != ExecutionExitReason::guestReturn) {
        outcome.verdict = DifferentialVerdict::mismatch;
        outcome.effects = originalJournal.effects().size();
        outcome.nativeEffects = nativeJournal.effects().size();
        outcome.addDifference({"exit", "guest-return",
                               tallow::format("{} at 0x{:08X}", executionExitName(nativeResult.reason),
                                              nativeResult.pc)});
    } else {
        outcome = judgeCompletedCall({*afterOriginal, result, originalJournal.effects()},
                                     {*afterNative, nativeResult, nativeJournal.effects()},
                                     DeadStack{entrySp, config_.deadStackBytes}, returnKind);
    }
    record(stats, outcome);
    return result;
}

void OverrideDifferential::record(DifferentialKeyStats& stats, const DifferentialOutcome& outcome) {
    switch (outcome.verdict) {
    case DifferentialVerdict::match: ++stats.match; break;
    case DifferentialVerdict::mismatch:
        ++stats.mismatch;
        if (!stats.firstMismatch) stats.firstMismatch = DifferentialKeyStats::FirstMismatch{stats.callsSeen, outcome};
        break;
    case DifferentialVerdict::incomparable:
        ++stats.incomparable;
        // The reason text is the map key, so originals that stop at different pcs get separate
        // entries.
        ++stats.incomparableByReason[outcome.reason];
        break;
    }
    stats.deadStackBytesIgnored += outcome.deadStackBytesIgnored;
    const std::string detail = outcomeDetail(outcome);
    tallow::debug(kCallsChannel, "{} @0x{:08X} call {}: {} — {}", stats.name, stats.key.address, stats.callsSeen,
                  differentialVerdictName(outcome.verdict), detail);
    // Counters and the debug line cover each outcome, but the info line and report follow only a
    // change of verdict. For match, match, mismatch they appear at the first and third samples;
    // counts in the report file can lag until the next change or the destructor's final write.
    if (stats.lastVerdict && *stats.lastVerdict == outcome.verdict) return;
    tallow::info(kOverrideDifferentialChannel, "{} @0x{:08X} call {} (sample {}): verdict {} -> {} — {}", stats.name,
                 stats.key.address, stats.callsSeen, stats.sampled,
                 stats.lastVerdict ? differentialVerdictName(*stats.lastVerdict) : std::string_view("none"),
                 differentialVerdictName(outcome.verdict), detail);
    stats.lastVerdict = outcome.verdict;
    writeReport(false);
}

} // namespace psx::cpu
