// The override differential's JSON report and its closing summary lines.
#include "cpu/override_differential.h"

#include "psx/platform/fs_util.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "tallow/text.h"

#include <string>

namespace psx::cpu {

namespace {

// Log channel shared by the write error and the summary lines.
constexpr const char* kChannel = "override-diff";
constexpr const char* kSchema = "zentrix.override-differential/1";
// Fixed text, not derived from the comparison code: when judgeCompletedCall starts or stops
// comparing something, this must be edited by hand or the report will misstate its own coverage.
constexpr const char* kCompared =
    "MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override "
    "registered as NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every main-RAM "
    "and scratchpad byte outside the dead-stack window below the entry sp, and the ordered log of device "
    "accesses and host services made through Core's memory API and guest dispatch";
// The counterpart of kCompared, to be kept in step with it in the same way.
constexpr const char* kNotObserved =
    "device or host state that a native override changes by calling a device model directly instead of "
    "through Core's memory interface, and the caller-saved registers (at, a0-a3, t0-t9, k0, k1, hi and lo)";

// The quotes are part of the result, since JSON has no hexadecimal numbers. Passing it through
// jsonText as well would quote it twice.
std::string address(std::uint32_t value) {
    return tallow::format("\"0x{:08X}\"", value);
}

// Callers insert the result without adding quotes of their own.
std::string jsonText(std::string_view text) {
    return tallow::text::json_quote(text);
}

// Elements must already be valid JSON values, because they are joined unchanged. The indentation
// fits an array that is a direct member of the top-level object.
std::string array(const std::vector<std::string>& elements) {
    if (elements.empty()) return "[]";
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i != 0) text += ",";
        text += "\n    ";
        text += elements[i];
    }
    text += "\n  ]";
    return text;
}

// Maps each incomparable reason to its count; with no reasons the result is an empty object.
std::string reasonsObject(const DifferentialKeyStats& stats) {
    std::string text = "{";
    bool first = true;
    for (const auto& [reason, count] : stats.incomparableByReason) {
        if (!first) text += ", ";
        first = false;
        text += tallow::format("{}: {}", jsonText(reason), count);
    }
    return text + "}";
}

// Yields null when no call of this key has a recorded bound violation. Doubled braces in the
// format string produce single literal ones.
std::string firstJournalBound(const DifferentialKeyStats& stats) {
    if (!stats.firstJournalBound) return "null";
    const JournalBoundViolation& v = stats.firstJournalBound->violation;
    return tallow::format("{{\"call\": {}, \"path\": {}, \"bound\": {}, \"effects_journaled\": {}, "
                          "\"effects_refused\": {}, \"stopped_call\": {}, \"offending\": {}}}",
                          stats.firstJournalBound->call, jsonText(sideEffectPathName(v.path)), kMaxSideEffectsPerCall,
                          v.journaled, v.refused, v.stopped ? "true" : "false",
                          jsonText(describeSideEffect(v.offending)));
}

std::string firstMismatch(const DifferentialKeyStats& stats) {
    // The stored outcome must also hold a difference, since it is dereferenced below. Further
    // differences are left out of the report, but the three counters still show how far the call
    // diverged.
    if (!stats.firstMismatch || !stats.firstMismatch->outcome.firstDifference) return "null";
    const DifferentialOutcome& o = stats.firstMismatch->outcome;
    const DifferentialDifference& d = *o.firstDifference;
    return tallow::format("{{\"call\": {}, \"what\": {}, \"original\": {}, \"native\": {}, "
                          "\"registers_differing\": {}, \"memory_ranges_differing\": {}, "
                          "\"memory_bytes_differing\": {}}}",
                          stats.firstMismatch->call, jsonText(d.what), jsonText(d.original), jsonText(d.native),
                          o.registersDiffering, o.memoryRangesDiffering, o.memoryBytesDiffering);
}

