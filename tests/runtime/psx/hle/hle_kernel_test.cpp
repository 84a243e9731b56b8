// The kernel emulation's interrupt delivery, events, device table, system calls and pad work area, driven
// from the host with guest routines written into memory and host routines bound at guest addresses.
#include "executor_fixture.h"

#include "psx/game/game.h"
#include "psx/hle/hle.h"
#include "psx/hle/kernel_syscall.h"
#include "psx/state/device_sections.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutableWriteSource;

constexpr std::uint32_t kData = 0x80100000; // guest words the routines leave for the test
// Interrupt elements are laid out from here, 16 bytes apart. The word at +8 of an element holds
// its verifier's address.
constexpr std::uint32_t kElements = 0x80110000;

// The level of the one line that ends with the text.
std::optional<tallow::Level> levelOf(const LogCapture& log, std::string_view text) {
    std::optional<tallow::Level> level;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        if (!std::string_view(log.lines[i]).ends_with(text)) continue;
        // A second match makes the answer empty, just as no match does, so a caller comparing with
        // a level fails on a duplicated line instead of checking whichever came first.
        if (level) return std::nullopt;
        level = log.levels[i];
    }
    return level;
}

// Adds kernel shortcuts to the executor fixture. Tests call irqPoll themselves instead of running
// guest code up to a poll, so they decide exactly when a pending interrupt is looked at.
class HleKernelTest : public ExecutorTest {
protected:
    Hle& hle() { return machine.game().hle; }

    std::uint32_t bios(char table, std::uint32_t number, std::uint32_t a0v = 0, std::uint32_t a1v = 0,
                       std::uint32_t a2v = 0, std::uint32_t a3v = 0) {
        std::uint32_t* r = core().regs.r;
        r[a0] = a0v;
        r[a1] = a1v;
        r[a2] = a2v;
        r[a3] = a3v;
        // Seeds the result register with a value no test expects, so a call that forgets to write
        // v0 cannot pass for one that answered 0.
        r[v0] = 0xA5A5A5A5;
        EXPECT_TRUE(hle().dispatchBios(table, number)) << table << number;
        return r[v0];
    }

    void poke(std::uint32_t address, std::uint32_t value) {
        core().mem_w32(address, value, ExecutableWriteSource::native);
    }

    // An element whose verifier (a host routine) notes its id and answers `answer`.
    std::uint32_t verifyingElement(int index, std::uint32_t priority, std::vector<int>& walked, std::uint32_t answer,
                                   std::uint32_t handler = 0) {
        const std::uint32_t element = kElements + 16 * static_cast<std::uint32_t>(index);
        // The routine keeps a reference to the caller's vector, which therefore has to outlive
        // every poll that can reach this element.
        const std::uint32_t verifier = machine.hostRoutine([&walked, index, answer](Core& c) {
            walked.push_back(index);
            c.regs.r[v0] = answer;
        });
        machine.interruptElement(element, handler, verifier);
        // The element joins the chain here, so the order in which a test calls this helper is the
        // order of entry that breaks ties between equal priorities.
        hle().irqEnq(priority, element);
        return element;
    }

    // Both halves are needed: the mask bit lets vblank through and raiseInterrupt sets its status
    // bit. The chain is concerned with I_STAT & I_MASK, so an unmasked status bit is what gives a
    // poll something to deliver.
    void raiseVblank() {
        hle().I_MASK |= 1;
        core().raiseInterrupt(kIrqVblank);
    }
};

// --- The priority chain ---------------------------------------------------------------------------------

TEST_F(HleKernelTest, TheChainIsWalkedByPriorityThenInTheOrderEntered) {
    std::vector<int> walked;
    // Priorities 2, 0, 1, 1 for elements 0 to 3 give the walk 1, 2, 3, 0, with 2 before 3 because
    // it was entered first. All four answer 0, so no one claims the interrupt and the walk reaches
    // the end.
    verifyingElement(0, 2, walked, 0);
    verifyingElement(1, 0, walked, 0);
    verifyingElement(2, 1, walked, 0);
    verifyingElement(3, 1, walked, 0);
    raiseVblank();
    hle().irqPoll(&core());
    EXPECT_EQ(walked, (std::vector<int>{1, 2, 3, 0}));

    // Entered again with a new priority: moved, not added.
    LogCapture log;
    hle().irqEnq(5, kElements + 16 * 1);
    EXPECT_EQ(hle().irqChainCount, 4);
    walked.clear();
    // Nothing is raised again. The unclaimed vblank is still set in I_STAT, and calling irqPoll
    // directly walks the chain once more.
    hle().irqPoll(&core());
    EXPECT_EQ(walked, (std::vector<int>{2, 3, 0, 1}));
    EXPECT_TRUE(log.contains("[irq] registered interrupt element 0x80110010 prio=5 (chain now 4)"));
}

