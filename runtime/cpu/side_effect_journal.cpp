/*
 * Decides by run mode which effects outside guest registers and memory may happen, and logs them.
 * A Scope installs the journal on a machine; the replay and admit functions pass effects to
 * journal(), which enforces the bound and, in a native run, notes the first departure from the
 * recorded log. That comparison goes by position in effects_, so adding or dropping an entry
 * shifts the ones after it. A discarded run ends in applyDiscardStop, or, while translatedDepth_
 * is above 0, later in stopDeferredDiscardedRun.
 */
#include "cpu/side_effect_journal.h"

#include "cpu/recomp_executor.h"
#include "psx/core/core.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>

namespace psx::cpu {

namespace {
constexpr const char* kSideEffectJournalChannel = "side-effect-journal";
} // namespace

std::string_view sideEffectKindName(SideEffectKind kind) {
    switch (kind) {
    case SideEffectKind::deviceRead: return "device-read";
    case SideEffectKind::deviceWrite: return "device-write";
    case SideEffectKind::nestedOverride: return "nested-override";
    case SideEffectKind::platformService: return "platform-service";
    case SideEffectKind::biosCall: return "bios-call";
    case SideEffectKind::padWorkArea: return "pad-work-area";
    case SideEffectKind::syscall: return "syscall";
    case SideEffectKind::pendingWork: return "pending-work";
    }
    return "unknown";
}

std::string_view sideEffectPathName(SideEffectMode mode) {
    switch (mode) {
    case SideEffectMode::original: return "original";
    case SideEffectMode::native: return "native";
    case SideEffectMode::discarded: return "discarded";
    }
    return "unknown";
}

// Width is kept in bytes and printed in bits: a deviceWrite of width 2 and value 4 reads
// "device-write 16-bit @0x... = 0x00000004". For syscalls the address is the pc and the value the
// code.
std::string describeSideEffect(const SideEffect& effect) {
    switch (effect.kind) {
    case SideEffectKind::deviceRead:
    case SideEffectKind::deviceWrite:
        return tallow::format("{} {}-bit @0x{:08X} = 0x{:08X}", sideEffectKindName(effect.kind),
                              std::uint64_t{effect.width} * 8, effect.address, effect.value);
    case SideEffectKind::nestedOverride:
    case SideEffectKind::platformService:
    case SideEffectKind::padWorkArea:
    case SideEffectKind::pendingWork:
        return tallow::format("{} @0x{:08X}", sideEffectKindName(effect.kind), effect.address);
    case SideEffectKind::biosCall:
    case SideEffectKind::syscall:
        return tallow::format("{} @0x{:08X} function 0x{:X}", sideEffectKindName(effect.kind), effect.address,
                              effect.value);
    }
    return "unknown";
}

std::string JournalBoundViolation::describe() const {
    return tallow::format(
        "{} path reached the {}-effect per-call side-effect journal bound at {} after {} journaled effect(s); "
        "{} further effect(s) were refused and are NOT in the log; the call {}stopped and the run continues "
        "from the original. A call that reaches this bound is a gate failure, not a comparison",
        sideEffectPathName(path), kMaxSideEffectsPerCall, describeSideEffect(offending), journaled, refused,
        stopped ? "was " : "could not be ");
}

// --- Scopes -------------------------------------------------------------------------------------------------

SideEffectJournal::Scope::Scope(Core& core, SideEffectJournal& journal)
    : core_(core), previous_(core.sideEffectJournal) {
    // previous_ was read in the initializer list, before this line overwrites the pointer. Nested
    // scopes must end in reverse order for the right journal to come back.
    core.sideEffectJournal = &journal;
    // applyDiscardStop needs the machine for its dispatch ring and its executor.
    journal.machine_ = &core;
}

SideEffectJournal::Scope::~Scope() {
    core_.sideEffectJournal = previous_;
}

// The pointer is taken once, so the end reaches the journal that got the begin even if another one
// is installed in between.
SideEffectJournal::TranslatedExecutionScope::TranslatedExecutionScope(Core& core) : journal_(core.sideEffectJournal) {
    if (journal_ != nullptr) journal_->beginTranslatedExecution();
}

SideEffectJournal::TranslatedExecutionScope::~TranslatedExecutionScope() {
    if (journal_ != nullptr) journal_->endTranslatedExecution();
}

// --- The journal ----------------------------------------------------------------------------------------------

SideEffectJournal::SideEffectJournal(SideEffectMode mode, std::span<const SideEffect> recorded)
    : mode_(mode), recorded_(recorded) {}

bool SideEffectJournal::journal(const SideEffect& effect) {
    const std::size_t n = effects_.size();
    if (n >= kMaxSideEffectsPerCall) {
        // The first refused effect is kept as the offending one and counts as refusal 1; later
        // ones only raise the count. With the log full, n stays at 1048576.
        if (!boundViolation_)
            boundViolation_ = JournalBoundViolation{mode_, effect, n, 1, false};
        else
            ++boundViolation_->refused;
        // Only a native run outside recompiled code can be interrupted: the shadow run catches it, and no
        // recompiled frame lies between.
        if (mode_ == SideEffectMode::native && translatedDepth_ == 0) {
            // Set before the throw so that the kept violation shows it afterwards. If the first
            // refusal fell inside recompiled code, this stays false until a refusal comes at depth
            // 0.
            boundViolation_->stopped = true;
            throw JournalBoundExceeded{};
        }
        // The callers in this class drop this answer: the bound limits the log, while the mode
        // still decides whether the effect happens.
        return false;
    }
    // Must run before the push, while n is still the slot this effect will take. Only logged
    // effects are compared, so a native log that merely ends earlier than the recorded one leaves
    // firstDivergence_ empty.
    if (mode_ == SideEffectMode::native && !firstDivergence_ && !matchesRecordedAt(n, effect))
        firstDivergence_ = n;
    effects_.push_back(effect);
    return true;
}

// Callers log the effect first, because this may throw and the log should hold the effect that
// ended the run. Only the first such effect and the newest dispatch ring entries at that moment
// are kept.
void SideEffectJournal::applyDiscardStop(const SideEffect& effect) {
    if (mode_ != SideEffectMode::discarded) return;
    if (!discardStop_) {
        discardStop_ = effect;
        discardStopCallerCount_ =
            machine_ != nullptr ? machine_->guestDispatchRing.newestEntries(discardStopCallers_) : 0;
    }
    if (translatedDepth_ == 0) throw DiscardedRunTouchedDevice{};
    // Recompiled code may touch more devices before it leaves the stack; the flag keeps the stop
    // request to one and later tells stopDeferredDiscardedRun to throw.
    if (!stopRequested_ && machine_ != nullptr) {
        stopRequested_ = true;
        machine_->recompExecutor().requestStop();
    }
}

std::optional<std::uint32_t> SideEffectJournal::replayDeviceRead(std::uint32_t address, std::uint32_t width) {
    switch (mode_) {
    case SideEffectMode::original: return std::nullopt;
    case SideEffectMode::discarded: {
        const SideEffect effect{SideEffectKind::deviceRead, address, width, 0};
        journal(effect);
        applyDiscardStop(effect);
        // Reached only with recompiled code still on the stack, since applyDiscardStop throws
        // otherwise. The 0 is a filler for a run whose results are dropped.
        return 0;
    }
    case SideEffectMode::native: break;
    }
    // The next log position is also the position looked up in the recorded log. Example: the
    // original read A=5 then B=7, and the native run reads B first. Slot 0 holds A, so the search
    // from the end finds B=7; journal() then compares B with slot 0 and sets firstDivergence_ to
    // 0. A read the original never made gives 0.
    const std::size_t n = effects_.size();
    auto sameRead = [&](const SideEffect& e) {
        return e.kind == SideEffectKind::deviceRead && e.address == address && e.width == width;
    };
    std::uint32_t value = 0;
    if (n < recorded_.size() && sameRead(recorded_[n])) {
        value = recorded_[n].value;
    } else {
        // Out of step with the original: the last value it read there is the best guess.
        const auto last = std::find_if(recorded_.rbegin(), recorded_.rend(), sameRead);
        if (last != recorded_.rend()) value = last->value;
    }
    journal({SideEffectKind::deviceRead, address, width, value});
    return value;
}

void SideEffectJournal::recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
    journal({SideEffectKind::deviceRead, address, width, value});
}

