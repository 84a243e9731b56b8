/*
 * Carries one guest call over as many host turns as it needs. A call is set up by begin or
 * restored by load; each advance then runs the guest for one budget, and a turn that stops short
 * of the return address leaves its pc and a copy of the registers in the object, from which the
 * next advance goes on. The free functions at the end wrap this in loops for callers that want the
 * outcome within one host call. The choice between an original body and a normal dispatch is not
 * kept in the object, so it has to be passed alike on every turn.
 */
#include "cpu/resumable_guest_call.h"

#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace psx::cpu {

namespace {

constexpr std::string_view kResumableGuestCallChannel = "guest-call";
constexpr std::uint32_t kRegisterFileBytes = sizeof(GuestRegisters);
// Saving and loading go through the register file in whole words, so GuestRegisters has to stay a
// multiple of four bytes long; a remainder would be dropped.
constexpr std::uint32_t kRegisterWords = kRegisterFileBytes / 4;

// Reads the file by position, whatever field lies there; index must be below kRegisterWords.
std::uint32_t registerWord(const GuestRegisters& regs, std::uint32_t index) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const std::uint8_t*>(&regs) + 4 * index, 4);
    return word;
}

} // namespace

std::uint32_t ResumableGuestCall::begin(Core& core, std::string_view name, GuestCallSite site,
                                        std::uint32_t maxTurns) {
    // One object holds one call at a time. Only a guest return clears active_ during advance, so a
    // call whose turn failed still blocks a new begin.
    if (active_) {
        tallow::error(kResumableGuestCallChannel,
                      "{} began a second call at 0x{:08X} while 0x{:08X} is still suspended at 0x{:08X}",
                      name, site.entry, entry_, resumePc_);
        std::abort();
    }
    if (!core.imageCatalog().resolve(site.entry)) {
        tallow::error(
            kResumableGuestCallChannel,
            "{}: guest entry 0x{:08X} is in NO loaded code image, so it is not a guest address at all: it "
            "is a value this owner passed through unexamined. Refused here, where the owner can still be "
            "named, rather than at the dispatcher",
            name, site.entry);
        std::abort();
    }
    core_ = &core;
    name_ = name;
    // This string backs name_ after a load only; from here the name is the caller's text.
    loadedName_.reset();
    entry_ = site.entry;
    returnAddress_ = site.returnAddress;
    resumePc_ = site.entry;
    maxTurns_ = maxTurns;
    turns_ = 0;
    cycles_ = 0;
    active_ = true;
    // The first turn runs on the live registers, so arguments placed in core.regs before the first
    // advance reach the guest. Only the return address is set here.
    core.regs.r[kRa] = site.returnAddress;
    return site.entry;
}