// The ninth element has priority 0 and would sort near the front, so comparing every entry shows
// that it neither displaced nor shifted one. Removing element 3 afterwards must close the gap:
// index 3 then holds element 4.
TEST_F(HleKernelTest, ANinthElementIsDroppedWithAWarning) {
    for (std::uint32_t i = 0; i < 8; ++i)
        hle().irqEnq(i, kElements + 16 * i);
    LogCapture log;
    hle().irqEnq(0, kElements + 0x100);
    EXPECT_EQ(hle().irqChainCount, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(hle().irqChain[static_cast<std::size_t>(i)].element, kElements + 16 * static_cast<std::uint32_t>(i));
    EXPECT_TRUE(log.contains("interrupt chain full (8) — dropping elem 0x80110100. Raise IRQ_CHAIN_MAX"));
    hle().irqDeq(kElements + 16 * 3);
    EXPECT_EQ(hle().irqChainCount, 7);
    EXPECT_EQ(hle().irqChain[3].element, kElements + 16 * 4);
}

TEST_F(HleKernelTest, AVerifierPassesOrClaimsAndTheHandlerGetsItsAnswer) {
    std::vector<int> walked;
    std::vector<std::uint32_t> handlerA0;
    const std::uint32_t handler = machine.hostRoutine([&](Core& c) {
        handlerA0.push_back(c.regs.r[a0]);
        // The handler acknowledges the interrupt by clearing I_STAT. That is why the pending flag
        // is expected to be gone after the poll.
        c.game->hle.I_STAT = 0;
    });
    verifyingElement(0, 0, walked, 0, handler);      // declines: its handler does not run
    verifyingElement(1, 1, walked, 0x1234, handler); // claims
    verifyingElement(2, 2, walked, 1, handler);      // never reached
    raiseVblank();
    hle().irqPoll(&core());
    EXPECT_EQ(walked, (std::vector<int>{0, 1}));
    EXPECT_EQ(handlerA0, std::vector<std::uint32_t>{0x1234});
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);

    // An element without a verifier claims every interrupt it sees.
    hle().irqChainCount = 0;
    machine.interruptElement(kElements + 0x200, handler);
    hle().irqEnq(0, kElements + 0x200);
    raiseVblank();
    hle().irqPoll(&core());
    EXPECT_EQ(handlerA0.size(), 2u);
}

TEST_F(HleKernelTest, ACriticalSectionHoldsTheChainButNotDmaCallbacks) {
    int handled = 0;
    int callbacks = 0;
    machine.interruptElement(kElements, machine.hostRoutine([&](Core& c) {
        ++handled;
        c.game->hle.I_STAT = 0;
    }));
    hle().irqEnq(0, kElements);
    machine.game().dmaCallbacks.exchange(psx::dma::kOtc, machine.hostRoutine([&](Core&) { ++callbacks; }));

    // A system call with 1 in a0 enters the critical section and one with 2 leaves it; a return
    // value of 0 means the call was handled.
    core().regs.r[a0] = 1;
    ASSERT_EQ(psx::cpu::handleSyscall(core(), 0x80010000), 0);
    raiseVblank();
    // A completion is two things: the owed bit, which makes the poll run the callback, and the
    // channel's flag in DICR at bit 24 + channel. For kOtc, channel 6, that is bit 30.
    core().dma.owed |= 1u << psx::dma::kOtc;
    core().dma.dicr |= 1u << (24 + psx::dma::kOtc);
    hle().irqPoll(&core());
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(callbacks, 1) << "DMA callbacks do not look at the critical section";
    EXPECT_EQ(core().dma.owed, 0u);
    EXPECT_EQ(core().dma.dicr & (1u << 30), 0u) << "the channel's flag was acknowledged";
    // The flag has to survive the poll. If the critical section dropped it, the vblank held back
    // here would have no reason to be looked at again once the section is left.
    EXPECT_NE(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u) << "the interrupt stays pending";

    core().regs.r[a0] = 2;
    ASSERT_EQ(psx::cpu::handleSyscall(core(), 0x80010000), 0);
    hle().irqPoll(&core());
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
}

