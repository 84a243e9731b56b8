#pragma once
// Kestrava's guest BIOS threads. The game opens up to three task threads with OpenTh, switches into one
// with ChangeTh from inside its retail update loop, and each task switches back to main when it has done
// its share of the field. The service replaces the game's OpenTh, CloseTh and ChangeTh and runs every
// task on a coroutine of its own, so a task can be suspended in the middle of its code (its host stack
// intact) and continued in a later field. A task runs in bounded turns: one dispatch of guest code under
// one host turn's budget, ended by a field wait, a ChangeTh to main, the budget, or the task's return. A
// second coroutine runs the game's update loop body, so main can be parked inside that loop while an
// over-budget task is continued in the next field.
//
// One Service per Game, a member of the title session. It belongs to the game thread; the coroutines run
// strictly one at a time in hand-off with it, and the machine's single register file changes hands by
// whole copies at every switch. A coroutine destroyed while suspended is cancelled by a jump back to its
// thread's entry, so no destructor on its stack runs: the service's own frames keep none across a yield,
// but the dispatch frames beneath a field wait or a parked update pass keep restores of the machine's
// dispatch state (pc, the host entry, the writer latch's depth, the call attribution, and beneath a call of
// an override's original the dispatcher's suppression of that override), and those are skipped. They are
// therefore kept per coroutine: the register file and the host entry travel with each switch, and a
// coroutine that yields inside such frames takes the writer latch, the call attribution and the
// suppressions with it, the machine getting back the resumer's, so a cancelled coroutine leaves them as its
// resumer had them, and no other coroutine runs with an override a suspended one switched off.
#include "cpu/execution.h"
#include "cpu/guest_writer_latch.h"
#include "cpu/native_dispatch.h"
#include "psx/core/core.h"
#include "psx/platform/blob_codec.h"
#include "psx/platform/coro.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Game;

namespace kr::bios_threads {

inline constexpr std::uint32_t kMainHandle = 0xff000000;
inline constexpr int kSlots = 4; // main and three tasks: the game's SYSTEM.CNF declares four TCBs
inline constexpr std::uint32_t kMaxTurnFields = 512;
inline constexpr std::uint32_t kOpenThread = 0x800edd9c;
inline constexpr std::uint32_t kCloseThread = 0x800eddac;
inline constexpr std::uint32_t kChangeThread = 0x800eddbc;
// The game's retail UpdateTasks, named in refusals.
inline constexpr std::uint32_t kUpdateTasks = 0x80012600;
// The libetc VBlank counter word, read only for messages.
inline constexpr std::uint32_t kVblankCounterWord = 0x8011dc50;

// The slot of a handle 0xff000000 to 0xff000003; -1 for any other value.
int slotForHandle(std::uint32_t handle);

class Service;

// What names the running guest function, and the overrides switched off beneath it: the writer latch, the
// call attribution and the dispatcher's suppressions of one coroutine.
struct DispatchStacks {
    psx::cpu::GuestWriterLatch latch;
    psx::cpu::GuestCallAttribution calls;
    std::vector<psx::cpu::NativeKey> suppressions;
};

// The service of the title session on this machine (refused as kr::session refuses).
Service& from(Core& core);
// Binds OpenTh, CloseTh and ChangeTh at the game's addresses in the Game's table of stock services.
void install(Game& game);

// The guest entry points: OpenTh (a0 entry, a1 stack pointer, a2 gp or 0 to inherit; v0 the handle),
// CloseTh (a0 handle; v0 1) and ChangeTh (a0 handle; v0 the handle). Each refusal aborts.
void open_thread(Core* core);
void close_thread(Core* core);
void change_thread(Core* core);

class Service {
public:
    struct Thread {
        bool open = false;
        bool closing = false; // CloseTh named it while it ran: cleared when the ChangeTh that runs it returns
        std::uint32_t entry = 0;
        std::uint32_t stackTop = 0;
        GuestRegisters registers{};
        std::uint32_t activeNative = 0; // the machine's active host entry while this slot's fiber runs
        std::uint32_t budgetTurns = 0;  // consecutive turns ended by budget exhaustion
        bool started = false;
        std::uint32_t returnAddress = 0; // r31 at the first dispatch
        std::uint32_t resumePc = 0;
        bool retired = false;
        bool parked = false; // suspended at a turn end, not inside a field wait
        // Suspended inside a field wait: the fiber's own stacks, which the machine holds only while it runs.
        bool holdsStacks = false;
        DispatchStacks stacks;
        std::unique_ptr<Coro> fiber;