std::string keyObject(const DifferentialKeyStats& s) {
    // Placeholders are filled by position, so a new field has to be inserted at the same place in
    // both the format string and the argument list.
    return tallow::format(
        "{{\"name\": {}, \"address\": {}, \"image_id\": {}, \"image_generation\": {}, \"calls_seen\": {}, "
        "\"sampled\": {}, \"match\": {}, \"mismatch\": {}, \"incomparable\": {}, \"incomparable_by_reason\": {}, "
        "\"dead_stack_bytes_ignored\": {}, \"restored_ranges\": {}, \"largest_sampled_call_effects\": {}, "
        "\"largest_sampled_call_number\": {}, \"effects_bound\": {}, \"journal_bound_faults\": {}, "
        "\"first_journal_bound\": {}, \"first_mismatch\": {}}}",
        jsonText(s.name), address(s.key.address), s.key.image.image, s.key.image.generation, s.callsSeen, s.sampled,
        s.match, s.mismatch, s.incomparable, reasonsObject(s), s.deadStackBytesIgnored, s.restoredRanges,
        s.largestSampledCallEffects, s.largestSampledCallNumber, kMaxSideEffectsPerCall, s.journalBoundFaults,
        firstJournalBound(s), firstMismatch(s));
}

} // namespace

// Collects failures in three passes: selectors that compared nothing, keys with mismatches, and
// keys that reached the journal bound. One key can appear in both later passes. The report and the
// log summary both call this, so they list the same failures, and an empty list means none of the
// three conditions occurred.
std::vector<std::string> failuresOf(const OverrideDifferential& differential) {
    std::vector<std::string> failures;
    for (const DifferentialSelector& selector : differential.config().selectors) {
        // Only calls that reached a verdict of match or mismatch count as compared. Five sampled
        // calls that were all incomparable leave this at 0 and fail the selector; a single match
        // among them is enough to pass here.
        std::uint64_t compared = 0;
        for (const DifferentialKeyStats& stats : differential.keys())
            if (selectorMatches(selector, stats.key, stats.name)) compared += stats.match + stats.mismatch;
        const std::uint64_t sampled = differential.sampledFor(selector);
        // A selector that sampled nothing has shown nothing about its override, so it is listed as
        // a failure instead of passing for lack of mismatches. The count of matching keys tells a
        // selector that matched no called override from one whose calls were merely not sampled.
        if (sampled == 0)
            failures.push_back(tallow::format(
                "selector '{}' sampled 0 calls ({} installed override(s) matched it and were called)",
                selector.text, differential.keysMatching(selector)));
        else if (compared == 0)
            failures.push_back(tallow::format("selector '{}' sampled {} call(s) and every one was incomparable",
                                              selector.text, sampled));
    }
    // One line per key, however many of its calls mismatched.
    for (const DifferentialKeyStats& stats : differential.keys())
        if (stats.mismatch > 0)
            failures.push_back(tallow::format("{} @0x{:08X}: {} of {} sampled call(s) mismatched", stats.name,
                                              stats.key.address, stats.mismatch, stats.sampled));
    for (const DifferentialKeyStats& stats : differential.keys()) {
        if (stats.journalBoundFaults == 0) continue;
        // The recorded violation is optional, so it is tested before use; without it the line
        // falls back to call 0 and a fixed text.
        failures.push_back(tallow::format(
            "{} @0x{:08X}: {} of {} sampled call(s) reached the {}-effect per-call journal bound; first at call {}: "
            "{}",
            stats.name, stats.key.address, stats.journalBoundFaults, stats.sampled, kMaxSideEffectsPerCall,
            stats.firstJournalBound ? stats.firstJournalBound->call : 0,
            stats.firstJournalBound ? stats.firstJournalBound->violation.describe()
                                    : std::string("violation not retained")));
    }
    return failures;
}