TEST_F(HleKernelTest, ADmaCompletionOwedWhileACallbackRunsWaitsForALaterPoll) {
    int callbacks = 0;
    machine.game().dmaCallbacks.exchange(psx::dma::kSpu, machine.hostRoutine([&](Core&) { ++callbacks; }));
    core().dma.owed = 1u << psx::dma::kSpu;
    core().setPendingInterrupt();
    // Stands in for a callback in progress. The poll must then leave both the owed bit and the
    // pending flag as they are, since the second poll needs them to run the callback exactly once.
    hle().inGuestCallback = 1;
    hle().irqPoll(&core());
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(core().dma.owed, 1u << psx::dma::kSpu);
    EXPECT_NE(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
    hle().inGuestCallback = 0;
    hle().irqPoll(&core());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(core().dma.owed, 0u);
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
}

// A DMA completion owed when a state was taken is owed again after the load: the next poll runs its
// callback.
TEST_F(HleKernelTest, AnOwedDmaCallbackLoadedWithAStateRunsAtTheNextPoll) {
    int callbacks = 0;
    machine.game().dmaCallbacks.exchange(psx::dma::kOtc, machine.hostRoutine([&](Core&) { ++callbacks; }));
    core().dma.owed = 1u << psx::dma::kOtc;
    core().dma.dicr |= 1u << (24 + psx::dma::kOtc);
    psx::platform::BlobWriter w;
    psx::state::writeDmaSection(core(), w);
    const std::vector<std::uint8_t> saved = w.take();
    // Wiped after saving, so that the owed bit the poll finds can have come from the loaded
    // section and from nowhere else.
    core().dma.owed = 0;
    core().dma.dicr = 0;
    psx::platform::BlobReader r(saved);
    std::string error;
    ASSERT_TRUE(psx::state::readDmaSection(core(), r, error)) << error;
    core().setPendingInterrupt();
    hle().irqPoll(&core());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(core().dma.owed, 0u);
}

// The chain is empty and no custom exit is installed. The poll clears the pending flag so that the
// same interrupt does not keep asking for attention, but leaves the vblank bit in I_STAT for a
// guest that reads it. Nothing is logged, unlike the case of a filled chain in which no element
// claims.
TEST_F(HleKernelTest, WithNothingToTakeItAPendingInterruptOnlyClosesTheGate) {
    raiseVblank();
    LogCapture log;
    hle().irqPoll(&core());
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
    EXPECT_EQ(hle().I_STAT, 1u);
    EXPECT_TRUE(log.lines.empty());
}

// What a log reader meets from the poll: the owed DMA callback (deferred or not), a verifier in no code
// image (reported, then tried all the same: the executor refuses to run it and the poll hands that exit
// up), the delivery, and an interrupt nobody claims, told once per distinct mask.
TEST_F(HleKernelTest, ThePollTellsWhatItDelivers) {
    std::vector<std::uint32_t> handlerA0;
    const std::uint32_t handler = machine.hostRoutine([&](Core& c) {
        handlerA0.push_back(c.regs.r[a0]);
        c.game->hle.I_STAT = 0;
    });
    constexpr std::uint32_t outside = 0x80150000; // in no code image
    constexpr std::uint32_t inside = 0x80010100;
    // The addiu sits in the delay slot of jr, so v0 is 7 by the time the routine returns.
    code(inside, {jr(ra), addiu(v0, zero, 7)});
    machine.interruptElement(kElements, handler, outside);
    // The first word of the element has no effect on delivery here; it is set so that the error
    // line has a recognisable value to show as its mask.
    poke(kElements, 0x9);
    hle().irqEnq(0, kElements);
    const std::uint32_t callback = machine.hostRoutine([](Core&) {});
    machine.game().dmaCallbacks.exchange(psx::dma::kGpu, callback);

    LogCapture log;
    {
        const ChannelsOn on{"irq", "dmairq"};
        core().dma.owed = 1u << psx::dma::kGpu;
        core().setPendingInterrupt();
        // The first poll finds the DMA callback owed but must defer it. The second poll, after the
        // flag is lowered, runs that callback and then meets the verifier that lies outside any
        // code image.
        hle().inGuestCallback = 1;
        hle().irqPoll(&core());
        hle().inGuestCallback = 0;
        raiseVblank();
        hle().irqPoll(&core());
        const psx::cpu::ExecutionResult* handedUp = core().executionControl().pending();
        ASSERT_NE(handedUp, nullptr);
        EXPECT_EQ(handedUp->reason, psx::cpu::ExecutionExitReason::fault);
        // Takes the fault off the execution control, so the next poll starts without an exit
        // waiting to be handed up.
        core().executionControl().consume(0, 0);
        EXPECT_TRUE(handlerA0.empty());

        // Points the verifier word at real guest code. The vblank was not acknowledged, so the
        // following poll delivers the same interrupt and the handler receives 7.
        poke(kElements + 8, inside);
        hle().irqPoll(&core());
    }
    EXPECT_EQ(handlerA0, std::vector<std::uint32_t>{7}) << "the handler gets the verifier's answer";
    const struct {
        std::string text;
        tallow::Level level;
    } lines[] = {
        {tallow::format("[dmairq] owed ch2 -> callback {:08X} (direct registry)  DEFERRED: a guest callback is "
                        "running",
                        callback),
         tallow::Level::debug},
        {tallow::format("[dmairq] owed ch2 -> callback {:08X} (direct registry)", callback), tallow::Level::debug},
        {"[irq:error] interrupt element 0x80110000 has verifier 0x80150000 at [0x80110008] in no loaded code image; "
         "mask=0x00000009",
         tallow::Level::error},
        {tallow::format("[irq] delivering: elem 0x80110000 handler 0x{:08X} (I_STAT&I_MASK=0x001)", handler),
         tallow::Level::debug},
    };
    // The direct-registry text is also the beginning of the deferred line. contains would accept
    // either, while levelOf matches line ends and so tells them apart; the count of two after the
    // loop confirms that both were written.
    for (const auto& line : lines) {
        EXPECT_TRUE(log.contains(line.text)) << line.text;
        EXPECT_EQ(levelOf(log, line.text), line.level) << line.text;
    }
    EXPECT_EQ(log.count("owed ch2"), 2u);
    EXPECT_EQ(log.count("no SysEnq element claimed"), 0u);

    // An element with neither verifier nor handler claims nothing: told once per distinct mask, at info
    // level, channels off.
    hle().irqChainCount = 0;
    machine.interruptElement(kElements + 0x10, 0);
    hle().irqEnq(0, kElements + 0x10);
    LogCapture quiet;
    raiseVblank();
    // Two polls with mask 0x001 produce one line. Adding the CD-ROM bit changes the mask to 0x005,
    // which is new and is told again, so two lines are expected in all.
    hle().irqPoll(&core());
    hle().irqPoll(&core());
    hle().I_MASK |= 1u << kIrqCdrom;
    hle().I_STAT |= 1u << kIrqCdrom;
    hle().irqPoll(&core());
    EXPECT_EQ(quiet.count("no SysEnq element claimed"), 2u);
    const std::string first = "[irq] pending I_STAT&I_MASK=0x001; no SysEnq element claimed it (1 in chain), custom "
                              "exception exit not installed";
    EXPECT_TRUE(quiet.contains(first));
    EXPECT_EQ(levelOf(quiet, first), tallow::Level::info);
    EXPECT_TRUE(quiet.contains("[irq] pending I_STAT&I_MASK=0x005; no SysEnq element claimed it (1 in chain)"));
}

// Declined deliveries are counted only while channel "irq" is on, by their cause, and told every 200000
// declines, six times at most.
TEST_F(HleKernelTest, DeclinesAreCountedOnlyWhileTheIrqChannelIsOn) {
    // Interrupts are off, so each of these calls would count as a critical-section decline if the
    // channel were on. The zero afterwards shows that the channel is checked before anything is
    // counted.
    hle().interruptsEnabled = 0;
    for (int i = 0; i < 1000; ++i)
        hle().countDecline(core());
    EXPECT_EQ(hle().declinedCriticalSection, 0u);

    LogCapture log;
    const ChannelsOn on{"irq"};
    // One decline of each rarer cause comes first: nested while a guest callback runs, then
    // transient when interrupts are enabled and no callback is running.
    hle().interruptsEnabled = 1;
    hle().inGuestCallback = 1;
    hle().countDecline(core());
    hle().inGuestCallback = 0;
    hle().countDecline(core());
    hle().interruptsEnabled = 0;
    // With the two declines above, the total is exactly 7 * 200000 = 1400000. A seventh report
    // would fall due on the last call, so its absence proves the limit of six. The first report
    // counts 199998 + 1 + 1 = 200000.
    for (int i = 0; i < 7 * 200000 - 2; ++i)
        hle().countDecline(core());
    EXPECT_EQ(hle().declinedNested, 1u);
    EXPECT_EQ(hle().declinedTransient, 1u);
    EXPECT_EQ(hle().declinedCriticalSection, 7u * 200000 - 2);
    EXPECT_EQ(log.count("delivery declined"), 6u);
    const std::string first = "[irq] delivery declined 200000 times: critical-section=199998 nested=1 transient=1 "
                              "(irq_enabled=0 now)";
    EXPECT_TRUE(log.contains(first));
    EXPECT_EQ(levelOf(log, first), tallow::Level::info);
    EXPECT_TRUE(log.contains("delivery declined 1200000 times"));
    EXPECT_FALSE(log.contains("delivery declined 1400000 times"));
}

// The custom exit's code (guest words at 0x80010100) stores what it starts with and leaves by B0:0x17.
TEST_F(HleKernelTest, TheCustomExitStartsFromItsBufferAndEveryRegisterComesBack) {
    // Loads kData into t0, stores the registers of interest there, then jumps to 0xB0. The
    // function number 0x17 is put into t1 in the jump's delay slot, so it is in place when the
    // call is dispatched.
    code(0x80010100, {lui(t0, 0x8010), sw(sp, 0, t0), sw(fp, 4, t0), sw(s0, 8, t0), sw(s7, 12, t0), sw(gp, 16, t0),
                      sw(v0, 20, t0), sw(ra, 24, t0), addiu(t2, zero, 0xB0), jr(t2), addiu(t1, zero, 0x17)});
    constexpr std::uint32_t buffer = 0x80120000;
    // The buffer's twelve words are, in order, the entry address, sp, fp, s0 to s7 and gp.
    // Distinct values make a mix-up of two registers show in the stored words.
    const std::uint32_t words[12] = {0x80010100, 0x801E0000, 0x801E0100, 0x50, 0x51, 0x52, 0x53,
                                     0x54,       0x55,       0x56,       0x57, 0x80090000};
    for (std::uint32_t i = 0; i < 12; ++i)
        poke(buffer + 4 * i, words[i]);
    EXPECT_EQ(bios('B', 0x19, buffer), 0u);

    // A chain handler and a DMA callback run in the same poll.
    int handled = 0;
    // The handler spoils s3 and the DMA callback spoils s4. Both have to be undone before the
    // interrupted code goes on.
    machine.interruptElement(kElements, machine.hostRoutine([&](Core& c) {
        ++handled;
        c.regs.r[s3] = 0xBAD;
        c.game->hle.I_STAT = 0;
    }));
    hle().irqEnq(0, kElements);
    machine.game().dmaCallbacks.exchange(psx::dma::kGpu, machine.hostRoutine([](Core& c) { c.regs.r[s4] = 0xBAD; }));
    core().dma.owed = 1u << psx::dma::kGpu;
    // Gives every register its own value, so a swapped or forgotten one shows in the comparison.
    // Register 0 stays 0, as MIPS hardwires it.
    for (std::uint32_t i = 0; i < 32; ++i)
        core().regs.r[i] = i == 0 ? 0 : 0x1000 + i;
    core().regs.hi = 0x77;
    core().regs.lo = 0x88;
    core().regs.pc = 0x80010040;
    raiseVblank();
    // The copy is taken after the interrupt is raised and directly before the poll, so any
    // difference found later was made by the poll.
    const GuestRegisters before = core().regs;
    hle().irqPoll(&core());

    EXPECT_EQ(std::memcmp(&before, &core().regs, sizeof before), 0) << "the register file is byte-identical";
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(machine.ramWord(kData + 0), 0x801E0000u); // sp
    EXPECT_EQ(machine.ramWord(kData + 4), 0x801E0100u); // fp
    EXPECT_EQ(machine.ramWord(kData + 8), 0x50u);       // s0
    EXPECT_EQ(machine.ramWord(kData + 12), 0x57u);      // s7
    EXPECT_EQ(machine.ramWord(kData + 16), 0x80090000u); // gp
    // v0 and ra do not come from the buffer. The exit code starts with 1 in v0, as if a saved
    // context had been resumed, and with 0xDEAD0000 in ra, not with the buffer's first word, which
    // serves as the address to run.
    EXPECT_EQ(machine.ramWord(kData + 20), 1u);          // v0
    EXPECT_EQ(machine.ramWord(kData + 24), 0xDEAD0000u); // ra
    EXPECT_EQ(hle().customExitActive, 0u);
    EXPECT_EQ(hle().inGuestCallback, 0u);

    EXPECT_EQ(bios('B', 0x18), 0u);
    EXPECT_EQ(hle().customExitBuffer, 0u);
}

using HleKernelDeathTest = HleKernelTest;

// The suite name is an alias of the same fixture. gtest runs suites whose names end in DeathTest
// ahead of the others. The guest code here goes back through ra, whereas a custom exit is required
// to leave through B0:0x17.
TEST_F(HleKernelDeathTest, ACustomExitThatReturnsEndsTheProcess) {
    // The threadsafe style runs the test binary afresh for the dying statement instead of only
    // forking, which avoids trouble with threads that already exist. The set-up above EXPECT_DEATH
    // is therefore repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    code(0x80010200, {jr(ra), nop()});
    poke(0x80120000, 0x80010200);
    hle().customExitBuffer = 0x80120000;
    raiseVblank();
    EXPECT_DEATH(hle().irqPoll(&core()), "custom exception exit violated B0:0x17 contract \\(result=2\\)");
}

// Without an active custom exit there is no interrupted state to go back to, so the call ends the
// process instead of returning to the dispatcher.
TEST_F(HleKernelDeathTest, ReturnFromExceptionOutsideACustomExitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hle().dispatchBios('B', 0x17), "B0:0x17 ReturnFromException called without an active custom exit");
}