// Runs at most one turn. Without a budget, the core's current turn budget is asked for afresh on
// each call.
GuestCallStep ResumableGuestCall::advance(const std::optional<NativeKey>& original,
                                          std::optional<ExecutionBudget> budget) {
    GuestCallStep step;
    // Filled in before the checks, so that a refusal still reports the progress of earlier turns.
    step.turns = turns_;
    step.cycles = cycles_;
    if (core_ == nullptr || !active_) {
        step.message = "resumed a guest call that is not pending";
        return step;
    }
    Core& core = *core_;
    const ExecutionBudget turnBudget = budget ? *budget : ExecutionBudget::currentTurn(core);
    // Zero means no cap. With a cap of 3, three advances run guest code and the fourth stops here
    // with turns_ at 3, leaving registers and resume pc as they were.
    if (maxTurns_ != 0 && turns_ >= maxTurns_) {
        step.pc = resumePc_;
        step.message = "the call reached its turn cap";
        return step;
    }

    ExecutionResult result;
    if (turns_ == 0) {
        result = original ? callOriginal(core, *original, turnBudget)
                          : dispatchGuest(core, entry_, turnBudget, name_);
    } else {
        // Other code may have used the core since the last turn, so the suspended copy replaces
        // its registers, including changes made through setSuspendedRegister.
        core.regs = registers_;
        result = original ? resumeOriginal(core, *original, resumePc_, returnAddress_, turnBudget)
                          : resumeGuestToReturn(core, {entry_, returnAddress_}, resumePc_, turnBudget);
    }
    // The step reports totals for the call, not for the turn: turns of 1000 and 400 cycles give
    // 1400.
    cycles_ += result.cycles;
    ++turns_;
    step.turns = turns_;
    step.cycles = cycles_;
    step.pc = result.pc;
    step.lastExit = result.reason;

    switch (result.reason) {
    case ExecutionExitReason::budgetExhausted:
        // A turn without progress would be repeated forever by a loop such as callToReturn, so it
        // ends as a failure. The other two suspending exits are accepted even at zero cycles.
        if (result.cycles == 0) {
            step.status = GuestCallStep::failed;
            step.message = "the guest call exhausted a host turn having consumed no guest cycles";
            return step;
        }
        [[fallthrough]];
    case ExecutionExitReason::frameBoundary:
    case ExecutionExitReason::cooperativeYield:
        tallow::debug(kResumableGuestCallChannel, "{} suspended after turn {} at pc=0x{:08X} ra=0x{:08X}", name_, turns_,
                      result.pc, core.regs.r[kRa]);
        // The pc and registers must be taken together, as the next turn resumes from this pair.
        resumePc_ = result.pc;
        registers_ = core.regs;
        step.status = GuestCallStep::suspended;
        return step;
    case ExecutionExitReason::guestReturn:
        active_ = false;
        core.guestCallCensus.recordCompleted(entry_, returnAddress_, turns_, cycles_);
        step.status = GuestCallStep::completed;
        step.returnValue = core.regs.r[kV0];
        return step;
    default:
        step.status = GuestCallStep::failed;
        step.message = tallow::format("the guest call exited as {}: {}", executionExitName(result.reason),
                                      result.detail);
        return step;
    }
}

// Suspensions are resumed at once, without going back to the caller; any outcome but completion
// aborts the process.
std::uint32_t ResumableGuestCall::callToReturn(const std::optional<NativeKey>& original) {
    for (;;) {
        const GuestCallStep step = advance(original);
        if (step.status == GuestCallStep::suspended) continue;
        if (step.status == GuestCallStep::completed) return step.returnValue;
        tallow::error(
            kResumableGuestCallChannel,
            "{}: guest call 0x{:08X} to return address 0x{:08X} refused after {} host turn(s) and {} "
            "cycles, stopped at 0x{:08X}: {}",
            name_, entry_, returnAddress_, step.turns, step.cycles, step.pc, step.message);
        std::abort();
    }
}

// Before the first turn ends there is no captured register file to read or change, hence the turn
// check.
void ResumableGuestCall::requireSuspended(std::uint32_t reg) const {
    if (reg < 32 && active_ && turns_ > 0) return;
    tallow::error(kResumableGuestCallChannel, "{}: no suspended turn holds register {}", name_, reg);
    std::abort();
}

std::uint32_t ResumableGuestCall::suspendedRegister(std::uint32_t reg) const {
    requireSuspended(reg);
    return registers_.r[reg];
}

void ResumableGuestCall::setSuspendedRegister(std::uint32_t reg, std::uint32_t value) {
    requireSuspended(reg);
    registers_.r[reg] = value;
}

// The order of fields is the format, and load must read them in the same order. The core is not
// written; load is given one.
void ResumableGuestCall::save(psx::platform::BlobWriter& writer) const {
    writer.blob({reinterpret_cast<const std::uint8_t*>(name_.data()), name_.size()});
    writer.u32(entry_);
    writer.u32(returnAddress_);
    writer.u32(resumePc_);
    writer.u32(maxTurns_);
    writer.u32(turns_);
    writer.u64(cycles_);
    // The length precedes the words because load takes the registers as one byte array.
    writer.u32(kRegisterFileBytes);
    for (std::uint32_t i = 0; i < kRegisterWords; ++i)
        writer.u32(registerWord(registers_, i));
    writer.u8(active_ ? 1 : 0);
}

