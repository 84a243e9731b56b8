#pragma once
// A guest call that may outlast one host turn. Each turn is one guest execution under one budget; between
// turns the record keeps the call's place and the machine registers at the point of suspension, and the
// next turn resumes exactly there. The two ToReturn functions below run a call to completion turn after turn
// and answer the guest's v0; callers set up a0 to a3 (and the stack) before and read other results from the
// machine afterwards. Main thread only.
#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "psx/core/core.h"
#include "psx/platform/blob_codec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Core;

namespace psx::cpu {

struct GuestCallStep {
    enum Status : std::uint8_t { completed = 0, suspended = 1, failed = 2 };
    std::uint8_t status = failed;
    std::uint32_t pc = 0;
    std::uint32_t turns = 0;  // the call's turn count after this turn
    std::uint64_t cycles = 0; // the call's total
    std::uint32_t returnValue = 0;
    std::string message; // empty unless failed
    ExecutionExitReason lastExit = ExecutionExitReason::budgetExhausted;
};

class ResumableGuestCall {
public:
    static constexpr std::uint32_t kDefaultMaxTurns = 8;

    // Starts a call: aborts, naming the owner, when a call is still active or the entry is in no code
    // image. Sets the machine's ra to the return address; answers the entry. The record keeps a view of
    // the owner's name, not a copy (a call per field must not allocate): the text must outlive the call,
    // as the owners' literals do.
    std::uint32_t begin(Core& core, std::string_view name, GuestCallSite site, std::uint32_t maxTurns);
    // Runs one turn; with `original`, the original body of that overridden function. Never aborts.
    GuestCallStep advance(const std::optional<NativeKey>& original,
                          std::optional<ExecutionBudget> budget = {});
    // Runs turns until the call completes and answers v0; a failed turn aborts after an error line.
    std::uint32_t callToReturn(const std::optional<NativeKey>& original);

    // A general register of the saved suspension state; aborts for a register past 31 or unless the active
    // call has run a turn. A failed turn leaves the call active, and the state then is the last one saved.
    void requireSuspended(std::uint32_t reg) const;
    std::uint32_t suspendedRegister(std::uint32_t reg) const;
    void setSuspendedRegister(std::uint32_t reg, std::uint32_t value);

    void save(psx::platform::BlobWriter& writer) const;
    // Replaces the record (bound to `core`) when the section decodes; otherwise keeps it and sets `error`.
    bool load(Core& core, psx::platform::BlobReader& reader, std::string& error);

    bool active() const { return active_; }
    std::uint32_t entry() const { return entry_; }
    std::uint32_t returnAddress() const { return returnAddress_; }
    std::uint32_t resumePc() const { return resumePc_; }
    std::uint32_t maxTurns() const { return maxTurns_; }
    std::uint32_t turns() const { return turns_; }
    std::uint64_t cycles() const { return cycles_; }
    std::string_view name() const { return name_; }
    const GuestRegisters& registers() const { return registers_; }

private:
    Core* core_ = nullptr;
    std::string_view name_;
    // The name a loaded record brought along; heap-held, so the view survives moves of the record.
    std::shared_ptr<const std::string> loadedName_;
    std::uint32_t entry_ = 0;
    std::uint32_t returnAddress_ = 0;
    std::uint32_t resumePc_ = 0;
    std::uint32_t maxTurns_ = kDefaultMaxTurns;
    std::uint32_t turns_ = 0;
    std::uint64_t cycles_ = 0;
    GuestRegisters registers_{};
    bool active_ = false;
};

// begin then callToReturn on a fresh record.
std::uint32_t callGuestToReturnResuming(Core& core, std::string_view name, std::uint32_t entry,
                                        std::uint32_t returnAddress, const std::optional<NativeKey>& original,
                                        std::uint32_t maxTurns);
// The same for the original body of the override at entry (aborts when no image owns entry).
std::uint32_t callOriginalResumingToReturn(Core& core, std::string_view name, std::uint32_t entry,
                                           std::uint32_t returnAddress, std::uint32_t maxTurns);
// Runs the original body of the key's override to the current ra, across budget suspensions, until it
// returns or stops for another reason, which is handed back; a body still running after 65 turns hands
// back budgetExhausted.
ExecutionResult callOriginalResumingToExit(Core& core, std::string_view name, NativeKey key);

} // namespace psx::cpu