// --- Events ---------------------------------------------------------------------------------------------

TEST_F(HleKernelTest, SixteenEventSlotsAndTheirHandles) {
    // A handle is 0xF1000000 plus the slot number, so the sixteen opens answer 0xF1000000 to
    // 0xF100000F. The seventeenth finds no slot and gets 0xFFFFFFFF.
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(bios('B', 0x08, 0xF0000001, 0x20, 0x2000, 0), 0xF1000000u + i);
    EXPECT_EQ(bios('B', 0x08, 0xF0000001, 0x20, 0x2000, 0), 0xFFFFFFFFu);
    EXPECT_EQ(bios('B', 0x09, 0xF1000005), 1u);
    // Closing slot 5 frees it, and the next open must reuse it even though it is for a different
    // class.
    EXPECT_EQ(bios('B', 0x08, 0xF0000002, 0x20, 0x2000, 0), 0xF1000005u);
    // 0xF1000010 is slot 16, one past the last. Close, wait, test, enable and disable all have to
    // turn it down with 0.
    for (std::uint32_t number : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du})
        EXPECT_EQ(bios('B', number, 0xF1000010), 0u) << number;
    // The value just below the first handle: taking it as an offset from 0xF1000000 would wrap, so
    // it must be recognised as no event.
    EXPECT_EQ(hle().eventIndex(0xF0FFFFFF), -1);
}