// The complete flag is only copied into the report and changes nothing else in it. The lists are
// rendered to JSON fragments first, then the members are joined in a fixed order.
std::string OverrideDifferential::reportJson(bool complete) const {
    std::vector<std::string> selectors;
    // A selector that is not an address gets a JSON null there, so the member is present in each
    // entry.
    for (const DifferentialSelector& selector : config_.selectors)
        selectors.push_back(tallow::format("{{\"selector\": {}, \"address\": {}, \"keys_matched\": {}, \"sampled\": {}}}",
                                           jsonText(selector.text),
                                           selector.isAddress ? address(selector.address) : std::string("null"),
                                           keysMatching(selector), sampledFor(selector)));
    std::vector<std::string> keys;
    for (const DifferentialKeyStats& stats : keys_) keys.push_back(keyObject(stats));
    std::vector<std::string> failures;
    // Failures are plain sentences and need quoting here, whereas the selector and key entries are
    // already JSON objects.
    for (const std::string& failure : failuresOf(*this)) failures.push_back(jsonText(failure));

    // Appended directly, not through format, so this brace is single while those in the config
    // line are doubled.
    std::string text = "{\n";
    text += tallow::format("  \"schema\": {},\n", jsonText(kSchema));
    text += tallow::format("  \"complete\": {},\n", complete ? "true" : "false");
    text += tallow::format("  \"compared\": {},\n", jsonText(kCompared));
    text += tallow::format("  \"not_observed\": {},\n", jsonText(kNotObserved));
    text += tallow::format("  \"config\": {{\"first_calls\": {}, \"every_kth\": {}, \"dead_stack_bytes\": {}}},\n",
                           config_.first, config_.every, config_.deadStackBytes);
    text += tallow::format("  \"selectors\": {},\n", array(selectors));
    text += tallow::format("  \"keys\": {},\n", array(keys));
    // The last member carries no trailing comma, so new members belong above it.
    text += tallow::format("  \"failures\": {}\n", array(failures));
    text += "}\n";
    return text;
}

bool OverrideDifferential::writeReport(bool complete) const {
    // Rewritten in place; beneath scratch/ never through a link, elsewhere the developer's own path as
    // given (Fs::writeFile decides both).
    const std::string text = reportJson(complete);
    std::string error;
    // A failed write is logged with its cause and reported as false; the collected statistics are
    // untouched, so a later call can try again.
    if (!Fs::writeFile(config_.reportPath, text.data(), text.size(), error)) {
        tallow::error(kChannel, "could not write the report: {}", error);
        return false;
    }
    return true;
}

void OverrideDifferential::logSummary() const {
    for (const DifferentialKeyStats& s : keys_) {
        // Joins the reasons into one tail, such as "A x3; B x1". It stays empty when nothing was
        // incomparable, and the dash before it is then left out too.
        std::string reasons;
        for (const auto& [reason, count] : s.incomparableByReason)
            reasons += tallow::format("{}{} x{}", reasons.empty() ? "" : "; ", reason, count);
        tallow::info(kChannel, "summary {} @0x{:08X}: {} call(s) seen, {} sampled: {} match, {} mismatch, {} incomparable{}{}",
                     s.name, s.key.address, s.callsSeen, s.sampled, s.match, s.mismatch, s.incomparable,
                     reasons.empty() ? "" : " — ", reasons);
        // With no sampled calls the largest effect count says nothing about how close the override
        // comes to the bound, so the line is marked as not measured.
        tallow::info(kChannel,
                     "summary {} @0x{:08X}: largest sampled call journaled {} effect(s) (call {} of {} sampled) "
                     "against the {}-effect per-call bound; {} call(s) reached the bound{}",
                     s.name, s.key.address, s.largestSampledCallEffects, s.largestSampledCallNumber, s.sampled,
                     kMaxSideEffectsPerCall, s.journalBoundFaults,
                     s.sampled == 0 ? " — NOT MEASURED, 0 call(s) were sampled" : "");
    }
    // Computed once, so the error lines and the count in the closing line agree.
    const std::vector<std::string> failures = failuresOf(*this);
    for (const std::string& failure : failures) tallow::error(kChannel, "FAILED: {}", failure);
    // The key count covers the entries in keys_, whether or not their calls were sampled.
    tallow::info(kChannel, "summary: {} selector(s), {} override key(s) called, {} failure(s); report {}",
                 config_.selectors.size(), keys_.size(), failures.size(), config_.reportPath);
}

} // namespace psx::cpu
