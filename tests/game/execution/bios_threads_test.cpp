// Guest BIOS threads on coroutines: handles and slots, switches into tasks and back, turns that end at a
// ChangeTh, the budget or the task's return, a native wait that yields inside a turn, the update loop
// parked over budget, the call stacks and override suppressions a fiber keeps while suspended and leaves
// none of when cancelled, and the refusals.
#include "threads_fixture.h"

#include "execution/guest_execution.h"
#include "kr_machine.h"
#include "runtime/session.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using kr::bios_threads::Service;
using psx::cpu::ExecutionBudget;
using psx::cpu::ExecutionControl;

// Task entry points 0x100 bytes apart, which leaves room for 64 instructions each.
constexpr std::uint32_t kCounting = 0x80010000;
constexpr std::uint32_t kReturning = 0x80010100;
constexpr std::uint32_t kSpinning = 0x80010200;
constexpr std::uint32_t kForever = 0x80010300;
constexpr std::uint32_t kWaiting = 0x80010400;
constexpr std::uint32_t kSelfClosing = 0x80010500;
constexpr std::uint32_t kBreaking = 0x80010600;
constexpr std::uint32_t kUpdating = 0x80010700;
constexpr std::uint32_t kClosingWaiter = 0x80010800;

TEST(BiosThreadHandles, SlotForHandle) {
    // Handles are 0xFF000000 plus a slot from 0 to 3. The refused ones include both neighbours of
    // that range, 0xFF000004 and 0xFEFFFFFF, and a plain 0.
    const struct {
        std::uint32_t handle;
        int slot;
    } cases[] = {{0xff000000, 0},  {0xff000001, 1},  {0xff000003, 3},
                 {0xff000004, -1}, {0xfeffffff, -1}, {0, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(kr::bios_threads::slotForHandle(c.handle), c.slot) << std::hex << c.handle;
}

TEST(BiosThreadEntryPoints, InstalledAtTheGamesAddressesTheyServeTheSessionsThreads) {
    KrMachine machine;
    {
        LogCapture log;
        // Puts the native services at the three guest addresses, so that the jal instructions in
        // the task below reach them.
        machine.runtime().registerOverrides(machine.game());
        EXPECT_TRUE(log.contains("retail BIOS thread services installed at OpenTh=0x800EDD9C, "
                                 "CloseTh=0x800EDDAC, ChangeTh=0x800EDDBC"));
    }
    // A task that opens a second task, closes it again and hands control back to main.
    constexpr std::uint32_t kOpener = 0x80020000;
    // Traced: OpenTh gets entry 0x80020100, stack 0x80170000 and gp 0, and the handle it returns
    // is stored at 0x80050000. The same handle moves from v0 to a0 for CloseTh, whose result goes
    // to 0x80050004. The last call passes 0xFF000000, main's handle, and ends the turn. The nops
    // fill the delay slots of the jumps.
    machine.code(kOpener, {lui(a0, 0x8002), ori(a0, a0, 0x0100), lui(a1, 0x8017), addiu(a2, zero, 0),
                           jal(kr::bios_threads::kOpenThread), nop(), lui(t1, 0x8005), sw(v0, 0, t1),
                           addu(a0, v0, zero), jal(kr::bios_threads::kCloseThread), nop(), sw(v0, 4, t1),
                           lui(a0, 0xff00), jal(kr::bios_threads::kChangeThread), nop(), j(kOpener), nop()});
    Service& threads = kr::bios_threads::from(machine.core());
    // The guest's calls find the service through the core, so this has to be the session's own
    // object for the results below to show up in it.
    EXPECT_EQ(&threads, &machine.session().threads);
    ASSERT_EQ(threads.open(kOpener, 0x80180000, 0), 0xff000001u);
    EXPECT_TRUE(threads.change(0xff000001));
    // The opener occupies slot 1 itself, so the task it opens gets slot 2.
    EXPECT_EQ(machine.core().mem_r32(0x80050000), 0xff000002u);
    EXPECT_EQ(machine.core().mem_r32(0x80050004), 1u);
    EXPECT_FALSE(threads.isOpen(0xff000002));
    EXPECT_EQ(threads.turns.changeToMain, 1u);
    EXPECT_EQ(threads.current, 0);
}

TEST_F(ThreadsTest, OpenThGivesTheLowestFreeSlotAndTheRequestedOrInheritedGp) {
    core().regs.r[gp] = 0x80091234;
    core().regs.r[a0] = kCounting;
    core().regs.r[a1] = kTaskStack;
    // A requested gp of 0 means that the new task takes over the caller's gp.
    core().regs.r[a2] = 0;
    {
        LogCapture log;
        // The guest-facing form: it takes entry, stack and gp from a0 to a2 and leaves the handle
        // in v0, where open takes arguments and returns it.
        threads().openThreadCall();
        EXPECT_TRUE(log.contains("OpenTh entry=0x80010000 sp=0x80180000 gp=0x80091234 (requested 0x00000000, "
                                 "inherited 0x80091234)"));
    }
    EXPECT_EQ(core().regs.r[v0], 0xff000001u);
    EXPECT_EQ(slot(1).registers.r[gp], 0x80091234u);
    EXPECT_EQ(slot(1).registers.r[sp], kTaskStack);
    EXPECT_EQ(slot(1).registers.pc, kCounting);
    // A zero return address marks the end of the activation: a task that returns to it retires.
    EXPECT_EQ(slot(1).registers.r[ra], 0u);

    core().regs.r[a2] = 0x800A0000;
    threads().openThreadCall();
    EXPECT_EQ(core().regs.r[v0], 0xff000002u);
    EXPECT_EQ(slot(2).registers.r[gp], 0x800A0000u);
    EXPECT_EQ(threads().open(kCounting, kTaskStack, 0), 0xff000003u);
    // Main holds the fourth slot, so three tasks fill the table. open reports that with
    // 0xFFFFFFFF, while the guest call below ends the run.
    EXPECT_EQ(threads().open(kCounting, kTaskStack, 0), 0xffffffffu);
    // The statement runs in a child process, so the registers and slots of this one stay as they
    // were.
    EXPECT_DEATH(threads().openThreadCall(), "OpenTh exhausted the four TCBs declared by SYSTEM.CNF");

    core().regs.r[a0] = 0xff000002;
    threads().closeThreadCall();
    EXPECT_EQ(core().regs.r[v0], 1u);
    EXPECT_FALSE(threads().isOpen(0xff000002));
    // The freed slot is handed out again with the new entry; nothing of the old task's identity
    // remains.
    EXPECT_EQ(threads().open(kReturning, kTaskStack, 0), 0xff000002u);
    EXPECT_EQ(slot(2).entry, kReturning);

    // Main is always open, never done, and cannot be closed; nor can a handle twice.
    EXPECT_TRUE(threads().isOpen(0xff000000));
    EXPECT_FALSE(threads().isDone(0xff000000));
    EXPECT_FALSE(threads().close(0xff000000));
    EXPECT_TRUE(threads().close(0xff000003));
    // A second close returns false here, whereas the guest call with the same handle ends the run.
    EXPECT_FALSE(threads().close(0xff000003));
    core().regs.r[a0] = 0xff000003;
    EXPECT_DEATH(threads().closeThreadCall(), "CloseTh refused unknown or already-closed handle 0xFF000003");
}

TEST_F(ThreadsTest, ChangeThToMainFromMainReturnsAtOnce) {
    core().regs.r[a0] = 0xff000000;
    threads().changeThreadCall();
    // The switch to oneself changes nothing and returns the handle that was passed, as a switch to
    // a task does.
    EXPECT_EQ(core().regs.r[v0], 0xff000000u);
    EXPECT_EQ(threads().current, 0);
    core().regs.r[a0] = 0xff000002; // not open
    EXPECT_DEATH(threads().changeThreadCall(), "ChangeTh refused invalid transfer to handle 0xFF000002");
}

TEST_F(ThreadsTest, EachChangeThRunsOneTurnAndKeepsBothRegisterFiles) {
    countingTask(kCounting);
    // The third argument gives the task a gp of its own, so main's registers and the task's differ
    // from the first turn on.
    ASSERT_EQ(threads().open(kCounting, kTaskStack, 0x80090000), kTask1);
    core().regs.r[s0] = 0x5A5A5A5A;
    core().regs.r[a0] = kTask1;
    for (std::uint32_t turn = 1; turn <= 3; ++turn) {
        threads().changeThreadCall();
        EXPECT_EQ(word(kCounter), turn);
        EXPECT_EQ(core().regs.r[v0], kTask1); // main's own v0: the handle it passed
        EXPECT_EQ(core().regs.r[s0], 0x5A5A5A5Au);
        // Main's stack pointer, which must not be left at the task's after a switch.
        EXPECT_EQ(core().regs.r[sp], 0x801FFF00u);
        EXPECT_EQ(threads().current, 0);
    }
    EXPECT_EQ(slot(1).registers.r[t0], 3u); // the task's own registers travel with its slot
    // The task passed main's handle to its ChangeTh, and that is the result it finds in its own
    // v0.
    EXPECT_EQ(slot(1).registers.r[v0], 0xff000000u);
    EXPECT_TRUE(slot(1).parked);
    // The eighth instruction, at 0x8001001C, is where the next turn goes on.
    EXPECT_EQ(slot(1).resumePc, kCounting + 7 * 4);
    // The activation's return address stays the 0 of the fresh task, although the task's own jal
    // instructions have since overwritten r31.
    EXPECT_EQ(slot(1).returnAddress, 0u);
    EXPECT_EQ(threads().turns.dispatched, 3u);
    EXPECT_EQ(threads().turns.changeToMain, 3u);
    EXPECT_EQ(threads().switches.resumes, 3u);
    EXPECT_EQ(threads().switches.raZero, 1u); // only the fresh task's r31 is 0
    // The second and third resumes find r31 inside the code, left there by a jal. With the first
    // resume's zero they make up all three.
    EXPECT_EQ(threads().switches.raInImage, 2u);
    EXPECT_EQ(threads().switches.pcInImage, 3u);
    EXPECT_FALSE(threads().isDone(kTask1));

    LogCapture log;
    threads().reportCensus("run end");
    EXPECT_TRUE(
        log.contains("task-turn census (run end): 3 task turn(s) dispatched; 0 ended at a guest field "
                     "boundary, 3 at a ChangeTh to main and 0 ended BudgetExhausted over 0 guest "
                     "cycle(s); 0 activation(s) reached their own return address and RETIRED. "
                     "Denominator: 0 of 3 turn(s) needed a budget resume"));
    EXPECT_TRUE(
        log.contains("fiber-switch census: 3 task resume(s) scanned; 3 resumed with a pc inside a code "
                     "image, 0 with one outside EVERY code image; of their link registers, 1 were zero"));
}

TEST_F(ThreadsTest, TheThousandthResumeReportsTheSwitchCensusOnlyWithAPcInACodeImage) {
    const struct {
        const char* name;
        std::uint32_t pc;
        std::size_t censusLines;
        std::size_t outsideLines;
    } cases[] = {{"pc in a code image", kCounting, 1, 0}, {"pc outside every code image", 0x80100000, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, so that slot 1 is free and the counters start from zero.
        service = std::make_unique<Service>(core());
        countingTask(kCounting);
        ASSERT_EQ(threads().open(kCounting, kTaskStack, 0), kTask1);
        ASSERT_TRUE(threads().change(kTask1));
        // Edits the register file that the resume scan looks at. The turn itself still succeeds in
        // both cases.
        slot(1).registers.pc = c.pc;
        // The report is tied to the running count, so setting it to 999 saves a thousand real
        // switches.
        threads().switches.resumes = 999; // the next resume is the 1000th
        {
            LogCapture log;
            ASSERT_TRUE(threads().change(kTask1));
            // At the 1000th resume the two reports exclude each other: a pc in the code gives one
            // census line and no complaint, a pc outside gives one complaint and no census.
            EXPECT_EQ(log.count("fiber-switch census: 1000 task resume(s) scanned"), c.censusLines);
            EXPECT_EQ(log.count("which is NOT in any code image"), c.outsideLines);
        }
        // A new capture, so that the line from the 1000th resume is not counted again.
        LogCapture log;
        ASSERT_TRUE(threads().change(kTask1));
        EXPECT_EQ(log.count("fiber-switch census"), 0u) << "the 1001st resume";
    }
}

TEST_F(ThreadsTest, ATaskReturningToItsActivationRetiresAndIsNotResumedAgain) {
    // r31 is 0 in a fresh task, so jr(ra) jumps to the activation's return address in the very
    // first turn.
    code(kReturning, {addiu(v0, zero, 9), jr(ra), nop()});
    ASSERT_EQ(threads().open(kReturning, kTaskStack, 0), kTask1);
    LogCapture log;
    EXPECT_TRUE(threads().change(kTask1));
    EXPECT_TRUE(slot(1).retired);
    EXPECT_TRUE(threads().isDone(kTask1));
    // Done and open are separate: a retired task keeps its slot until someone closes it.
    EXPECT_TRUE(threads().isOpen(kTask1));
    EXPECT_EQ(threads().turns.retired, 1u);
    EXPECT_TRUE(
        log.contains("retail task entry 0x80010100 reached its activation's return address 0x00000000 "
                     "and RETIRED after 1 turn(s)"));
    EXPECT_TRUE(threads().change(kTask1));
    // The second change returned true without running the task, so the count is still 1.
    EXPECT_EQ(threads().turns.dispatched, 1u);
    EXPECT_TRUE(threads().close(kTask1));
    EXPECT_EQ(slot(1).fiber, nullptr);
}

TEST_F(ThreadsTest, ATaskClosingItselfKeepsItsSlotUntilItYields) {
    // The task closes its own handle 0xFF000001, then opens kCounting while it is still running
    // and stores the new handle at kResult. One lui is enough for the stack because the low half
    // of 0x80180000 is zero. The final jump goes back to instruction 13, the jal to ChangeTh.
    code(kSelfClosing, {lui(a0, 0xff00), ori(a0, a0, 1), jal(closeTh), nop(), lui(a0, kCounting >> 16),
                        ori(a0, a0, kCounting & 0xFFFF), lui(a1, kTaskStack >> 16), addiu(a2, zero, 0),
                        jal(openTh), nop(), lui(t1, kResult >> 16), sw(v0, kResult & 0xFFFF, t1),
                        lui(a0, 0xff00), jal(changeTh), nop(), j(kSelfClosing + 13 * 4), nop()});
    ASSERT_EQ(threads().open(kSelfClosing, kTaskStack, 0), kTask1);
    EXPECT_TRUE(threads().change(kTask1));
    EXPECT_EQ(word(kResult), 0xff000002u); // its own slot was not handed out while it still ran
    // The close was put off while the task was still running on its fiber. Its switch to main
    // completes it: the slot is free, closing is cleared and the fiber is gone.
    EXPECT_FALSE(slot(1).open);
    EXPECT_FALSE(slot(1).closing);
    EXPECT_EQ(slot(1).fiber, nullptr);
    // Slot 1 can be handed out now, although slot 2 is taken.
    EXPECT_EQ(threads().open(kCounting, kTaskStack, 0), kTask1);
}

TEST_F(ThreadsTest, ANativeWaitYieldsInsideATurnWithoutEndingIt) {
    std::uint32_t seenHostEntry = 0;
    // The wait notes its own host entry before it yields and compares it afterwards, since main
    // runs in between with another value. 0xDEAD stands for a mismatch.
    const std::uint32_t wait = machine.hostRoutine([this, &seenHostEntry](Core& c) {
        const std::uint32_t mine = c.activeHostEntry;
        threads().yieldToMain();
        seenHostEntry = c.activeHostEntry == mine ? mine : 0xDEAD;
    });
    // The store to the counter comes after the wait, so the counter tells whether the task has got
    // past it.
    code(kWaiting, {jal(wait), nop(), lui(t1, kCounter >> 16), addiu(t0, zero, 7), sw(t0, 0, t1),
                    lui(a0, 0xff00), jal(changeTh), nop(), j(kWaiting), nop()});
    ASSERT_EQ(threads().open(kWaiting, kTaskStack, 0), kTask1);
    core().activeHostEntry = 0; // main's own value comes back after each switch
    EXPECT_TRUE(threads().change(kTask1));
    EXPECT_EQ(word(kCounter), 0u);
    EXPECT_FALSE(slot(1).parked);
    // A turn is counted when it ends, not when the task is switched in, and a yield inside a wait
    // does not end it.
    EXPECT_EQ(threads().turns.dispatched, 0u);
    EXPECT_EQ(core().activeHostEntry, 0u);
    // The slot remembers which host routine it is suspended in.
    EXPECT_EQ(slot(1).activeNative, wait);

    EXPECT_TRUE(threads().change(kTask1));
    EXPECT_EQ(seenHostEntry, wait);
    EXPECT_EQ(word(kCounter), 7u);
    EXPECT_TRUE(slot(1).parked);
    // Two changes, but one turn: the second one finished what the first had begun.
    EXPECT_EQ(threads().turns.dispatched, 1u);
    EXPECT_EQ(threads().turns.changeToMain, 1u);
    EXPECT_EQ(slot(1).budgetTurns, 0u);
}

// What the machine names as the running guest function: the call attribution and the writer latch.
struct CallStacks {
    // Frames in the call attribution, with callTop as the innermost function; latch and
    // latchFunction are the same pair for the writer latch.
    std::uint32_t calls = 0;
    std::uint32_t callTop = 0;
    std::uint64_t latch = 0;
    std::uint32_t latchFunction = 0;
    // Compares all four fields, so a snapshot is equal only if both stacks agree in depth and in
    // top function.
    friend bool operator==(const CallStacks&, const CallStacks&) = default;
    // Lets the test framework print a readable snapshot when a comparison fails.
    friend std::ostream& operator<<(std::ostream& out, const CallStacks& s) {
        return out << std::hex << "calls " << s.calls << " top 0x" << s.callTop << ", latch " << s.latch
                   << " function 0x" << s.latchFunction;
    }
};

// The values are matched to the fields by position, so their order must follow the declaration of
// CallStacks.
CallStacks callStacksOf(const Core& core) {
    return {core.guestCallAttribution.depth(), core.guestCallAttribution.top(), core.guestWriterLatch.depth(),
            core.guestWriterLatch.currentFunction()};
}

// A task suspended inside a native field wait, or an update pass parked inside a ChangeTh, still has the
// dispatch frames of its guest code on its stack; cancelling it skips their ends. Whatever the route, the
// machine's call stacks are main's own afterwards, and a task run after it is attributed to itself.
TEST_F(ThreadsTest, AFiberCancelledInsideDispatchFramesLeavesMainsCallStacks) {
    constexpr std::uint32_t kMainFunction = 0x80012600;
    // The wait runs beneath a call of an original, its override switched off as callOriginal does: a
    // cancelled task never gets to switch it on again.
    const psx::cpu::NativeKey original{{7, 1}, 0x80013000};
    // Empty until the wait has run, so a check can tell a wait that was not reached from one that
    // saw zeros.
    std::optional<CallStacks> seenInWait;
    std::optional<CallStacks> seenAfterWait;
    bool suppressedAfterWait = false;
    const std::uint32_t wait =
        machine.hostRoutine([this, &original, &seenInWait, &seenAfterWait, &suppressedAfterWait](Core& c) {
            // Pushed before the yield and popped after it. A fiber cancelled in between does not
            // get to the pop, so the cancellation itself must take the entry off, or main would go
            // on without the override.
            c.nativeDispatcher().pushSuppression(original);
            seenInWait = callStacksOf(c);
            threads().yieldToMain();
            // Taken after the resume: the task must see its own frames again, whatever main pushed
            // or popped meanwhile.
            seenAfterWait = callStacksOf(c);
            suppressedAfterWait = c.nativeDispatcher().suppressed(original);
            c.nativeDispatcher().popSuppression();
        });
    code(kWaiting, {jal(wait), nop(), lui(a0, 0xff00), jal(changeTh), nop(), j(kWaiting), nop()});
    // The close comes first and is put off because the task is running. The wait then yields with
    // the dispatch frames and the suppression in place, and that yield is where the fiber ends.
    code(kClosingWaiter, {lui(a0, 0xff00), ori(a0, a0, 1), jal(closeTh), nop(), jal(wait), nop(), lui(a0, 0xff00),
                          jal(changeTh), nop()});
    spinningTask(kSpinning, 3000);
    // The game's UpdateTasks as a guest function: switches into task 1 and returns.
    code(kUpdating, {addu(s0, ra, zero), lui(a0, 0xff00), ori(a0, a0, 1), jal(changeTh), nop(), jr(s0), nop()});
    // A service without tasks yields a block with three closed slots, and adopting it cancels
    // whatever is running.
    const std::vector<std::uint8_t> noTasks = savedBlock(Service(core()));
    // The fatal assertions in this lambda and the next two leave only the lambda, so a case goes
    // on after one has failed.
    const auto adoptNoTasks = [this, &noTasks] {
        psx::platform::BlobReader reader(noTasks);
        std::string error;
        ASSERT_TRUE(threads().load(reader, error)) << error;
        threads().adoptStaged();
    };
    // Leaves task 1 suspended inside the host routine: change has returned to main, but the turn
    // has not ended.
    const auto waitInTask = [this] {
        ASSERT_EQ(threads().open(kWaiting, kTaskStack, 0), kTask1);
        ASSERT_TRUE(threads().change(kTask1));
        ASSERT_FALSE(slot(1).parked) << "inside the wait";
    };
    const auto parkUpdatePass = [this] {
        ASSERT_EQ(threads().open(kSpinning, kTaskStack, 0), kTask1);
        // The pass goes through the guest dispatcher, so its fiber holds a frame for kUpdating as
        // well as the switch into the spinning task when it parks.
        ASSERT_FALSE(threads().runUpdateTasks([this] { kr::guest::dispatch(core(), kUpdating); }));
        ASSERT_TRUE(threads().updateParked);
    };
    // suspend brings a fiber to a halt inside dispatch frames and cancel gets rid of it.
    // overBudget says whether the suspension needs a small budget in force.
    struct Case {
        const char* name;
        std::function<void()> suspend;
        std::function<void()> cancel;
        bool overBudget;
    };
    // The waiting task is ended by a close from main, by its own postponed close, by an adoption
    // and by the service's destruction; the parked pass by the last two.
    const Case cases[] = {
        {"a waiting task closed by main", waitInTask, [this] { ASSERT_TRUE(threads().close(kTask1)); }, false},
        {"a task that closed itself, then waited",
         [this] {
             ASSERT_EQ(threads().open(kClosingWaiter, kTaskStack, 0), kTask1);
             ASSERT_TRUE(threads().change(kTask1));
             ASSERT_EQ(slot(1).fiber, nullptr) << "its deferred close ended it";
         },
         [] {}, false},
        {"a waiting task replaced by an adopted state", waitInTask, adoptNoTasks, false},
        {"a waiting task ended with its service", waitInTask, [this] { service.reset(); }, false},
        {"a parked update pass replaced by an adopted state", parkUpdatePass, adoptNoTasks, true},
        {"a parked update pass ended with its service", parkUpdatePass, [this] { service.reset(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_unique<Service>(core());
        // Both stacks are emptied and given one known frame for main, so that leftovers of an
        // earlier case cannot hide a fault in this one.
        core().guestCallAttribution = {};
        core().guestWriterLatch.reset();
        core().guestCallAttribution.push(kMainFunction);
        core().guestWriterLatch.push({kMainFunction, 0x800120F4});
        // The reference for the rest of the case: main's stacks must read like this after the
        // cancellation and again while the next task waits.
        const CallStacks before = callStacksOf(core());
        {
            // Optional because the waiting cases run without a limit. The scope ends before the
            // follow-up task starts, so the small budget does not cut that one short.
            std::optional<ExecutionControl::Unsuspendable> turnBudget;
            if (c.overBudget) turnBudget.emplace(core().executionControl(), ExecutionBudget{1000, 64});
            c.suspend();
            c.cancel();
        }
        // A frame left by the cancelled fiber would show as a greater depth or a different top
        // function.
        EXPECT_EQ(callStacksOf(core()), before);
        EXPECT_TRUE(core().nativeDispatcher().suppressions().empty());

        // The machine runs on: a task opened now is attributed to itself inside its wait, main to itself
        // meanwhile (here one call deeper), and the task to itself again when its wait ends.
        if (service == nullptr) service = std::make_unique<Service>(core());
        // waitInTask expects slot 1, so it is emptied whatever the cancellation left there.
        slot(1).clear();
        // Both hold values from the suspended task of this case or an earlier one, and without the
        // reset those could pass for the new task's.
        seenInWait.reset();
        seenAfterWait.reset();
        waitInTask();
        ASSERT_TRUE(seenInWait.has_value());
        // The task's dispatch, then the wait: the latch also counts the call into the wait's routine.
        const CallStacks inWait{before.calls + 1, kWaiting, before.latch + 2, wait};
        EXPECT_EQ(*seenInWait, inWait);
        EXPECT_EQ(callStacksOf(core()), before);
        // The waiting task's suppression is put aside along with its fiber; main must not run
        // under it.
        EXPECT_FALSE(core().nativeDispatcher().suppressed(original)) << "main calls the override meanwhile";
        // Main goes one call deeper before it resumes the task. If the task's frames were simply
        // stacked on main's present ones, its depth after the wait would be one too high.
        core().guestCallAttribution.push(kUpdating);
        core().guestWriterLatch.push({kUpdating, 0x80012100});
        const CallStacks mainDeeper = callStacksOf(core());
        ASSERT_TRUE(threads().change(kTask1));
        EXPECT_TRUE(slot(1).parked) << "the turn ended at its ChangeTh";
        // The same snapshot as before the wait, although main is a call deeper now.
        EXPECT_EQ(seenAfterWait, inWait);
        EXPECT_TRUE(suppressedAfterWait) << "the task's original runs on without its override";
        // The frame that main pushed in between is still there and nothing of the task's is on top
        // of it.
        EXPECT_EQ(callStacksOf(core()), mainDeeper);
        EXPECT_TRUE(core().nativeDispatcher().suppressions().empty());
    }
}

TEST_F(ThreadsTest, TheUpdatePassParksWhileATaskIsOverBudget) {
    spinningTask(kSpinning, 3000);
    ASSERT_EQ(threads().open(kSpinning, kTaskStack, 0), kTask1);
    // A first figure of 1000 is far less than the spinning task needs for one turn, so its turn is
    // spread over several calls of runUpdateTasks.
    ExecutionControl::Unsuspendable turnBudget(core().executionControl(), ExecutionBudget{1000, 64});
    int firstBodyPasses = 0;
    int laterBodyCalls = 0;
    // Runs on the update fiber and stops in the middle of change when the task is over budget. The
    // lines after change therefore run several fields later, when the task has at last ended its
    // turn.
    const std::function<void()> first = [this, &firstBodyPasses] {
        core().activeHostEntry = 0x1234; // as inside the game's own ChangeTh
        EXPECT_TRUE(threads().change(kTask1));
        EXPECT_EQ(core().activeHostEntry, 0x1234u);
        ++firstBodyPasses;
    };
    const std::function<void()> later = [&laterBodyCalls] { ++laterBodyCalls; };

    LogCapture log;
    core().activeHostEntry = 0;
    // False means that the pass is parked and has not finished; main goes on with its field.
    EXPECT_FALSE(threads().runUpdateTasks(first));
    EXPECT_TRUE(threads().updateParked);
    // Main is the current thread again even though the task is stopped in the middle of its turn.
    EXPECT_EQ(threads().current, 0);
    EXPECT_EQ(core().activeHostEntry, 0u); // the field's own value, not the parked pass's
    EXPECT_EQ(slot(1).budgetTurns, 1u);
    int fields = 1;
    // Each call resumes the parked pass with a new budget. The limit of 50 keeps a pass that does
    // not finish from hanging the test.
    while (!threads().runUpdateTasks(later) && fields < 50)
        ++fields;
    // fields counts the calls that ended over budget: the first one, and each further one that
    // returned false. The last call returned true and is not counted.
    EXPECT_GE(fields, 8);
    EXPECT_LT(fields, 50);
    EXPECT_EQ(firstBodyPasses, 1);
    EXPECT_EQ(laterBodyCalls, 0); // bodies given while parked are not used
    EXPECT_FALSE(threads().updateParked);
    // The count is of budget turns in a row, so it goes back to 0 once the task reaches its
    // ChangeTh.
    EXPECT_EQ(slot(1).budgetTurns, 0u);
    // One exhausted budget for each parked field, while the whole stretch counts as a single turn
    // ended by a ChangeTh.
    EXPECT_EQ(threads().turns.budgetExhausted, static_cast<std::uint64_t>(fields));
    EXPECT_EQ(threads().turns.changeToMain, 1u);
    // At least eight budgets of 1000 were used up; the bound leaves some slack for where each one
    // stops.
    EXPECT_GT(threads().turns.budgetCycles, 7000u);
    EXPECT_TRUE(
        log.contains("retail task entry 0x80010200 needed more than one display field of guest CPU and "
                     "was RESUMED at 0x"));

    // The next pass uses the body it is given.
    EXPECT_TRUE(threads().runUpdateTasks(later));
    EXPECT_EQ(laterBodyCalls, 1);
}

TEST_F(ThreadsTest, AServiceDestroyedWhileTheUpdatePassIsParkedDropsTheBodyThenEndsThePass) {
    spinningTask(kSpinning, 3000);
    ASSERT_EQ(threads().open(kSpinning, kTaskStack, 0), kTask1);
    ExecutionControl::Unsuspendable turnBudget(core().executionControl(), ExecutionBudget{1000, 64});
    // Held by the body alone once the test lets go: it dies with the body.
    struct Witness {
        // A plain pointer, because unique_ptr's reset clears the pointer before it deletes the
        // object, so the test's own service is already null when the destructor below runs.
        Service* service = nullptr;
        bool* fiberStillThere = nullptr;
        // Looks at the service while that is being destroyed. The update fiber must still exist
        // then, which holds only if the body is dropped before the fiber is ended.
        ~Witness() { *fiberStillThere = service->updateFiber != nullptr; }
    };
    bool fiberStillThere = false;
    {
        // The temporary passed to make_shared runs the destructor too, but no pass has run by then
        // and it writes false. The write that counts is the last one, when the body lets go of the
        // shared copy.
        auto witness = std::make_shared<Witness>(Witness{service.get(), &fiberStillThere});
        // The lambda's copy of the pointer keeps the witness alive after the scope ends.
        EXPECT_FALSE(threads().runUpdateTasks([this, witness] { threads().change(kTask1); }));
    }
    ASSERT_TRUE(threads().updateParked);
    // The parked pass is abandoned after its body is gone, and its thread is joined.
    service.reset();
    EXPECT_TRUE(fiberStillThere);
}

TEST_F(ThreadsTest, TheFiveHundredAndTwelfthBudgetTurnInARowIsAGuestLoop) {
    // A jump to itself, which uses up any budget without coming to a ChangeTh.
    code(kForever, {j(kForever), nop()});
    ASSERT_EQ(threads().open(kForever, kTaskStack, 0), kTask1);
    // The loop runs 511 times in the child process and prints a line if the task is still
    // tolerated; the next call has to end the run. The pattern asks for that line first, so a
    // limit that strikes too early fails the test. The last digit of the address is open because
    // the task may stop at the jump or in its delay slot.
    EXPECT_DEATH(
        {
            ExecutionControl::Unsuspendable turnBudget(core().executionControl(), ExecutionBudget{40, 64});
            const std::function<void()> body = [this] { threads().change(kTask1); };
            for (int field = 0; field < 511; ++field)
                threads().runUpdateTasks(body);
            if (slot(1).budgetTurns == 511) std::fprintf(stderr, "511 survived\n");
            threads().runUpdateTasks(body);
        },
        "511 survived(.|\n)*guest task spent 512 display field\\(s\\) of guest CPU without reaching a field "
        "boundary and is still at 0x8001030.");
}

TEST_F(ThreadsTest, RefusedTurnsAndYields) {
    code(kForever, {j(kForever), nop()});
    // Loads a0 with 0x80050000 so that the fault report has a known address to show.
    code(kBreaking, {lui(a0, kCounter >> 16), break_(0), nop()});
    ASSERT_EQ(threads().open(kForever, kTaskStack, 0), kTask1);
    ASSERT_EQ(threads().open(kBreaking, kTaskStack, 0), 0xff000002u);
    // Here main calls change directly, with no update pass around it, so there is nothing that
    // could be parked until the next field.
    EXPECT_DEATH(
        {
            ExecutionControl::Unsuspendable turnBudget(core().executionControl(), ExecutionBudget{40, 64});
            threads().change(kTask1);
        },
        "task slot 1 \\(entry 0x80010300\\) ran out of turn budget under a main-side ChangeTh outside retail "
        "UpdateTasks 0x80012600, which has no field to park in");
    EXPECT_DEATH(threads().change(0xff000002),
                 "guest task 0x80010600 faulted: pc=(.|\n)*argument record at a0=0x80050000(.|\n)*guest task "
                 "stopped at 0x8001060. with unexpected host-service boundary");
    EXPECT_DEATH(threads().yieldToMain(), "title field yield ran outside a retail task fiber");
    // A budget of 0 lets the task consume nothing, and trying again could not help, so this is
    // refused with a message of its own. The earlier run of slot 1 took place in a child process,
    // which is why the task is still at its entry.
    EXPECT_DEATH(
        {
            ExecutionControl::Unsuspendable turnBudget(core().executionControl(), ExecutionBudget{0, 64});
            threads().change(kTask1);
        },
        "guest task exhausted the host turn at 0x80010300 having consumed no guest cycles");
}

TEST_F(ThreadsTest, TheFaultReportShowsTheSixteenBytesFromA0) {
    // Bytes 0x10 + i from 0x80050000 on, and 0xF0 + i from the scratchpad's 0x1F800010 on.
    for (std::uint32_t i = 0; i < 16; ++i) {
        // RAM is indexed by the offset from 0x80000000. The report reads words in little-endian
        // order, so the bytes 10 11 12 13 appear as w0=0x13121110.
        core().ram[0x50000 + i] = static_cast<std::uint8_t>(0x10 + i);
        core().scratch[0x10 + i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    struct Case {
        const char* name;
        std::uint32_t a0;
        // A regular expression, which is why its parentheses and bars are escaped.
        const char* report;
    } const cases[] = {
        {"main RAM", 0x80050000,
         "argument record at a0=0x80050000, first 0x10 byte\\(s\\) as words: w0=0x13121110 w1=0x17161514 "
         "w2=0x1B1A1918 w3=0x1F1E1D1C \\| bytes: 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
        {"main RAM through KSEG1", 0xA0050000,
         "argument record at a0=0xA0050000, first 0x10 byte\\(s\\) as words: w0=0x13121110"},
        {"scratchpad", 0x1F800010,
         "argument record at a0=0x1F800010, first 0x10 byte\\(s\\) as words: w0=0xF3F2F1F0 w1=0xF7F6F5F4 "
         "w2=0xFBFAF9F8 w3=0xFFFEFDFC \\| bytes: F0 F1 F2 F3"},
        {"CD-ROM registers", 0x1F801800,
         "argument record at a0=0x1F801800, first 0x10 byte\\(s\\) as words: "},
        {"past the scratchpad's end", 0x1F8003F8,
         "argument record at a0=0x1F8003F8, first 0x10 byte\\(s\\) as words: w0=0x00000000 w1=0x00000000 "
         "w2=0x00000000 w3=0x00000000 \\| bytes: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        // Memory the machine does not have: reading it would end the run before the report's last line.
        {"nothing mapped", 0x00FF0000, "argument record at a0=0x00FF0000: \\(unmapped\\)"},
        {"running into nothing mapped", 0x807FFFF8, "argument record at a0=0x807FFFF8: \\(unmapped\\)"},
    };
    // By reference, since the entry below is worked out from the element's place in the array. Two
    // cases are about the end of a range: 0x1F8003F8 has 8 of its 16 bytes left in the scratchpad
    // and reads as zeros, and 0x807FFFF8 runs past 0x80800000 and counts as unmapped as a whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate entry for each case, 0x40 bytes apart: the seventh is 0x80010600 + 6 * 0x40 =
        // 0x80010780. The address pattern below therefore accepts a 6 or a 7 as its third digit
        // from the end.
        const std::uint32_t entry = kBreaking + 0x40 * static_cast<std::uint32_t>(&c - cases);
        code(entry, {lui(a0, c.a0 >> 16), ori(a0, a0, c.a0 & 0xFFFF), break_(0), nop()});
        // The fault happens in a child process and leaves the slot open here, so without this the
        // next open would return slot 2.
        threads().threads[1].clear();
        ASSERT_EQ(threads().open(entry, kTaskStack, 0), kTask1);
        // The closing message is part of the pattern, so a report that dies while it reads the
        // bytes does not pass.
        EXPECT_DEATH(threads().change(kTask1),
                     std::string(c.report) +
                         "(.|\n)*guest task stopped at 0x80010[67].. with unexpected host-service "
                         "boundary");
    }
}

TEST_F(ThreadsTest, ATaskCannotSwitchToATask) {
    code(kCounting, {lui(a0, 0xff00), ori(a0, a0, 2), jal(changeTh), nop()});
    ASSERT_EQ(threads().open(kCounting, kTaskStack, 0), kTask1);
    // Slot 2 is opened so that the handle is a valid one. The refusal then comes from the caller
    // being a task and not from a closed target.
    ASSERT_EQ(threads().open(kCounting, kTaskStack, 0), 0xff000002u);
    EXPECT_DEATH(threads().change(kTask1), "ChangeTh refused invalid transfer to handle 0xFF000002");
}

TEST_F(ThreadsTest, AResumeWithAStackPointerAboveItsStackIsReportedAndGoesAhead) {
    countingTask(kCounting);
    ASSERT_EQ(threads().open(kCounting, kTaskStack, 0), kTask1);
    // Sixteen bytes above the top given to open, set by hand between opening and the first turn.
    slot(1).registers.r[sp] = kTaskStack + 16;
    LogCapture log;
    // The odd stack pointer is counted and logged, but the turn still runs to its end.
    EXPECT_TRUE(threads().change(kTask1));
    EXPECT_EQ(word(kCounter), 1u);
    EXPECT_EQ(threads().switches.spAboveStack, 1u);
    EXPECT_TRUE(log.contains("resuming task slot 1 (entry 0x80010000) with sp 0x80180010, which is ABOVE the "
                             "0x80180000 stack top the guest handed OpenTh - +16 byte(s) outside"));
}

// Task and update fibers run over the Game's work clock; a Core without a Game has none, and ends the run
// with a line that says so rather than at a null dereference.
TEST(BiosThreadsDeathTest, FibersRefuseACoreWithoutAGame) {
    TestRuntime runtime;
    auto bare = std::make_unique<Core>(runtime);
    Service service(*bare);
    // Opening only fills a slot and works without a Game; the clock is needed once a fiber has to
    // run.
    ASSERT_EQ(service.open(kCounting, 0x80180000, 0), 0xff000001u);
    // The two ways to a fiber, one for a task and one for the update pass. Both must end with the
    // same message.
    const std::function<void()> steps[] = {[&service] { service.change(0xff000001); },
                                           [&service] { service.runUpdateTasks([] {}); }};
    for (const std::function<void()>& step : steps)
        EXPECT_DEATH(step(), "retail task fibers need the Game's work clock, and this Core has no Game");
}

} // namespace
} // namespace zentrix::test
