/*
 * Compares what two runs of the same guest call left behind, one by the original code and one by
 * the native override, and turns the result into a verdict, counters and a short list of
 * differences. judgeCompletedCall works through registers, memory and side effects in a fixed
 * order and hands each finding to addDifference, so the earliest finding becomes the headline.
 * deadStackWindow supplies the bytes that are exempt from the memory comparison, and outcomeDetail
 * later renders the finished outcome as text. Nothing is kept between calls.
 */
#include "cpu/differential_judge.h"

#include "psx/core/core.h"
#include "tallow/format.h"

#include <algorithm>

namespace psx::cpu {

namespace {

std::string word(std::uint32_t value) {
    return tallow::format("0x{:08X}", value);
}

// The value a guest read of the GTE register returns, for both copies alike: some data registers hold only
// 16 significant bits, sign- or zero-extended on the way out.
std::uint32_t normalisedGteWord(std::uint32_t index, std::uint32_t value) {
    // Both copies go through this before they are compared, so stray upper halves do not count as
    // differences. With a stored 0x00018000, register 1 yields 0xFFFF8000 and register 7 yields
    // 0x00008000.
    switch (index) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFF)));
    case 7: case 16: case 17: case 18: case 19:
        return value & 0xFFFF;
    default:
        return value;
    }
}

// The bytes of a snapshot over a range of its address space (RAM offsets or scratchpad addresses).
std::span<const std::uint8_t> bytesOf(const MachineSnapshot& snapshot, std::uint32_t begin, std::uint32_t end) {
    // Both ends must lie in the same area, because only begin selects it, and subspan does not
    // check its bounds.
    if (begin >= MachineSnapshot::kScratchpadBase) {
        const std::uint32_t offset = begin - MachineSnapshot::kScratchpadBase;
        return std::span<const std::uint8_t>(snapshot.scratchpad).subspan(offset, end - begin);
    }
    return std::span<const std::uint8_t>(snapshot.ram).subspan(begin, end - begin);
}

} // namespace

std::string_view differentialVerdictName(DifferentialVerdict verdict) {
    switch (verdict) {
    case DifferentialVerdict::match: return "match";
    case DifferentialVerdict::mismatch: return "mismatch";
    case DifferentialVerdict::incomparable: return "incomparable";
    }
    return "unknown";
}

void DifferentialOutcome::addDifference(DifferentialDifference difference) {
    // Beyond the first and eight further differences the text is dropped, but the counters are
    // raised separately by judgeCompletedCall and still cover the dropped entries.
    if (!firstDifference)
        firstDifference = std::move(difference);
    else if (furtherDifferences.size() < kMaxFurtherDifferences)
        furtherDifferences.push_back(std::move(difference));
}

GuestAddressRange deadStackWindow(DeadStack deadStack) {
    // Clearing the top three bits makes the cached, uncached and user-segment views of one address
    // equal.
    const std::uint32_t s = deadStack.entrySp & 0x1FFFFFFF;
    if (s <= 0x7FFFFF) {
        // RAM repeats every 2 MiB below 8 MiB, so the sp is folded to an offset into the snapshot.
        // The size is clamped to keep the start from wrapping below zero: entry sp 0x801FFF00 with
        // 0x100 bytes gives [0x1FFE00, 0x1FFF00), while offset 0x40 gives [0, 0x40).
        const std::uint32_t o = deadStack.entrySp & 0x1FFFFF;
        return {o - std::min(o, deadStack.bytes), o};
    }
    // Offset 0x400 is accepted because the end is exclusive: an sp just past the last scratchpad
    // byte still has a full stack below it.
    if (s >= MachineSnapshot::kScratchpadBase && s - MachineSnapshot::kScratchpadBase <= 0x400) {
        const std::uint32_t o = s - MachineSnapshot::kScratchpadBase;
        return {s - std::min(o, deadStack.bytes), s};
    }
    return {};
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    const std::size_t shown = std::min<std::size_t>(16, bytes.size());
    std::string text;
    // The extra 40 characters leave room for the tail. Twenty bytes give 32 digits followed by
    // "... (16 of 20 bytes shown)".
    text.reserve(shown * 2 + 40);
    for (std::size_t i = 0; i < shown; ++i) text += tallow::format("{:02X}", bytes[i]);
    if (bytes.size() > 16) text += tallow::format("... ({} of {} bytes shown)", shown, bytes.size());
    return text;
}