// A withheld write is logged all the same, so a native run's writes can be compared with the
// original's.
bool SideEffectJournal::admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
    const SideEffect effect{SideEffectKind::deviceWrite, address, width, value};
    journal(effect);
    applyDiscardStop(effect);
    return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitHostService(SideEffectKind kind, std::uint32_t address, std::uint32_t value,
                                         HostState state) {
    const SideEffect effect{kind, address, 0, value};
    // Taken before journal() appends, so that p is this call's own slot; read afterwards, it would
    // point one past it.
    const std::size_t p = effects_.size();
    journal(effect);
    if (mode_ == SideEffectMode::discarded) {
        // Withheld addresses come first: they are skipped even when the service keeps host state,
        // and they do not stop the run.
        if (std::find(withheldServices_.begin(), withheldServices_.end(), address) != withheldServices_.end())
            return false;
        if (state == HostState::keeps) return true;
        applyDiscardStop(effect);
        return false;
    }
    // A nested override does not make the run unreplayable. Natively it runs only if kind,
    // address, width and value all equal the recorded entry at p.
    if (kind == SideEffectKind::nestedOverride)
        return mode_ == SideEffectMode::original || matchesRecordedAt(p, effect);
    markUnreplayable(
        tallow::format("{} path performed {}", sideEffectPathName(mode_), describeSideEffect(effect)));
    return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitSyscall(std::uint32_t code, std::uint32_t pc) {
    // These codes pass without a log entry; any other code in a discarded run is logged and stops
    // it.
    if (mode_ == SideEffectMode::discarded && code <= 2) return true;
    const SideEffect effect{SideEffectKind::syscall, pc, 0, code};
    journal(effect);
    applyDiscardStop(effect);
    markUnreplayable(
        tallow::format("{} path performed {}", sideEffectPathName(mode_), describeSideEffect(effect)));
    return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitPendingWork() {
    if (mode_ != SideEffectMode::original) {
        // Counted but not logged: an entry here would shift the native log against the recorded
        // one.
        ++withheldPendingWork_;
        return false;
    }
    journal({SideEffectKind::pendingWork, 0, 0, 0});
    markUnreplayable("original path serviced asynchronous pending work (interrupt or host turn)");
    return true;
}

// Does nothing until both conditions hold, so a nested run of recompiled code that ends at depth 1
// leaves the throw to the outer one.
void SideEffectJournal::stopDeferredDiscardedRun() const {
    if (stopRequested_ && translatedDepth_ == 0) throw DiscardedRunTouchedDevice{};
}

// Calls add up: addresses are appended and none is removed.
void SideEffectJournal::withhold(std::span<const std::uint32_t> addresses) {
    if (mode_ != SideEffectMode::discarded) {
        tallow::error(kSideEffectJournalChannel, "withheld host services need a Discard journal");
        std::abort();
    }
    withheldServices_.insert(withheldServices_.end(), addresses.begin(), addresses.end());
}

void SideEffectJournal::markUnreplayable(std::string text) {
    if (!unreplayable_) unreplayable_ = std::move(text);
}

} // namespace psx::cpu
