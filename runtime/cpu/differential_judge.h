#pragma once
// The judgement of one shadow-run call of the override differential: what the guest can observe after the
// guest original and after the native override, compared. Compared are the O32 results and callee-saved
// registers, the continuation pc, COP0 status, all 64 GTE registers, every RAM and scratchpad byte outside
// the dead stack below the entry stack pointer, and the ordered logs of device accesses and host services.
// Caller-saved registers and device state an override changes behind the memory interface are not seen.
#include "cpu/execution.h"
#include "cpu/machine_snapshot.h"
#include "cpu/native_dispatch.h"
#include "cpu/side_effect_journal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cpu {

enum class DifferentialVerdict : std::uint8_t { match = 0, mismatch = 1, incomparable = 2 };
// "match", "mismatch", "incomparable"; "unknown" for any other value.
std::string_view differentialVerdictName(DifferentialVerdict verdict);

struct DifferentialDifference {
    std::string what;
    std::string original;
    std::string native;
    friend bool operator==(const DifferentialDifference&, const DifferentialDifference&) = default;
};

struct DifferentialOutcome {
    static constexpr std::size_t kMaxFurtherDifferences = 8;

    DifferentialVerdict verdict = DifferentialVerdict::match;
    std::optional<DifferentialDifference> firstDifference;
    std::vector<DifferentialDifference> furtherDifferences;
    std::string reason; // the incomparable reason, or the sentence of a bound outcome
    std::uint32_t registersDiffering = 0;
    std::uint32_t memoryRangesDiffering = 0;
    std::uint64_t memoryBytesDiffering = 0;
    std::uint64_t deadStackBytesIgnored = 0;
    std::uint64_t effects = 0;       // length of the original's log
    std::uint64_t nativeEffects = 0; // length of the override's log

    // The first difference, or one of the further ones while there is room; beyond that it is dropped.
    void addDifference(DifferentialDifference difference);
};

// What one path left behind; everything borrowed.
struct CallObservation {
    const MachineSnapshot& after;
    const ExecutionResult& result; // its pc is where execution continues
    std::span<const SideEffect> effects;
};

struct DeadStack {
    std::uint32_t entrySp = 0;
    std::uint32_t bytes = 0;
};

// v0 v1 s0-s7 gp sp fp ra, in this order.
inline constexpr std::array<std::uint32_t, 14> kO32PreservedOrResultRegisters = {2,  3,  16, 17, 18, 19, 20,
                                                                                 21, 22, 23, 28, 29, 30, 31};

DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native,
                                       DeadStack deadStack, NativeReturn returnKind);

// The window of the dead stack as a range in the snapshot's address space (RAM offsets, or scratchpad
// addresses); empty when the entry sp is in neither.
GuestAddressRange deadStackWindow(DeadStack deadStack);

// The first 16 bytes of a range as hex digits; a longer range gets a tail naming how many of how many
// were shown.
std::string hexBytes(std::span<const std::uint8_t> bytes);

// The one-line account of an outcome that the log lines and the report use.
std::string outcomeDetail(const DifferentialOutcome& outcome);

} // namespace psx::cpu