TEST_F(HleKernelTest, DeliveryMarksOnlyOpenEnabledEventsWithACommonSpecBit) {
    // Two events with the same class and spec differ only in being enabled, so one delivery can
    // show that the other is passed over.
    const std::uint32_t enabled = bios('B', 0x08, 0xF4000001, 0x0004, 0x2000, 0);
    const std::uint32_t disabled = bios('B', 0x08, 0xF4000001, 0x0004, 0x2000, 0);
    EXPECT_EQ(bios('B', 0x0C, enabled), 1u);
    EXPECT_EQ(bios('B', 0x07, 0xF4000001, 0), 0u); // spec 0 matches nothing
    EXPECT_EQ(bios('B', 0x0B, enabled), 0u);
    // 0x8004 & 0x0004 is 4, so one shared bit is enough; the specs need not be equal.
    hle().deliverEvent(0xF4000001, 0x8004);
    EXPECT_EQ(bios('B', 0x0B, disabled), 0u);
    EXPECT_EQ(bios('B', 0x0B, enabled), 1u);
    EXPECT_EQ(bios('B', 0x0B, enabled), 0u) << "test clears the status";

    // Wait answers 1 whether or not anything arrived; undelivery clears a marked event.
    EXPECT_EQ(bios('B', 0x0A, enabled), 1u);
    hle().deliverEvent(0xF4000001, 0x0004);
    // Takes back the delivery just made. The test that follows must answer 0, although nothing has
    // read the event in between.
    EXPECT_EQ(bios('B', 0x20, 0xF4000001, 0x0004), 0u);
    EXPECT_EQ(bios('B', 0x0B, enabled), 0u);
    EXPECT_EQ(bios('B', 0x0D, enabled), 1u);
    hle().deliverEvent(0xF4000001, 0x0004);
    EXPECT_EQ(bios('B', 0x0B, enabled), 0u) << "disabled again";
}

