#pragma once
// The override differential: checks native overrides against the guest code they replace while the game
// runs. Armed by the Core's constructor when ZENTRIX_OVERRIDE_DIFF names selectors, it is handed every
// call of an installed override before the override runs. For a sampled call it runs the guest original
// and then the override from the same machine state, each under a side-effect journal, snapshots the
// machine after each, judges the two, and leaves the machine in the original's end state: the game always
// goes on from the guest code's results. Per-key statistics, log lines and a JSON report record the
// verdicts.
//
// Owned by the native dispatcher (and so by the Core). Game thread only; the busy flag is the only guard
// against re-entry.
#include "cpu/differential_judge.h"
#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/override_differential_config.h"
#include "cpu/side_effect_journal.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::cpu {

struct DifferentialKeyStats {
    struct FirstMismatch {
        std::uint64_t call = 0;
        DifferentialOutcome outcome;
    };
    struct FirstJournalBound {
        std::uint64_t call = 0;
        JournalBoundViolation violation;
    };

    NativeKey key;
    std::string name;
    std::uint64_t callsSeen = 0;
    std::uint64_t sampled = 0;
    std::uint64_t match = 0;
    std::uint64_t mismatch = 0;
    std::uint64_t incomparable = 0;
    std::map<std::string, std::uint64_t> incomparableByReason; // byte-wise order
    std::uint64_t deadStackBytesIgnored = 0;
    std::uint64_t restoredRanges = 0;
    std::optional<FirstMismatch> firstMismatch;
    std::optional<DifferentialVerdict> lastVerdict;
    std::uint64_t largestSampledCallEffects = 0;
    std::uint64_t largestSampledCallNumber = 0;
    std::uint64_t journalBoundFaults = 0;
    std::optional<FirstJournalBound> firstJournalBound;
};

// The outcome of a path stopped or overrun at the per-call journal bound: a mismatch whose reason names the
// key and the violation.
DifferentialOutcome journalBoundFault(const DifferentialKeyStats& stats, const JournalBoundViolation& violation,
                                      std::uint64_t effects);

class OverrideDifferential {
public:
    // Logs the armed line and writes the first report.
    OverrideDifferential(Core& core, OverrideDifferentialConfig config);
    // Logs the summary and writes the complete report.
    ~OverrideDifferential();
    OverrideDifferential(const OverrideDifferential&) = delete;
    OverrideDifferential& operator=(const OverrideDifferential&) = delete;

    // Called by the native dispatcher with the call's arguments in the guest registers. A result: the call
    // has been performed (the original's result); none: run the override as usual.
    std::optional<ExecutionResult> intercept(NativeKey key, std::string_view name, NativeFunction function,
                                             NativeReturn returnKind);

    const OverrideDifferentialConfig& config() const { return config_; }
    const std::vector<DifferentialKeyStats>& keys() const { return keys_; }
    bool busy() const { return busy_; }

    bool selects(NativeKey key, std::string_view name) const;
    DifferentialKeyStats& statsFor(NativeKey key, std::string_view name);
    bool samples(const DifferentialKeyStats& stats) const;
    std::uint64_t sampledFor(const DifferentialSelector& selector) const;
    std::uint64_t keysMatching(const DifferentialSelector& selector) const;

    // The report (differential_report.cpp).
    std::string reportJson(bool complete) const;
    bool writeReport(bool complete) const;
    void logSummary() const;

private:
    ExecutionResult shadow(DifferentialKeyStats& stats, NativeFunction function, NativeReturn returnKind);
    void record(DifferentialKeyStats& stats, const DifferentialOutcome& outcome);

    Core& core_;
    OverrideDifferentialConfig config_;
    std::vector<DifferentialKeyStats> keys_;
    bool busy_ = false;
};

// The failure texts of the report and the closing summary, in their order.
std::vector<std::string> failuresOf(const OverrideDifferential& differential);

// Whether a selector picks the override of that key and name.
bool selectorMatches(const DifferentialSelector& selector, NativeKey key, std::string_view name);

} // namespace psx::cpu
