#pragma once
// The journal the override differential installs on the machine while it checks a native override
// against its guest body. Device accesses are offered to it: a shadow run replays recorded device reads
// and keeps its writes from reaching the devices. Guest execution asks it too: whether guest time is
// withheld, whether pending work and host services may run, and whether a discarded shadow run must stop.
// The developer tools implement it; the machine and the execution layer only ask.
#include <cstdint>
#include <optional>

class Core;

namespace psx::cpu {

// Whether a host service changes host-side state that outlives the call (1) or touches only guest
// registers and guest memory (0).
enum class HostState : std::uint8_t { keeps = 0, changes = 1 };

// The kinds of host service the execution layer announces before running one.
enum class SideEffectKind : std::uint8_t {
    nestedOverride = 2,
    platformService = 3,
    biosCall = 4,
    padWorkArea = 5,
};

class SideEffectJournal {
public:
    enum class Mode : std::uint8_t { original = 0, native = 1, discarded = 2 };

    virtual Mode mode() const = 0;
    // Native mode answers with the recorded value; discarded mode stops the run; original answers nothing.
    virtual std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width) = 0;
    virtual void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value) = 0;
    // Journals the write; true only on the original path, where the write may reach the device.
    virtual bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value) = 0;

    // True while a shadow run is in progress: guest instructions are then not accounted against the
    // emulated clock.
    virtual bool withholdsGuestTime() const = 0;
    // False while a shadow run is in progress (the pending work is counted, not serviced); on the original
    // path it records the pending work and answers true.
    virtual bool admitPendingWork() = 0;
    // Records a host service about to run; false tells the caller to skip it and return to ra at once.
    virtual bool admitHostService(SideEffectKind kind, std::uint32_t target, std::uint32_t number,
                                  HostState state) = 0;
    // Records a system call about to be served; false withholds it (nothing is done, execution goes on).
    // A journal that does not watch system calls admits every one.
    virtual bool admitSyscall(std::uint32_t code, std::uint32_t pc) {
        static_cast<void>(code);
        static_cast<void>(pc);
        return true;
    }
    // A recompiler run begins or ends (nesting count).
    virtual void beginTranslatedExecution() = 0;
    virtual void endTranslatedExecution() = 0;
    // When a shadow run was marked for discarding and no recompiler run is in progress, throws the
    // journal's discard exception, which leaves guest execution and is caught by the differential.
    virtual void stopDeferredDiscardedRun() const = 0;

protected:
    ~SideEffectJournal() = default;
};

// Marks a recompiler run in progress on the machine's journal for its lifetime; nothing without a journal.
class TranslatedExecutionScope {
public:
    explicit TranslatedExecutionScope(Core& core);
    ~TranslatedExecutionScope();
    TranslatedExecutionScope(const TranslatedExecutionScope&) = delete;
    TranslatedExecutionScope& operator=(const TranslatedExecutionScope&) = delete;

private:
    SideEffectJournal* journal_;
};

} // namespace psx::cpu