bool ResumableGuestCall::load(Core& core, psx::platform::BlobReader& reader, std::string& error) {
    // Decoding fills a separate object, so a failed load leaves the current call unchanged.
    ResumableGuestCall loaded;
    loaded.core_ = &core;
    const std::vector<std::uint8_t> name = reader.blob();
    // Held through a shared pointer, the text stays at the same address when the object is moved,
    // which keeps name_ valid.
    loaded.loadedName_ = std::make_shared<const std::string>(name.begin(), name.end());
    loaded.name_ = *loaded.loadedName_;
    loaded.entry_ = reader.u32();
    loaded.returnAddress_ = reader.u32();
    loaded.resumePc_ = reader.u32();
    loaded.maxTurns_ = reader.u32();
    loaded.turns_ = reader.u32();
    loaded.cycles_ = reader.u64();
    std::uint8_t bytes[kRegisterFileBytes] = {};
    if (reader.array(std::span<std::uint8_t>(bytes, sizeof bytes))) {
        for (std::uint32_t i = 0; i < kRegisterWords; ++i) {
            // Assembled low byte first whatever the host's byte order: bytes 78 56 34 12 give
            // 0x12345678.
            const std::uint32_t word = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                                       std::uint32_t{bytes[4 * i + 2]} << 16 |
                                       std::uint32_t{bytes[4 * i + 3]} << 24;
            std::memcpy(reinterpret_cast<std::uint8_t*>(&loaded.registers_) + 4 * i, &word, 4);
        }
    }
    loaded.active_ = reader.u8() != 0;
    if (!reader.decoded("guest call", error)) return false;
    *this = std::move(loaded);
    return true;
}

std::uint32_t callGuestToReturnResuming(Core& core, std::string_view name, std::uint32_t entry,
                                        std::uint32_t returnAddress, const std::optional<NativeKey>& original,
                                        std::uint32_t maxTurns) {
    ResumableGuestCall call;
    call.begin(core, name, GuestCallSite{entry, returnAddress}, maxTurns);
    return call.callToReturn(original);
}

std::uint32_t callOriginalResumingToReturn(Core& core, std::string_view name, std::uint32_t entry,
                                           std::uint32_t returnAddress, std::uint32_t maxTurns) {
    // The key needs the identity of the image holding the entry, so it is resolved here before
    // begin makes its own check.
    const std::optional<ImageIdentity> image = core.imageCatalog().resolve(entry);
    if (!image) {
        tallow::error(
            kResumableGuestCallChannel,
            "{}: the original guest body at 0x{:08X} is in NO loaded code image, so there is no key to "
            "suppress and no identity to attribute it to",
            name, entry);
        std::abort();
    }
    return callGuestToReturnResuming(core, name, entry, returnAddress, NativeKey{*image, entry}, maxTurns);
}

// Resumes only after an exhausted budget. A frame boundary or yield is handed to the caller as the
// exit reason, and the local call object is gone by then, so continuing is up to the caller, from
// the returned pc and core.regs.
ExecutionResult callOriginalResumingToExit(Core& core, std::string_view name, NativeKey key) {
    constexpr std::uint32_t kTurnCap = 65;
    ResumableGuestCall call;
    // The return address is whatever the live register holds, so the caller must have set it
    // before this call.
    call.begin(core, name, GuestCallSite{key.address, core.regs.r[kRa]}, kTurnCap);
    const std::optional<NativeKey> original = key;
    GuestCallStep step;
    do {
        step = call.advance(original);
    } while (step.status == GuestCallStep::suspended &&
             step.lastExit == ExecutionExitReason::budgetExhausted);
    const ExecutionExitReason reason =
        step.status == GuestCallStep::completed ? ExecutionExitReason::guestReturn : step.lastExit;
    return ExecutionResult{reason, step.pc, step.cycles, std::move(step.message)};
}

} // namespace psx::cpu