// Mode 0x1000 makes a delivery call the event's handler, where 0x2000 in the tests above only
// marks it. Events 1 and 2 have spec 0x0004 and the inner one 0x8000, so the outer delivery cannot
// reach the inner event by itself.
TEST_F(HleKernelTest, CallbackEventsRunInSlotOrderAndANestedDeliveryOnlyMarks) {
    std::vector<int> order;
    std::uint32_t inner = 0;
    const std::uint32_t first = machine.hostRoutine([&](Core& c) {
        order.push_back(1);
        c.regs.r[s0] = 0xBAD;
        c.game->hle.deliverEvent(0xF0000011, 0x8000); // from inside a handler
    });
    const std::uint32_t second = machine.hostRoutine([&](Core&) { order.push_back(2); });
    const std::uint32_t nestedHandler = machine.hostRoutine([&](Core&) { order.push_back(3); });
    for (std::uint32_t handler : {first, second})
        EXPECT_EQ(bios('B', 0x0C, bios('B', 0x08, 0xF0000011, 0x0004, 0x1000, handler)), 1u);
    inner = bios('B', 0x08, 0xF0000011, 0x8000, 0x1000, nestedHandler);
    bios('B', 0x0C, inner);

    // The first handler overwrites s0. Both registers must read as before once deliverEvent
    // returns, because the interrupted guest code knows nothing of the handlers.
    core().regs.r[s0] = 0x5050;
    core().regs.r[a0] = 0xA0A0;
    LogCapture log;
    hle().deliverEvent(0xF0000011, 0x0004);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(core().regs.r[s0], 0x5050u);
    EXPECT_EQ(core().regs.r[a0], 0xA0A0u);
    EXPECT_TRUE(log.contains("[ev:warn] nested delivery of class=0xF0000011 spec=0x00008000 dropped (handler "
                             "0x8000D020): the BIOS runs these with interrupts masked, so re-entry is not "
                             "faithful"));
    // The nested delivery did not run its handler, yet it left the event marked. The first test
    // sees that mark and clears it, so the second answers 0.
    EXPECT_EQ(bios('B', 0x0B, inner), 1u);
    EXPECT_EQ(bios('B', 0x0B, inner), 0u);
    EXPECT_EQ(hle().eventDeliveryDepth, 0u);
}

