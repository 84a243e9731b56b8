/*
 * Runs the guest's BIOS threads as host fibers, with slot 0 standing for the main thread and the
 * higher slots for tasks. The bound OpenTh, CloseTh and ChangeTh calls take their arguments from
 * the guest registers. A ChangeTh from main loads the task's registers and resumes its fiber,
 * where `runTask` dispatches one guest turn after another and parks after each, which brings
 * control back to main. The update pass has a fiber of its own, so that a task which overruns its
 * turn can park the whole pass until the next field. All fibers share one register file and one
 * set of dispatch stacks, so every switch has to save and restore both.
 */
#include "execution/bios_threads.h"

#include "execution/guest_execution.h"
#include "runtime/session.h"

#include "cpu/execution.h"
#include "cpu/image_identity.h"
#include "cpu/native_dispatch.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <array>
#include <cstdlib>
#include <span>
#include <utility>

namespace kr::bios_threads {

namespace {

using psx::cpu::ExecutionExitReason;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kGp;
using psx::cpu::kRa;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr std::string_view kChannel = "kr-thread";
// The answer of `open` when no slot is free.
constexpr std::uint32_t kNoHandle = 0xffffffffu;

// Between the RAM mirrors and physical 0x1F000000 the machine maps nothing, and a read there ends the run.
bool unmappedMemory(std::uint32_t address) {
    // Dropping the top three bits folds the cached and uncached segments together: 0x80900000 and
    // 0xA0900000 both become 0x00900000, which is unmapped, while 0x80010000 becomes 0x00010000,
    // which is not.
    const std::uint32_t physical = address & 0x1FFFFFFFu;
    return physical >= 0x800000u && physical < 0x1F000000u;
}

// Ends the process; callers log the reason first, since nothing can be reported afterwards.
[[noreturn]] void refuse() {
    std::abort();
}

bool inCodeImage(const Core& core, std::uint32_t address) {
    return core.imageCatalog().resolve(address).has_value();
}

const char* imageClass(const Core& core, std::uint32_t address) {
    return inCodeImage(core, address) ? "in a code image" : "NOT in a code image";
}

// Zero is told apart from a bad address because `open` does not set r31, so a task's first resume
// can show it.
const char* linkClass(const Core& core, std::uint32_t address) {
    return address == 0 ? "zero" : imageClass(core, address);
}

// Gathers the dispatch state that belongs to whichever host stack is running, so that a fiber
// switch can exchange it as one value. `putStacks` is the inverse.
DispatchStacks stacksOf(const Core& core) {
    return {core.guestWriterLatch, core.guestCallAttribution, core.nativeDispatcher().suppressions()};
}

// By assignment: translated code holds pointers into the machine's latch.
void putStacks(Core& core, const DispatchStacks& stacks) {
    core.guestWriterLatch = stacks.latch;
    core.guestCallAttribution = stacks.calls;
    core.nativeDispatcher().replaceSuppressions(stacks.suppressions);
}

} // namespace

Service& from(Core& core) {
    return kr::session(core).threads;
}

void open_thread(Core* core) {
    from(*core).openThreadCall();
}

void close_thread(Core* core) {
    from(*core).closeThreadCall();
}

void change_thread(Core* core) {
    from(*core).changeThreadCall();
}

// The bound functions look the Service up through the session on each call, so none is needed
// here, only by the time the guest makes its first thread call.
void install(Game& game) {
    game.platformHle.bindStock(kOpenThread, open_thread);
    game.platformHle.bindStock(kCloseThread, close_thread);
    game.platformHle.bindStock(kChangeThread, change_thread);
    tallow::info(
        kChannel,
        "retail BIOS thread services installed at OpenTh=0x{:08X}, CloseTh=0x{:08X}, ChangeTh=0x{:08X}",
        kOpenThread, kCloseThread, kChangeThread);
}

// The main handle maps to slot 0 and main handle + 2 to slot 2; anything outside the table gives
// -1. Callers that must not touch the main thread therefore test for a slot below 1, the others
// for one below 0.
int slotForHandle(std::uint32_t handle) {
    if (handle < kMainHandle || handle >= kMainHandle + kSlots) return -1;
    return static_cast<int>(handle - kMainHandle);
}

void Service::Thread::clear() {
    // The fiber goes first: a suspended one is cancelled and its thread joined before the record it may
    // still read is reset. The latch and attribution that the frames it abandons inside a field wait would
    // have restored are its own stacks, dropped here, not the machine's.
    fiber.reset();
    *this = Thread{};
}

Service::Service(Core& machine) : core(machine) {
    // The main thread is open from the start and needs no fiber: it is the side that resumes the
    // others. `open` searches from slot 1 and `close` refuses slot 0, so this flag stays set.
    threads[0].open = true;
}

Service::~Service() {
    // The body goes first, then the update fiber. A pass parked inside the body is cancelled by a jump
    // back to its thread's entry, which abandons the body's frames without touching the body again; the
    // latch and attribution those frames would have restored are in updateStacks, not in the machine.
    updateBody = nullptr;
    updateFiber.reset();
}

// Creating a fiber needs this clock, so a Core without a Game can own a Service but aborts at the
// first task switch or update pass.
tallow::perf::WorkClock& Service::workClock() {
    if (core.game == nullptr) {
        tallow::error(kChannel, "retail task fibers need the Game's work clock, and this Core has no Game");
        refuse();
    }
    return core.game->workClock;
}

// Takes the lowest free slot and only records the task; nothing runs until main changes to the
// handle. If slot 1 is open and slot 2 closed, the new task gets slot 2.
std::uint32_t Service::open(std::uint32_t entry, std::uint32_t sp, std::uint32_t gp) {
    for (int slot = 1; slot < kSlots; ++slot) {
        Thread& thread = threads[static_cast<std::size_t>(slot)];
        // A running slot whose close is deferred is not open, yet still in use.
        if (thread.open || slot == current) continue;
        // A leftover `started` or `retired` flag would make `runTask` resume or skip the new task
        // instead of beginning at its entry.
        thread.clear();
        thread.open = true;
        thread.entry = entry;
        thread.stackTop = sp;
        thread.registers.r[kSp] = sp;
        thread.registers.r[kGp] = gp;
        // The first turn is dispatched from `entry` by way of resumePc; this pc is what the resume
        // census reads before that.
        thread.registers.pc = entry;
        const std::uint32_t handle = kMainHandle + static_cast<std::uint32_t>(slot);
        tallow::debug(kChannel, "OpenTh handle=0x{:08X} entry=0x{:08X} sp=0x{:08X} gp=0x{:08X}", handle,
                      entry, sp, gp);
        return handle;
    }
    return kNoHandle;
}

bool Service::close(std::uint32_t handle) {
    const int slot = slotForHandle(handle);
    if (slot < 1) return false;
    Thread& thread = threads[static_cast<std::size_t>(slot)];
    if (!thread.open) return false;
    thread.open = false;
    // A task that closes itself is still running on the fiber that `clear` would destroy. It is
    // only marked here, runs on until it next yields, and `change` then clears the slot. The
    // handle counts as closed at once, so a second close returns false.
    if (slot == current)
        thread.closing = true;
    else
        thread.clear();
    return true;
}

// Must run after control has left the task's fiber, which is why `change` calls it last, with main
// current again.
void Service::finishDeferredClose(int slot) {
    Thread& thread = threads[static_cast<std::size_t>(slot)];
    if (thread.closing) thread.clear();
}

bool Service::isOpen(std::uint32_t handle) const {
    const int slot = slotForHandle(handle);
    return slot >= 0 && threads[static_cast<std::size_t>(slot)].open;
}

// True only for a task whose body has returned and whose slot has not been cleared. A task never
// switched to has no fiber and answers false, as do the main thread and a bad handle.
bool Service::isDone(std::uint32_t handle) const {
    const int slot = slotForHandle(handle);
    if (slot < 1) return false;
    const Thread& thread = threads[static_cast<std::size_t>(slot)];
    return thread.fiber != nullptr && thread.fiber->finished;
}

// From main this returns only after the task has ended its turn, with main's registers back in
// place. From a task it merely requests the end of the turn; the switch happens once the executor
// has returned to `runTurn`. False means the handle is bad or closed, or a task named another
// task.
bool Service::change(std::uint32_t handle) {
    const int slot = slotForHandle(handle);
    if (slot < 0 || !threads[static_cast<std::size_t>(slot)].open) return false;
    if (current != 0) {
        // A task hands control only to main; its turn ends at the ChangeTh's return address.
        if (slot != 0) return false;
        // The pc given here comes back through `runTurn` as the turn's end and is kept as
        // resumePc, so the task's next turn goes on just after its ChangeTh.
        psx::cpu::requestExecutionExit(core, psx::cpu::ExecutionResult{ExecutionExitReason::cooperativeYield,
                                                                       core.regs.r[kRa], 0,
                                                                       "Kestrava ChangeTh to main"});
        return true;
    }
    // Main changing to itself is a success with nothing to switch.
    if (slot == 0) return true;

    Thread& thread = threads[static_cast<std::size_t>(slot)];
    // Has to come before the task's registers overwrite core.regs, the only other place main's are
    // held.
    mainRegisters = core.regs;
    classifyResume(slot);
    // Registers and `current` must be the task's before its fiber runs: `runTask` takes the return
    // address from core.regs, and `yieldToMain` finds the thread to suspend through `current`.
    core.regs = thread.registers;
    current = slot;
    if (thread.fiber == nullptr) startFiber(slot);
    tallow::debug(kChannel, "ChangeTh main -> 0x{:08X} entry=0x{:08X} sp=0x{:08X} pc=0x{:08X} r31=0x{:08X}",
                  handle, thread.entry, core.regs.r[kSp], core.regs.pc, core.regs.r[kRa]);
    resumeFiber(thread);
    parkUpdateTasksWhileOverBudget(slot);
    // The fiber has stopped with the task's registers still in the machine. They are saved before
    // main's go back, or the next ChangeTh would load stale ones.
    thread.registers = core.regs;
    current = 0;
    core.regs = mainRegisters;
    finishDeferredClose(slot);
    return true;
}

// Counts and reports the state a task is about to resume with; it never stops the switch. It runs
// once per ChangeTh from main, so the extra resumes made while a pass is parked over budget are
// not counted.
void Service::classifyResume(int slot) {
    const Thread& thread = threads[static_cast<std::size_t>(slot)];
    const std::uint32_t pc = thread.registers.pc;
    const std::uint32_t ra = thread.registers.r[kRa];
    const std::uint32_t sp = thread.registers.r[kSp];
    ++switches.resumes;
    const bool pcInImage = inCodeImage(core, pc);
    ++(pcInImage ? switches.pcInImage : switches.pcOutside);
    if (ra == 0)
        ++switches.raZero;
    else
        ++(inCodeImage(core, ra) ? switches.raInImage : switches.raOutside);
    if (sp == 0) {
        ++switches.spZero;
    } else if (thread.stackTop != 0 && sp > thread.stackTop) {
        // The stack grows down, so sp may equal the top but not exceed it: a top of 0x80100000
        // with sp at 0x80100010 is reported as +16 bytes. A recorded top of 0 leaves nothing to
        // compare with and skips the check.
        ++switches.spAboveStack;
        tallow::error(
            kChannel,
            "resuming task slot {} (entry 0x{:08X}) with sp 0x{:08X}, which is ABOVE the 0x{:08X} stack "
            "top the guest handed OpenTh - {:+d} byte(s) outside the stack this task was given, while "
            "its pc 0x{:08X} ({}) and r[31] 0x{:08X} ({}) both classify as valid. A task whose stack "
            "pointer is outside its own stack pushes frames over something else's. Denominator so "
            "far: {} resume(s), {} with sp above the declared stack, {} with sp zero",
            slot, thread.entry, sp, thread.stackTop,
            static_cast<long long>(sp) - static_cast<long long>(thread.stackTop), pc, imageClass(core, pc),
            ra, linkClass(core, ra), switches.resumes, switches.spAboveStack, switches.spZero);
    }
    if (!pcInImage) {
        tallow::error(
            kChannel,
            "resuming task slot {} (entry 0x{:08X}) with pc 0x{:08X}, which is NOT in any code image, "
            "and r[31] 0x{:08X} ({}). `Service::open` writes r[29], r[28] and pc and never "
            "initialises r[31], so this is a saved register file the guest did not establish. "
            "Denominator so far: {} resume(s), {} with a pc outside every code image",
            slot, thread.entry, pc, ra, linkClass(core, ra), switches.resumes, switches.pcOutside);
    } else if (switches.resumes % 1000 == 0) {
        // Printed at resume 1000, 2000 and so on, unless that resume has just been reported for
        // its pc.
        reportSwitchCensus();
    }
}

// The new fiber works from the slot's record, so if `started` is already set it goes on at
// resumePc rather than at the entry.
void Service::startFiber(int slot) {
    Thread& thread = threads[static_cast<std::size_t>(slot)];
    thread.fiber.reset();
    thread.fiber = std::make_unique<Coro>(workClock());
    thread.fiber->start([this, slot] { runTask(slot); });
}

// Every entry into a task's fiber passes through here. The resumer's dispatch stacks wait in this
// frame while the task runs and are put back whatever way the task stopped.
void Service::resumeFiber(Thread& thread) {
    const DispatchStacks resumer = stacksOf(core);
    if (thread.holdsStacks) putStacks(core, thread.stacks);
    // With X as the resumer's host entry and Y as the task's, the machine holds Y during the run
    // and the record holds X. The second swap returns X to the machine and keeps what the task
    // left for its next resume.
    std::swap(core.activeHostEntry, thread.activeNative);
    thread.fiber->resume();
    std::swap(core.activeHostEntry, thread.activeNative);
    // Parked at a turn end, or finished, the task has no dispatch frame left, and starts its next turn on
    // the stacks of whoever resumes it.
    thread.holdsStacks = !thread.parked && !thread.fiber->finished;
    // Reached when the task yielded in the middle of a turn, through `yieldToMain` without
    // `parkAtTurnEnd`: its native frames are still on the fiber and need these stacks when it goes
    // on.
    if (thread.holdsStacks) thread.stacks = stacksOf(core);
    putStacks(core, resumer);
}

// Suspends the current task from inside its own fiber and returns when the slot is next resumed.
// Calling it from main, or with no live fiber, aborts, because there would be nothing to suspend.
void Service::yieldToMain() {
    if (current < 1 || current >= kSlots) {
        tallow::error(kChannel, "title field yield ran outside a retail task fiber");
        refuse();
    }
    Thread& thread = threads[static_cast<std::size_t>(current)];
    // A closing thread is accepted: it is no longer open, but it still has to leave its fiber
    // before the slot can be cleared.
    if (!(thread.open || thread.closing) || thread.fiber == nullptr || thread.fiber->finished) {
        tallow::error(kChannel, "title field yield has no live retail task fiber");
        refuse();
    }
    thread.registers = core.regs;
    // Nothing is reloaded afterwards, because the resumer puts the task's registers into core.regs
    // before it resumes the fiber.
    thread.fiber->yield();
}

// Counts turns in a row that ran out of budget and returns false on the one that reaches the
// limit: with a limit of 3, the first two pass and the third fails. A count other than zero also
// tells `parkUpdateTasksWhileOverBudget` that the task has not finished its turn.
bool Service::spendBudgetTurn() {
    Thread& thread = threads[static_cast<std::size_t>(current)];
    ++thread.budgetTurns;
    return thread.budgetTurns < kMaxTurnFields;
}

// `parked` is set only while the fiber is suspended between turns. `resumeFiber` reads it to tell
// this stop, which leaves no dispatch frames, from a yield inside a native service, which does.
void Service::parkAtTurnEnd(Thread& thread, std::uint32_t pc) {
    thread.resumePc = pc;
    thread.parked = true;
    yieldToMain();
    thread.parked = false;
}

// Runs one turn and returns only plain values. Reaching the return address, a field boundary, a
// yield to main and an exhausted budget are ordinary ends; any other exit is logged and aborts.
Service::TurnEnd Service::runTurn(Thread& thread) {
    // The result's detail text lives only in this frame: the caller parks across yields, where nothing
    // with a destructor may stay on the fiber's stack.
    // Started as soon as the first turn is dispatched: a save taken while that turn waits inside a native
    // service must see a task it cannot capture, not one that would begin again from its entry.
    const bool resuming = thread.started;
    thread.started = true;
    // The first turn is dispatched at resumePc, which `runTask` has set to the entry. Later turns
    // continue at the stored pc but still name the original entry and return address, so the
    // task's own return is recognised however many turns it took.
    psx::cpu::ExecutionResult result =
        resuming ? psx::cpu::resumeGuestToReturn(core, {thread.entry, thread.returnAddress}, thread.resumePc,
                                                 psx::cpu::ExecutionBudget::currentTurn(core))
                 : kr::guest::dispatch(core, thread.resumePc);
    ++turns.dispatched;
    switch (result.reason) {
    case ExecutionExitReason::guestReturn:
    case ExecutionExitReason::frameBoundary:
    case ExecutionExitReason::cooperativeYield:
        break;
    case ExecutionExitReason::budgetExhausted:
        // A pc of 0 is refused as well, since it would leave no address to resume at.
        if (result.cycles == 0 || result.pc == 0) {
            tallow::error(
                kChannel,
                "guest task exhausted the host turn at 0x{:08X} having consumed no guest cycles ({}), "
                "so resuming it could only repeat the same segment: {}",
                result.pc, result.detail, psx::cpu::executionExitName(result.reason));
            refuse();
        }
        break;
    // No switch has happened yet, so core.regs still holds the faulting task's state and can be
    // dumped directly.
    default: {
        const std::uint32_t vblank = core.mem_r32(kVblankCounterWord);
        const GuestRegisters& r = core.regs;
        tallow::error(
            kChannel,
            "guest task 0x{:08X} faulted: pc=0x{:08X} r31=0x{:08X} vblank=0x{:08X} \u2014 the r31 value "
            "is the guest's OWN link register, so it names the branch site that reached this address; "
            "it is read from the committed task state, not reconstructed",
            thread.entry, r.pc, r.r[kRa], vblank);
        // Prints r0-r7, r8-r15 and r16-r23 in three rows; the line after the loop adds r24-r30,
        // and r31 is already in the first message.
        for (int first = 0; first < 24; first += 8) {
            const auto* g = &r.r[first];
            tallow::error(
                kChannel,
                "guest task 0x{:08X} register file at the fault: r{}=0x{:08X} r{}=0x{:08X} r{}=0x{:08X} "
                "r{}=0x{:08X} r{}=0x{:08X} r{}=0x{:08X} r{}=0x{:08X} r{}=0x{:08X}",
                thread.entry, first, g[0], first + 1, g[1], first + 2, g[2], first + 3, g[3], first + 4, g[4],
                first + 5, g[5], first + 6, g[6], first + 7, g[7]);
        }
        tallow::error(
            kChannel,
            "guest task 0x{:08X} register file at the fault: r24=0x{:08X} r25=0x{:08X} r26=0x{:08X} "
            "r27=0x{:08X} r28=0x{:08X} r29=0x{:08X} r30=0x{:08X} hi=0x{:08X} lo=0x{:08X}",
            thread.entry, r.r[24], r.r[25], r.r[26], r.r[27], r.r[28], r.r[29], r.r[30], r.hi, r.lo);
        const std::uint32_t a0 = r.r[kA0];
        std::array<std::uint8_t, 16> b{};
        // The machine ends the run on a read of memory it does not have; the report would then stop there,
        // short of the line that says why the task stopped.
        bool readable = true;
        // Every byte is tested because the record can cross the edge of memory: at 0x807FFFF8 the
        // first eight bytes are mapped and the ninth, physical 0x800000, is not.
        for (std::uint32_t i = 0; i < b.size(); ++i)
            readable = readable && !unmappedMemory(a0 + i);
        if (!readable) {
            tallow::error(kChannel, "guest task 0x{:08X} argument record at a0=0x{:08X}: (unmapped)",
                          thread.entry, a0);
            tallow::error(kChannel, "guest task stopped at 0x{:08X} with unexpected {} boundary: {}",
                          result.pc, psx::cpu::executionExitName(result.reason), result.detail);
            refuse();
        }
        core.readBytes(a0, b);
        // Joins the bytes in little-endian order, so 78 56 34 12 reads as 0x12345678. Reading
        // bytes also means a0 need not be aligned.
        const auto word = [&b](int i) {
            return std::uint32_t{b[static_cast<std::size_t>(i)]} |
                   std::uint32_t{b[static_cast<std::size_t>(i + 1)]} << 8 |
                   std::uint32_t{b[static_cast<std::size_t>(i + 2)]} << 16 |
                   std::uint32_t{b[static_cast<std::size_t>(i + 3)]} << 24;
        };
        tallow::error(kChannel,
                      "guest task 0x{:08X} argument record at a0=0x{:08X}, first 0x10 byte(s) as words: "
                      "w0=0x{:08X} w1=0x{:08X} w2=0x{:08X} w3=0x{:08X} | bytes: {:02X} {:02X} {:02X} {:02X} "
                      "{:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X}",
                      thread.entry, a0, word(0), word(4), word(8), word(12), b[0], b[1], b[2], b[3], b[4],
                      b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        tallow::error(kChannel, "guest task stopped at 0x{:08X} with unexpected {} boundary: {}", result.pc,
                      psx::cpu::executionExitName(result.reason), result.detail);
        refuse();
    }
    }
    return TurnEnd{result.reason, result.pc, result.cycles};
}

// The body of a task's fiber: one turn, then a park, until the guest function returns. Returning
// from here finishes the fiber.
void Service::runTask(int slot) {
    Thread& thread = threads[static_cast<std::size_t>(slot)];
    // A fiber made for a task that has already returned ends at once instead of running the entry
    // again.
    if (thread.retired) return;
    if (!thread.started) {
        // Taken once, before the first turn, because the guest overwrites r31 with each call it
        // makes.
        thread.returnAddress = core.regs.r[kRa];
        thread.resumePc = thread.entry;
    }
    for (;;) {
        const TurnEnd end = runTurn(thread);
        switch (end.reason) {
        case ExecutionExitReason::guestReturn:
            ++turns.retired;
            // The slot stays open after this; `isDone` answers true until the guest closes the
            // handle.
            thread.retired = true;
            tallow::info(
                kChannel,
                "retail task entry 0x{:08X} reached its activation's return address 0x{:08X} and RETIRED "
                "after {} turn(s) ({} guest field-boundary resume(s), {} host-turn budget resume(s), {} "
                "guest cycles over those budget resumes). It is no longer scheduled. Fiber-switch "
                "census: {} task resume(s), {} resumed with a pc inside a code image and {} with one "
                "outside every code image; of their link registers, {} were zero, {} were in a code "
                "image and {} were not; {} resumed with sp ABOVE the stack top the guest handed OpenTh, "
                "and {} with sp zero",
                thread.entry, end.pc, turns.dispatched, turns.fieldBoundary, turns.budgetExhausted,
                turns.budgetCycles, switches.resumes, switches.pcInImage, switches.pcOutside, switches.raZero,
                switches.raInImage, switches.raOutside, switches.spAboveStack, switches.spZero);
            return;
        case ExecutionExitReason::budgetExhausted:
            if (!spendBudgetTurn()) {
                tallow::error(
                    kChannel,
                    "guest task spent {} display field(s) of guest CPU without reaching a field boundary "
                    "and is still at 0x{:08X} at display field {} (the measured libetc VBlank counter "
                    "at 0x{:08X}). Retail delivers a field every field, so this is a guest loop: "
                    "reported rather than spun on",
                    kMaxTurnFields, end.pc, core.mem_r32(kVblankCounterWord), kVblankCounterWord);
                refuse();
            }
            // The budget count stays above zero across the park below, which makes `change` hold
            // the update pass instead of returning to main.
            ++turns.budgetExhausted;
            turns.budgetCycles += end.cycles;
            tallow::info(
                kChannel,
                "retail task entry 0x{:08X} needed more than one display field of guest CPU and was "
                "RESUMED at 0x{:08X} after {} cycle(s) in that turn: the executor contract makes budget "
                "exhaustion an ordinary bounded exit, not a failure. Denominator: {} of {} task turn(s) "
                "have needed a budget resume, {} guest cycle(s) over them; the other {} reached a guest "
                "field boundary",
                thread.entry, end.pc, end.cycles, turns.budgetExhausted, turns.dispatched, turns.budgetCycles,
                turns.dispatched - turns.budgetExhausted);
            break;
        default: // frame boundary or a ChangeTh to main
            // Cleared before the park, because `change` looks at the count as soon as the fiber
            // yields and would take an old one for an unfinished turn.
            thread.budgetTurns = 0;
            ++(end.reason == ExecutionExitReason::frameBoundary ? turns.fieldBoundary : turns.changeToMain);
            break;
        }
        parkAtTurnEnd(thread, end.pc);
    }
}

// Keeps main inside its ChangeTh until the task really ends its turn, spreading the work over
// fields. For a task that needs three turns, the count is 1 and the pass parks, then 2 and it
// parks again; the third turn reaches a boundary, the count is 0 and the loop ends.
void Service::parkUpdateTasksWhileOverBudget(int slot) {
    Thread& thread = threads[static_cast<std::size_t>(slot)];
    while (thread.fiber != nullptr && !thread.fiber->finished && thread.budgetTurns != 0) {
        // Only the update pass runs on a fiber that can be suspended here; elsewhere there is
        // nothing to yield to, so the run stops.
        if (!inUpdateTasks) {
            tallow::error(
                kChannel,
                "task slot {} (entry 0x{:08X}) ran out of turn budget under a main-side ChangeTh outside "
                "retail UpdateTasks 0x{:08X}, which has no field to park in",
                slot, thread.entry, kUpdateTasks);
            refuse();
        }
        // While the pass is parked the driver must find main current and main's registers in the
        // machine. The lines after the yield put the task back in the same way before it resumes.
        thread.registers = core.regs;
        current = 0;
        core.regs = mainRegisters;
        // The host entry in progress is the update pass's own (the ChangeTh it is inside): the thread that
        // drives the fields gets its own back from runUpdateTasks, and this one is restored here.
        const std::uint32_t ownHostEntry = core.activeHostEntry;
        // Set only around the yield, as `runUpdateTasks` reads it to tell a parked pass from a
        // completed one.
        updateParked = true;
        updateFiber->yield();
        updateParked = false;
        core.activeHostEntry = ownHostEntry;
        core.regs = thread.registers;
        current = slot;
        resumeFiber(thread);
    }
}

// Starts an update pass, or continues a parked one, and returns true once the pass is complete.
// After false the caller has to call again in a later field; until the pass completes, the `body`
// it hands over is ignored.
bool Service::runUpdateTasks(std::function<void()> body) {
    if (updateFiber == nullptr) {
        updateFiber = std::make_unique<Coro>(workClock());
        updateFiber->start([this] {
            // One fiber serves all passes. The yield at the bottom leaves `updateParked` false,
            // which is how completion is reported, and the next resume begins a new pass with the
            // body stored by then.
            for (;;) {
                inUpdateTasks = true;
                updateBody();
                inUpdateTasks = false;
                updateFiber->yield();
            }
        });
    }
    // A parked pass is still executing the stored function, so replacing it now would destroy it
    // under its own frames.
    if (!updateParked) updateBody = std::move(body);
    const std::uint32_t ownHostEntry = core.activeHostEntry;
    const DispatchStacks driver = stacksOf(core);
    // Only a parked pass has dispatch frames to return to; a new one starts on the driver's
    // stacks.
    if (updateParked) putStacks(core, updateStacks);
    updateFiber->resume();
    // A completed pass has no dispatch frame left; a parked one keeps its own stacks until it goes on.
    if (updateParked) updateStacks = stacksOf(core);
    putStacks(core, driver);
    core.activeHostEntry = ownHostEntry;
    return !updateParked;
}

void Service::openThreadCall() {
    GuestRegisters& r = core.regs;
    const std::uint32_t requested = r.r[kA2];
    // A gp argument of 0 gives the task the caller's own gp.
    const std::uint32_t gp = requested != 0 ? requested : r.r[kGp];
    tallow::info(kChannel,
                 "OpenTh entry=0x{:08X} sp=0x{:08X} gp=0x{:08X} (requested 0x{:08X}, inherited 0x{:08X})",
                 r.r[kA0], r.r[kA1], gp, requested, r.r[kGp]);
    const std::uint32_t handle = open(r.r[kA0], r.r[kA1], gp);
    r.r[kV0] = handle;
    if (handle == kNoHandle) {
        tallow::error(kChannel, "OpenTh exhausted the four TCBs declared by SYSTEM.CNF");
        refuse();
    }
}

// Success answers 1 in v0. A bad handle, the main thread's or one already closed aborts the run
// instead of returning a failure to the guest.
void Service::closeThreadCall() {
    const std::uint32_t handle = core.regs.r[kA0];
    if (!close(handle)) {
        tallow::error(kChannel, "CloseTh refused unknown or already-closed handle 0x{:08X}", handle);
        refuse();
    }
    core.regs.r[kV0] = 1;
}

void Service::changeThreadCall() {
    const std::uint32_t handle = core.regs.r[kA0];
    // Written before the switch, so that the copy of main's registers which `change` saves and
    // later restores already holds the result.
    core.regs.r[kV0] = handle;
    if (!change(handle)) {
        tallow::error(kChannel, "ChangeTh refused invalid transfer to handle 0x{:08X}", handle);
        refuse();
    }
}

// Each dispatched turn that did not abort is filed under exactly one ending, so field boundaries,
// changes to main, budget exits and retirements add up to the dispatched count.
void Service::reportCensus(std::string_view label) const {
    tallow::info(
        kChannel,
        "task-turn census ({}): {} task turn(s) dispatched; {} ended at a guest field boundary, {} at a "
        "ChangeTh to main and {} ended BudgetExhausted over {} guest cycle(s); {} activation(s) reached "
        "their own return address and RETIRED. Denominator: {} of {} turn(s) needed a budget resume",
        label, turns.dispatched, turns.fieldBoundary, turns.changeToMain, turns.budgetExhausted,
        turns.budgetCycles, turns.retired, turns.budgetExhausted, turns.dispatched);
    reportSwitchCensus();
}

// The two pc counts add up to the resumes, and so do the three link-register counts. The two sp
// counts cover only the unusual cases and do not.
void Service::reportSwitchCensus() const {
    tallow::info(
        kChannel,
        "fiber-switch census: {} task resume(s) scanned; {} resumed with a pc inside a code image, {} "
        "with one outside EVERY code image; of their link registers, {} were zero (`Service::open` "
        "never initialises r[31]), {} were in a code image and {} were not; of their stack pointers, "
        "{} were ABOVE the stack top the guest handed OpenTh and {} were zero",
        switches.resumes, switches.pcInImage, switches.pcOutside, switches.raZero, switches.raInImage,
        switches.raOutside, switches.spAboveStack, switches.spZero);
}

} // namespace kr::bios_threads
