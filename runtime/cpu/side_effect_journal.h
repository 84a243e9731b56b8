#pragma once
// The journal of one guest run's effects outside guest registers and memory: device register reads and
// writes, host services dispatched at guest addresses, guest syscalls and asynchronous pending work. While a
// journal is installed on a machine (one at a time, through a Scope), the machine's memory map, the host
// dispatch, the syscall handler, the pending-work service and the instruction accounting ask it before each
// such effect and do what it answers.
//
// Three kinds of run use it:
// - original: the guest body of an overridden function, shadow-run by the override differential. Every
//   effect happens and is logged up to the bound; effects that cannot be replayed still happen but mark
//   the run.
// - native: the override, run against the original's log. Device reads come from that log, device writes
//   are logged and withheld, a nested override runs only where the original made the same call at the same
//   log position, other services and syscalls are refused, pending work is withheld and guest time stands
//   still.
// - discarded: a guest run whose results are thrown away (a guest redraw). Services that keep host state and
//   syscalls 0 to 2 (nothing, enter and leave a critical section) run, reads of the guest clock reach the
//   counters without asking the journal, services the caller names are skipped, pending work is withheld,
//   guest time stands still, and the first other effect stops the run.
//
// An exception must never unwind through recompiled frames, so the journal's two exceptions are only thrown
// while no recompiled code of the run is on the stack (translated depth 0); inside recompiled code a
// discarded run asks the executor to stop and throws at the first boundary with no recompiled code left on
// the stack instead.
//
// Game thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::cpu {

// Whether a host service changes host-side state that outlives the call (1) or touches only guest
// registers and guest memory (0).
enum class HostState : std::uint8_t { keeps = 0, changes = 1 };

enum class SideEffectKind : std::uint8_t {
    deviceRead = 0,
    deviceWrite = 1,
    nestedOverride = 2,
    platformService = 3,
    biosCall = 4,
    padWorkArea = 5,
    syscall = 6,
    pendingWork = 7,
};
// "device-read" ... "pending-work"; "unknown" for any other code.
std::string_view sideEffectKindName(SideEffectKind kind);

// What the fields hold depends on the kind: the guest address (or the syscall's pc), the width in bytes of
// a device access, and the value read or written, the BIOS function number or the syscall code.
struct SideEffect {
    SideEffectKind kind = SideEffectKind::deviceRead;
    std::uint32_t address = 0;
    std::uint32_t width = 0;
    std::uint32_t value = 0;
    friend bool operator==(const SideEffect&, const SideEffect&) = default;
};
std::string describeSideEffect(const SideEffect& effect);

enum class SideEffectMode : std::uint8_t { original = 0, native = 1, discarded = 2 };
// "original", "native", "discarded"; "unknown" for any other value.
std::string_view sideEffectPathName(SideEffectMode mode);

// The most effects one journal logs.
inline constexpr std::uint64_t kMaxSideEffectsPerCall = 1048576;

// Kept when a journal first refuses an effect for the bound.
struct JournalBoundViolation {
    SideEffectMode path = SideEffectMode::original;
    SideEffect offending;
    std::uint64_t journaled = 0;
    std::uint64_t refused = 0;
    bool stopped = false;
    std::string describe() const;
};

// A native run outside recompiled code reached the bound.
struct JournalBoundExceeded {};
// A discarded run reached its first forbidden effect.
struct DiscardedRunTouchedDevice {};

class SideEffectJournal {
public:
    using Mode = SideEffectMode;
    static constexpr std::size_t kMaxDiscardStopCallers = 6;

    // Installs a journal on a machine for the scope's life and puts back the one it replaced.
    class Scope {
    public:
        Scope(Core& core, SideEffectJournal& journal);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Core& core_;
        SideEffectJournal* previous_;
    };