// The order of the checks decides which difference is reported first: pc, general registers, COP0
// status, GTE, memory, then side effects. The result is match or mismatch; incomparable is not
// assigned here.
DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native,
                                       DeadStack deadStack, NativeReturn returnKind) {
    DifferentialOutcome outcome;
    outcome.effects = original.effects.size();
    outcome.nativeEffects = native.effects.size();

    // The pc is counted as one differing register.
    if (original.result.pc != native.result.pc) {
        outcome.registersDiffering = 1;
        outcome.addDifference({"continuation pc", word(original.result.pc), word(native.result.pc)});
    }
    for (std::uint32_t r : kO32PreservedOrResultRegisters) {
        // A Void override promises no result, so whatever it leaves in v0 and v1 is not held
        // against it.
        if (returnKind == NativeReturn::Void && (r == kV0 || r == kV1)) continue;
        const std::uint32_t a = original.after.registers[r];
        const std::uint32_t b = native.after.registers[r];
        if (a == b) continue;
        ++outcome.registersDiffering;
        outcome.addDifference({tallow::format("register {}", kGprNames[r]), word(a), word(b)});
    }
    if (original.after.cop0[12] != native.after.cop0[12]) {
        ++outcome.registersDiffering;
        outcome.addDifference({"cop0 status", word(original.after.cop0[12]), word(native.after.cop0[12])});
    }
    // Indexes 0 to 31 are data registers and need normalising; 32 to 63 are control registers and
    // are compared raw. Index 37 is reported as control register 5.
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint32_t a = i < 32 ? normalisedGteWord(i, original.after.gte.registers[i])
                                       : original.after.gte.registers[i];
        const std::uint32_t b =
            i < 32 ? normalisedGteWord(i, native.after.gte.registers[i]) : native.after.gte.registers[i];
        if (a == b) continue;
        ++outcome.registersDiffering;
        outcome.addDifference(
            {tallow::format("gte {} register {}", i < 32 ? "data" : "control", i % 32), word(a), word(b)});
    }

    const GuestAddressRange window = deadStackWindow(deadStack);
    auto judgeRange = [&](std::uint32_t a, std::uint32_t e) {
        // The split below may pass an empty piece, which must not be counted as a range.
        if (a >= e) return;
        ++outcome.memoryRangesDiffering;
        outcome.memoryBytesDiffering += e - a;
        outcome.addDifference({tallow::format("{} [0x{:08X},0x{:08X})",
                                              a >= MachineSnapshot::kScratchpadBase ? "scratchpad" : "ram", a, e),
                               hexBytes(bytesOf(original.after, a, e)), hexBytes(bytesOf(native.after, a, e))});
    };
    for (const GuestAddressRange& range : differingRanges(original.after, native.after)) {
        std::uint32_t a = range.begin;
        // Cuts the dead stack out of the range. For [0x100, 0x200) and window [0x140, 0x180), 0x40
        // bytes are ignored, and [0x100, 0x140) and [0x180, 0x200) are judged as two ranges.
        const std::uint32_t lo = std::max(a, window.begin);
        const std::uint32_t hi = std::min(range.end, window.end);
        if (!window.empty() && lo < hi) {
            outcome.deadStackBytesIgnored += hi - lo;
            judgeRange(a, lo);
            a = hi;
        }
        judgeRange(a, range.end);
    }

    // std::mismatch gets no end for the native log, so the shorter length must bound the walk.
    const std::size_t n = std::min(original.effects.size(), native.effects.size());
    const auto mismatch = std::mismatch(original.effects.begin(), original.effects.begin() + n,
                                        native.effects.begin());
    if (mismatch.first != original.effects.begin() + n) {
        const auto k = static_cast<std::size_t>(mismatch.first - original.effects.begin());
        outcome.addDifference({tallow::format("side effect #{}", k), describeSideEffect(*mismatch.first),
                               describeSideEffect(*mismatch.second)});
    } else if (original.effects.size() != native.effects.size()) {
        // Reached when one log is a prefix of the other. With 3 and 5 effects, n is 3: the
        // original shows as ended and the native side shows its fourth effect.
        auto at = [n](std::span<const SideEffect> log) {
            return n < log.size() ? describeSideEffect(log[n]) : std::string("(none: log ended)");
        };
        outcome.addDifference({tallow::format("side effect #{} (logs of {} and {} effects)", n,
                                              original.effects.size(), native.effects.size()),
                               at(original.effects), at(native.effects)});
    }
    outcome.verdict = outcome.firstDifference ? DifferentialVerdict::mismatch : DifferentialVerdict::match;
    return outcome;
}

std::string outcomeDetail(const DifferentialOutcome& outcome) {
    if (outcome.verdict == DifferentialVerdict::incomparable) return outcome.reason;
    if (outcome.firstDifference) {
        const DifferentialDifference& first = *outcome.firstDifference;
        std::string text = tallow::format(
            "first difference {}: original {} native {} ({} register(s), {} memory range(s) / {} byte(s) differ)",
            first.what, first.original, first.native, outcome.registersDiffering, outcome.memoryRangesDiffering,
            outcome.memoryBytesDiffering);
        for (const DifferentialDifference& d : outcome.furtherDifferences)
            text += tallow::format("; {}: original {} native {}", d.what, d.original, d.native);
        return text;
    }
    return tallow::format("{} side effect(s) replayed, {} dead-stack byte(s) ignored", outcome.effects,
                          outcome.deadStackBytesIgnored);
}

} // namespace psx::cpu