// The debug lines of the chain calls, the custom exit's buffer and OpenEvent, written only while their
// channels are on.
TEST_F(HleKernelTest, TheKernelCallsTraceOnTheirChannels) {
    constexpr std::uint32_t buffer = 0x80120000;
    // Word i holds 0x100 + i, so the values in the trace show which word each register was read
    // from: sp is word 1, s0 word 3 and gp word 11, 0x10B.
    for (std::uint32_t i = 0; i < 12; ++i)
        poke(buffer + 4 * i, 0x100 + i);
    poke(kElements, 0x11);
    poke(kElements + 4, 0x22);
    poke(kElements + 8, 0x33);
    poke(kElements + 12, 0x44);
    auto calls = [&] {
        bios('C', 0x02, 3, kElements);
        bios('C', 0x03, 9, kElements);
        bios('B', 0x19, buffer);
        bios('B', 0x08, 0xF0000011, 0x4, 0x2000, 0x80010000);
    };
    {
        // Captures down to debug level, so an empty log shows that the channels were off and not
        // that the level hid the lines.
        LogCapture log(tallow::Level::debug);
        calls();
        EXPECT_TRUE(log.lines.empty());
    }
    // The silent round opened event slot 0. Closing it lets the second round get the handle
    // 0xF1000000 that the expected text names.
    bios('B', 0x09, 0xF1000000);
    LogCapture log(tallow::Level::debug);
    {
        const ChannelsOn on{"bios", "ev"};
        calls();
    }
    const std::string expected[] = {
        "[bios] SysEnqIntRP prio=3 elem=0x80110000 -> [+0]=0x00000011 [+4]=0x00000022 [+8]=0x00000033 "
        "[+C]=0x00000044",
        "[bios] SysDeqIntRP prio=9 elem=0x80110000 -> [+0]=0x00000011",
        "[bios] B0:0x19 custom-exit buf=0x80120000: ra=0x00000100 sp=0x00000101 fp=0x00000102 gp=0x0000010B",
        "[bios]   s0 = 0x00000103",
        "[bios]   s7 = 0x0000010A",
        "[ev] OpenEvent class=0xF0000011 spec=0x00000004 mode=0x00002000 handler=0x80010000 -> handle=0xF1000000",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(log.count("  s"), 8u);
}

// --- The device table -----------------------------------------------------------------------------------

TEST_F(HleKernelTest, DevicesAreInstalledOnceAndAtMostFour) {
    LogCapture log;
    hle().deviceAdd("bu");
    hle().deviceAdd("bu");
    EXPECT_EQ(hle().deviceCount, 1u);
    // Kernel word 0x150 holds the table's address and 0x154 its length in bytes, at 80 per
    // installed device. The second install of the same name must therefore leave it at 80.
    EXPECT_EQ(machine.ramWord(0x154), 80u);
    EXPECT_EQ(machine.ramWord(0x150), 0x8000F900u);
    // The first word of a device block points to its name. 0x8000FA40 is 0x8000F900 + 4 * 80, so
    // the names are stored straight after the room for four blocks.
    EXPECT_EQ(machine.ramWord(0x8000F900), 0x8000FA40u);
    EXPECT_EQ(machine.cString(0x8000FA40), "bu");
    EXPECT_EQ(hle().deviceFind("bu"), 0x8000F900u);
    EXPECT_EQ(hle().deviceFind("cdrom"), 0u);
    EXPECT_EQ(log.count("BIOS device 'bu' installed: DCB 0x8000F900 (table 0x8000F900, 1 device(s), 80 bytes at "
                        "kernel 0x150/0x154)"),
              1u);
    // These three fill the remaining places. The next device is refused with a warning and the
    // count stays at 4.
    for (const char* name : {"cdrom", "tty", "sio"})
        hle().deviceAdd(name);
    hle().deviceAdd("extra");
    EXPECT_EQ(hle().deviceCount, 4u);
    EXPECT_TRUE(log.contains("device table full (4 entries) — 'extra' NOT installed."));

    // Non-zero values in two words of the block make it visible that deviceUnhook clears them.
    poke(0x8000F900 + 0x34, 7);
    poke(0x8000F900 + 0x38, 8);
    hle().deviceUnhook(hle().deviceFind("bu"));
    EXPECT_EQ(machine.ramWord(0x8000F934), 0u);
    EXPECT_EQ(machine.ramWord(0x8000F938), 0u);
}

// --- System calls and the pad work area ------------------------------------------------------------------

// A state loads its device count as it stands, however far past the table's four blocks. The search reads
// only the table: the words beyond it (here a fifth "block" naming "bu") are no device, and a count of
// 4294967295 does not send it through as many blocks of guest memory.
TEST_F(HleKernelTest, ALoadedDeviceCountPastTheTableSearchesOnlyTheTable) {
    constexpr std::uint32_t kName = 0x80120000;
    // Stored little-endian, this word reads as the bytes b, u, 0, 0, which is the terminated
    // string.
    poke(kName, 'b' | 'u' << 8);
    poke(0x8000F900 + 4 * 80, kName);
    for (const std::uint32_t count : {5u, 0xFFFFFFFFu}) {
        psx::platform::BlobWriter w;
        psx::state::writeHleSection(machine.game(), w);
        std::vector<std::uint8_t> saved = w.take();
        // Overwrites the saved device count, four bytes with the lowest first. The offset depends
        // on everything writeHleSection puts before the count, so a change to that layout has to
        // be carried over here.
        for (int i = 0; i < 4; ++i)
            saved[49723 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
        psx::platform::BlobReader r(saved);
        std::string error;
        ASSERT_TRUE(psx::state::readHleSection(machine.game(), r, error)) << count << ": " << error;
        EXPECT_EQ(hle().deviceCount, count);
        EXPECT_EQ(hle().deviceFind("bu"), 0u) << count;
    }
}

TEST_F(HleKernelTest, CriticalSectionsAndTheExceptionFrame) {
    struct Case {
        std::uint32_t selector;
        std::uint32_t srBefore;
        std::uint32_t srAfter;
        std::uint32_t v0;
        std::uint32_t enabledAfter;
    };
    // The rows run in this order on one machine, with only SR, Cause and a0 set anew. The last row
    // expects interrupts still enabled because the row before it enabled them. v0 is 1 only when
    // entering finds interrupts on.
    const Case cases[] = {
        {1, 0x00000401, 0x00000400, 1, 0}, // enter while enabled
        {1, 0x00000400, 0x00000400, 0, 0}, // enter again
        {2, 0x00000400, 0x00000401, 0, 1}, // leave
        {0, 0x00000401, 0x00000401, 0, 1}, // nothing: the pairs are pushed and popped back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        core().cop0[12] = c.srBefore;
        core().cop0[13] = 0x00000424;
        core().regs.r[a0] = c.selector;
        EXPECT_EQ(psx::cpu::handleSyscall(core(), 0x80010020), 0);
        EXPECT_EQ(core().cop0[12], c.srAfter);
        // The exception code sits in Cause bits 2 to 6. 0x424 holds code 9 there and must become
        // 8, the system call, while bit 10 above it is kept.
        EXPECT_EQ(core().cop0[13], 0x00000420u);
        EXPECT_EQ(core().cop0[14], 0x80010020u);
        EXPECT_EQ(core().regs.r[v0], c.v0);
        EXPECT_EQ(hle().interruptsEnabled, c.enabledAfter);
    }
    // A selector the handler does not take answers 1, as opposed to 0 for a handled call and 2 for
    // a core without a game.
    core().regs.r[a0] = 3;
    EXPECT_EQ(psx::cpu::handleSyscall(core(), 0x80010020), 1);
}

// A system call in a branch's delay slot: EPC names the branch and Cause.BD is set, as the console's CPU takes
// the exception; one outside a slot clears BD again. The pending-interrupt bits stay either way.
TEST_F(HleKernelTest, TheExceptionFrameOfASystemCallInADelaySlot) {
    struct Case {
        const char* name;
        bool inDelaySlot;
        std::uint32_t causeBefore;
        std::uint32_t causeAfter;
    };
    // BD is bit 31 of Cause. The second row shows that it stays set while the exception code is
    // filled in, and the third that an old BD does not carry over into a call outside a slot.
    const Case cases[] = {
        {"in a slot", true, 0x00000424, 0x80000420},
        {"in a slot, BD already set", true, 0x80000400, 0x80000420},
        {"outside a slot after one in a slot", false, 0x80000424, 0x00000420},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core().cop0[12] = 0x00000401;
        core().cop0[13] = c.causeBefore;
        core().regs.r[a0] = 1;
        // EPC is expected to equal the address passed in, so the caller has to supply the branch's
        // address, not that of the system call, when the flag is true.
        EXPECT_EQ(psx::cpu::handleSyscall(core(), 0x80010024, c.inDelaySlot), 0);
        EXPECT_EQ(core().cop0[13], c.causeAfter);
        EXPECT_EQ(core().cop0[14], 0x80010024u);
        EXPECT_EQ(core().cop0[12], 0x00000400u);
    }
}

TEST(HleSyscall, WithoutAGameTheCallIsRefused) {
    GuestMachine machine;
    machine.core().game = nullptr;
    EXPECT_EQ(psx::cpu::handleSyscall(machine.core(), 0), 2);
    // Puts the game pointer back before the machine is destroyed, so the teardown finds the core
    // as it was built.
    machine.core().game = &machine.game();
}

TEST_F(HleKernelTest, ThePadWorkAreaAndThePadCalls) {
    // No entry answers before B0:0x57 has set up the work area, even at an address that names an
    // action later in this test.
    EXPECT_FALSE(hle().padWorkAreaAction(0x8000E884));
    EXPECT_TRUE(hle().biosPadShouldService()) << "before any pad call";
    EXPECT_EQ(bios('B', 0x57), 0x8000F000u);
    EXPECT_EQ(bios('B', 0x56), 0x8000F800u);
    // This word is the marker that keeps the entries active. The set and clear entries lie 0x884
    // and 0x894 past the address it holds.
    EXPECT_EQ(machine.ramWord(0x8000F16C), 0x8000E000u);
    EXPECT_EQ(machine.ramWord(0x8000F800), 0x03E00008u);
    EXPECT_EQ(machine.ramWord(0x8000F818), 0x00000C80u);
    EXPECT_EQ(hle().padWorkAreaAction(0x8000E884), Hle::PadWorkAreaAction::set);
    // The same memory seen through the uncached segment at 0xA0000000: the entry must be
    // recognised through either address.
    EXPECT_EQ(hle().padWorkAreaAction(0xA000E894), Hle::PadWorkAreaAction::clear);
    EXPECT_FALSE(hle().padWorkAreaAction(0x8000E880));

    // Initialising sets the pad flag word but does not begin service; that takes B0:0x13 as well.
    // B0:0x14 ends it again.
    EXPECT_EQ(bios('B', 0x12), 0u);
    EXPECT_EQ(machine.ramWord(psx::hle::kPadFlagWord), 1u);
    EXPECT_FALSE(hle().biosPadShouldService()) << "initialised, not started";
    EXPECT_EQ(bios('B', 0x13), 0u);
    EXPECT_TRUE(hle().biosPadShouldService());
    // Changes the flag word alone, with no start or stop call, and service follows it in both
    // directions while the pad is started.
    hle().applyPadWorkAreaAction(Hle::PadWorkAreaAction::clear);
    EXPECT_FALSE(hle().biosPadShouldService()) << "follows the pad flag word";
    hle().applyPadWorkAreaAction(Hle::PadWorkAreaAction::set);
    EXPECT_TRUE(hle().biosPadShouldService());
    EXPECT_EQ(bios('B', 0x14), 0u);
    EXPECT_FALSE(hle().biosPadShouldService());

    // A guest that overwrites the marker switches the entries off; a later B0:0x57 answers as before and
    // installs nothing again.
    poke(0x8000F16C, 0);
    EXPECT_FALSE(hle().padWorkAreaAction(0x8000E884));
    EXPECT_EQ(bios('B', 0x57), 0x8000F000u);
    EXPECT_EQ(machine.ramWord(0x8000F16C), 0u);
    EXPECT_FALSE(hle().padWorkAreaAction(0x8000E884));
}

} // namespace
} // namespace zentrix::test