    // Marks a run of recompiled code in progress on the installed journal for its lifetime (the executor
    // opens one around each run); nothing without a journal.
    class TranslatedExecutionScope {
    public:
        explicit TranslatedExecutionScope(Core& core);
        ~TranslatedExecutionScope();
        TranslatedExecutionScope(const TranslatedExecutionScope&) = delete;
        TranslatedExecutionScope& operator=(const TranslatedExecutionScope&) = delete;

    private:
        SideEffectJournal* journal_;
    };

    // recorded is borrowed: the original's log in native mode (empty otherwise), kept alive by the owner.
    explicit SideEffectJournal(SideEffectMode mode, std::span<const SideEffect> recorded = {});
    SideEffectJournal(const SideEffectJournal&) = delete;
    SideEffectJournal& operator=(const SideEffectJournal&) = delete;

    // --- Questions the machine asks ----------------------------------------------------------------------
    // A value: use it and leave the device alone. None: read the device and hand the value to
    // recordDeviceRead.
    std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width);
    void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value);
    // True when the write may reach the device (original mode only).
    bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value);
    // False tells the caller to skip the service and return to ra at once.
    bool admitHostService(SideEffectKind kind, std::uint32_t address, std::uint32_t value, HostState state);
    // False: the syscall is treated as handled with no effect.
    bool admitSyscall(std::uint32_t code, std::uint32_t pc);
    bool admitPendingWork();
    bool withholdsGuestTime() const { return mode_ != SideEffectMode::original; }
    // A run of recompiled code begins or ends (TranslatedExecutionScope).
    void beginTranslatedExecution() { ++translatedDepth_; }
    // An end without its begin holds the depth at 0: wrapped, it would mark recompiled code on the stack for
    // good, and no later forbidden effect or bound would ever end the run.
    void endTranslatedExecution() {
        if (translatedDepth_ > 0) --translatedDepth_;
    }
    // Called by the executor after each run of recompiled code: throws DiscardedRunTouchedDevice when a
    // discarded run asked to stop and no recompiled code is on the stack any more.
    void stopDeferredDiscardedRun() const;

    // --- Setup and results ---------------------------------------------------------------------------------
    // Guest service addresses a discarded run skips. Aborts on a journal of another mode.
    void withhold(std::span<const std::uint32_t> addresses);

    SideEffectMode mode() const { return mode_; }
    const std::vector<SideEffect>& effects() const { return effects_; }
    const std::optional<std::string>& unreplayable() const { return unreplayable_; }
    const std::optional<JournalBoundViolation>& boundViolation() const { return boundViolation_; }
    std::optional<std::size_t> firstDivergence() const { return firstDivergence_; }
    std::uint64_t withheldPendingWork() const { return withheldPendingWork_; }
    const std::optional<SideEffect>& discardStop() const { return discardStop_; }
    std::span<const std::uint32_t> discardStopCallers() const {
        return {discardStopCallers_.data(), discardStopCallerCount_};
    }
    std::uint32_t translatedDepth() const { return translatedDepth_; }
    bool matchesRecordedAt(std::size_t index, const SideEffect& effect) const {
        return index < recorded_.size() && recorded_[index] == effect;
    }
    // Keeps the text only when no reason is kept yet.
    void markUnreplayable(std::string text);

private:
    // False when the bound refused the effect; a native run outside recompiled code throws instead.
    bool journal(const SideEffect& effect);
    void applyDiscardStop(const SideEffect& effect);

    SideEffectMode mode_;
    std::span<const SideEffect> recorded_;
    std::vector<SideEffect> effects_;
    std::optional<std::string> unreplayable_;
    std::optional<std::size_t> firstDivergence_;
    std::uint64_t withheldPendingWork_ = 0;
    std::vector<std::uint32_t> withheldServices_;
    std::optional<JournalBoundViolation> boundViolation_;
    std::uint32_t translatedDepth_ = 0;
    Core* machine_ = nullptr;
    bool stopRequested_ = false;
    std::optional<SideEffect> discardStop_;
    std::array<std::uint32_t, kMaxDiscardStopCallers> discardStopCallers_{};
    std::size_t discardStopCallerCount_ = 0;
};

} // namespace psx::cpu