        // Every field 0 or false; the fiber is destroyed (cancelled when suspended).
        void clear();
    };

    struct TurnCensus {
        std::uint64_t dispatched = 0;
        std::uint64_t fieldBoundary = 0;
        std::uint64_t changeToMain = 0;
        std::uint64_t budgetExhausted = 0;
        std::uint64_t budgetCycles = 0;
        std::uint64_t retired = 0;
    };

    struct SwitchCensus {
        std::uint64_t resumes = 0;
        std::uint64_t pcInImage = 0;
        std::uint64_t pcOutside = 0;
        std::uint64_t raZero = 0;
        std::uint64_t raInImage = 0;
        std::uint64_t raOutside = 0;
        std::uint64_t spAboveStack = 0;
        std::uint64_t spZero = 0;
    };

    explicit Service(Core& core);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The handle of the slot taken, or 0xffffffff when slots 1 to 3 are all taken.
    std::uint32_t open(std::uint32_t entry, std::uint32_t sp, std::uint32_t gp);
    // CloseTh; false when refused.
    bool close(std::uint32_t handle);
    // ChangeTh; false when refused. From main into a task it returns when the task handed control back.
    bool change(std::uint32_t handle);
    bool isOpen(std::uint32_t handle) const;
    bool isDone(std::uint32_t handle) const;

    // On a task's fiber: saves the machine's registers into the slot and hands control to main; returns
    // when main next resumes the slot, with the machine's registers restored from it.
    void yieldToMain();

    // Runs the update fiber for one field: true when the pass completed, false while it is parked because
    // a task is over budget (the body is then ignored and the parked pass continued).
    bool runUpdateTasks(std::function<void()> body);

    // The guest entry points' work on this service, with the machine's argument registers.
    void openThreadCall();
    void closeThreadCall();
    void changeThreadCall();

    // The steps of a switch and of a task's turns.
    void startFiber(int slot);
    void runTask(int slot);
    void resumeFiber(Thread& thread);
    // Counts one more budget-exhausted turn of the running slot; false when that is its 512th in a row.
    bool spendBudgetTurn();
    void parkAtTurnEnd(Thread& thread, std::uint32_t pc);
    void finishDeferredClose(int slot);
    void parkUpdateTasksWhileOverBudget(int slot);

    void reportCensus(std::string_view label) const;
    void reportSwitchCensus() const;

    // The task slots in the title's save-state section: refused (nothing written) while a task cannot be
    // captured; loaded into `staged` without touching the live slots; made live by adoptStaged once the
    // whole state has been restored.
    bool save(psx::platform::BlobWriter& writer, std::string& error) const;
    bool load(psx::platform::BlobReader& reader, std::string& error);
    void adoptStaged();

    Core& core;
    std::array<Thread, kSlots> threads;
    std::array<Thread, kSlots> staged;
    bool stagedPending = false;
    GuestRegisters mainRegisters{};
    int current = 0; // the slot running, 0 for main
    TurnCensus turns;
    SwitchCensus switches;
    // Destruction takes the body first, then the fiber that runs it, then the staged and live slots.
    std::unique_ptr<Coro> updateFiber;
    std::function<void()> updateBody;
    bool inUpdateTasks = false;
    bool updateParked = false;
    DispatchStacks updateStacks; // the parked pass's own stacks, while updateParked

private:
    struct TurnEnd {
        psx::cpu::ExecutionExitReason reason;
        std::uint32_t pc;
        std::uint64_t cycles;
    };
    // One turn of the running slot; a fatal end has been reported and aborted on.
    TurnEnd runTurn(Thread& thread);
    void classifyResume(int slot);
    tallow::perf::WorkClock& workClock();
};

} // namespace kr::bios_threads
