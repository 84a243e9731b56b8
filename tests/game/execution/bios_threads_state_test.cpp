// The task slots in the title's save state: the stored block, the refusals of a save, a load into the
// staged records and their adoption on fresh fibers.
#include "threads_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// Guest entry points of the tasks, 0x400 bytes apart so that routines written at two of them do
// not overlap.
constexpr std::uint32_t kStateTask = 0x80011000;
constexpr std::uint32_t kStateWaitingTask = 0x80011400;
constexpr std::uint32_t kStateOtherTask = 0x80011800;
// One slot's packed record: open flag at 0, entry at 1, stack top at 5, register-file length at 9,
// the 140 bytes of registers from 13 to 152, started flag at 161, resume pc at 166 and retired
// flag at 170, which makes 171 bytes.
constexpr std::size_t kRecordBytes = 171;

// The packed fields are unaligned, so the word is put together byte by byte. Each byte is widened
// to unsigned 32 bits before its shift, which keeps a top byte of 0x80 or more out of a sign bit.
// There is no bounds check, so callers assert the block's size first. Bytes 8C 00 00 00 give 140.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

TEST_F(ThreadsTest, AStateWithNoTaskHoldsThreeEmptyRecords) {
    const std::vector<std::uint8_t> block = savedBlock(threads());
    ASSERT_EQ(block.size(), 3 * kRecordBytes);
    for (std::size_t record = 0; record < 3; ++record) {
        for (std::size_t i = 0; i < kRecordBytes; ++i) {
            const std::size_t at = record * kRecordBytes + i;
            // A closed slot still states its register-file length. 140 is 0x8C and fits the low
            // byte at offset 9, so bytes 10 to 12 are zero like the rest. In the third record that
            // byte is block[351], from 2 * 171 + 9.
            EXPECT_EQ(block[at], i == 9 ? 140 : 0) << "record " << record << " byte " << i;
        }
    }
}

TEST_F(ThreadsTest, AParkedTaskRoundTripsAndContinuesFromItsTurnEnd) {
    countingTask(kStateTask);
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0x80090000), kTask1);
    EXPECT_TRUE(threads().change(kTask1));
    // The second turn continues from the end of the first, so the state saved below lies in the
    // middle of the task and not at its entry.
    EXPECT_TRUE(threads().change(kTask1));
    ASSERT_EQ(word(kCounter), 2u);
    const std::vector<std::uint8_t> block = savedBlock(threads());
    // The reads below index up to byte 170 unchecked, so a wrong size has to end the test here.
    ASSERT_EQ(block.size(), 3 * kRecordBytes);
    EXPECT_EQ(block[0], 1);                          // open
    EXPECT_EQ(le32(block, 1), kStateTask);           // entry
    EXPECT_EQ(le32(block, 5), kTaskStack);           // stack top
    EXPECT_EQ(le32(block, 9), 140u);                 // register-file length
    // t0 is r8, so its word starts at 13 + 4 * 8 = 45.
    EXPECT_EQ(le32(block, 13 + 4 * t0), 2u);         // r8 of the saved registers
    EXPECT_EQ(block[161], 1);                        // started
    EXPECT_EQ(le32(block, 166), kStateTask + 7 * 4); // resume pc
    EXPECT_EQ(block[170], 0);                        // not retired

    // Restore into a fresh service whose slots differ, as a load over a running session does; the guest's
    // thread calls reach the new one.
    service = std::make_unique<kr::bios_threads::Service>(core());
    // Taken after the replacement, because the assignment to service destroys the old object and
    // any reference to it.
    kr::bios_threads::Service& restored = threads();
    // Slot 1 gets a different entry, so the checks below can tell the live slot from the staged
    // one.
    ASSERT_EQ(restored.open(0x80012000, kTaskStack, 0), kTask1);
    BlobReader reader(block);
    std::string error;
    ASSERT_TRUE(restored.load(reader, error)) << error;
    EXPECT_EQ(restored.threads[1].entry, 0x80012000u); // the live slots wait for the restored notification
    EXPECT_TRUE(restored.staged[1].parked);
    LogCapture log;
    // load only fills staged and sets stagedPending; this call moves the records into the live
    // slots and clears the flag.
    restored.adoptStaged();
    EXPECT_TRUE(log.contains("restored task slots: 0x80011000 0x00000000 0x00000000"));
    EXPECT_FALSE(restored.stagedPending);
    EXPECT_EQ(restored.threads[1].entry, kStateTask);
    // The block holds no host stack, so an adopted slot starts without a fiber and the next change
    // has to continue it from the saved registers and resume pc.
    EXPECT_EQ(restored.threads[1].fiber, nullptr);
    EXPECT_TRUE(restored.threads[1].parked);
    restored.adoptStaged(); // nothing staged: nothing happens
    EXPECT_EQ(log.count("restored task slots"), 1u);

    // A marker in main's own register: the switch into the task and back must give it back
    // unchanged.
    core().regs.r[s1] = 0x77;
    EXPECT_TRUE(restored.change(kTask1));
    // The counter lies in guest RAM, which the slot block does not carry. It still reads 2 from
    // before the save, and the task's saved t0 is 2 as well, so one more turn gives 3.
    EXPECT_EQ(word(kCounter), 3u); // resumed at the saved turn end with the saved registers
    EXPECT_EQ(core().regs.r[s1], 0x77u);
    // The turn counters belong to the service and are not restored, so this is 1 and not 3.
    EXPECT_EQ(restored.turns.changeToMain, 1u);
}

TEST_F(ThreadsTest, ARetiredSlotIsRestoredRetiredAndReturnsAtOnce) {
    // A fresh task's return address is 0, and jumping there ends its activation for good. The nop
    // fills the delay slot of the jump.
    code(kStateTask, {jr(ra), nop()});
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0), kTask1);
    EXPECT_TRUE(threads().change(kTask1));
    ASSERT_TRUE(slot(1).retired);
    const std::vector<std::uint8_t> block = savedBlock(threads());
    service = std::make_unique<kr::bios_threads::Service>(core());
    kr::bios_threads::Service& restored = threads();
    BlobReader reader(block);
    std::string error;
    ASSERT_TRUE(restored.load(reader, error));
    restored.adoptStaged();
    EXPECT_TRUE(restored.threads[1].retired);
    EXPECT_FALSE(restored.threads[1].parked);
    EXPECT_TRUE(restored.change(kTask1));
    EXPECT_TRUE(restored.isDone(kTask1));
    // change accepts the retired slot but starts no turn, so the new service has counted none.
    EXPECT_EQ(restored.turns.dispatched, 0u);
}

TEST_F(ThreadsTest, SavesAreRefusedWhileATaskCannotBeCaptured) {
    // The yield happens inside host code, so what remains of the wait sits on the fiber's host
    // stack, for which the record has no field.
    const std::uint32_t wait = machine.hostRoutine([this](Core&) { threads().yieldToMain(); });
    // The lui alone builds 0xFF000000, main's handle, so the ChangeTh after the wait ends the
    // turn.
    code(kStateTask, {jal(wait), nop(), lui(a0, 0xff00), jal(changeTh), nop(), j(kStateTask), nop()});
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0), kTask1);
    // Inside the wait of its very first turn: a task that has begun is not one that may begin again.
    EXPECT_TRUE(threads().change(kTask1));
    BlobWriter writer;
    std::string error;
    EXPECT_FALSE(threads().save(writer, error));
    EXPECT_EQ(
        error, "task slot 1 (entry 0x80011000) is parked inside a field wait at 0x" + [this] {
            char text[9];
            // The pc inside the wait depends on where the host routine was placed, so it is read
            // from the slot. Eight hex digits and the terminator fill the nine characters.
            std::snprintf(text, sizeof text, "%08X", slot(1).registers.pc);
            return std::string(text);
        }());
    // A refused save leaves no partial block behind in the writer.
    EXPECT_TRUE(writer.take().empty());
    EXPECT_TRUE(threads().change(kTask1)); // the wait ends, the turn ends at the ChangeTh
    EXPECT_TRUE(threads().save(writer, error)) << error;

    struct Case {
        // Writes the refused state straight into a fresh service's fields, so no fiber has to be
        // brought into it.
        std::function<void(kr::bios_threads::Service&)> set;
        const char* error;
    };
    // The first three cases share one message: each of the three fields is enough for a refusal by
    // itself.
    const Case cases[] = {
        {[](auto& s) { s.current = 1; }, "a retail task is mid-turn inside UpdateTasks"},
        {[](auto& s) { s.inUpdateTasks = true; }, "a retail task is mid-turn inside UpdateTasks"},
        {[](auto& s) { s.updateParked = true; }, "a retail task is mid-turn inside UpdateTasks"},
        {[](auto& s) { s.threads[2].closing = true; }, "task slot 2 is closing"},
    };
    for (const Case& c : cases) {
        kr::bios_threads::Service other(core());
        c.set(other);
        BlobWriter refused;
        // Cleared because consecutive cases expect the same text, and one left over from the case
        // before would pass.
        error.clear();
        EXPECT_FALSE(other.save(refused, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(refused.take().empty());
    }
}

TEST_F(ThreadsTest, LoadsOfMalformedBlocksFailAndStageNothing) {
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0), kTask1);
    const std::vector<std::uint8_t> good = savedBlock(threads());
    const auto withLength = [&good](std::uint32_t length) {
        std::vector<std::uint8_t> bytes = good;
        // Patches the low byte alone, which is enough for lengths below 256 since the other three
        // bytes are zero already. The block keeps its 513 bytes, so the length field is what gets
        // it refused.
        bytes[9] = static_cast<std::uint8_t>(length);
        return bytes;
    };
    // One below and one above the right length, a block one byte short, and an empty one.
    const std::vector<std::uint8_t> cases[] = {
        withLength(139),
        withLength(141),
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        {},
    };
    for (const std::vector<std::uint8_t>& bytes : cases) {
        kr::bios_threads::Service other(core());
        BlobReader reader(bytes);
        std::string error;
        EXPECT_FALSE(other.load(reader, error));
        EXPECT_EQ(error, "the task table is truncated");
        EXPECT_FALSE(other.stagedPending);
        other.adoptStaged();
        // The good block has slot 1 open, so a slot still closed here shows that nothing of the
        // damaged copy got through.
        EXPECT_FALSE(other.threads[1].open);
    }
}

TEST_F(ThreadsTest, ALoadThatFailsAfterAGoodOneLeavesNothingToAdopt) {
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0), kTask1);
    const std::vector<std::uint8_t> good = savedBlock(threads());
    // 191 bytes: the first record is whole and the second breaks off at its byte 20, inside the
    // registers. The load has therefore read a good slot before it fails.
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + kRecordBytes + 20);
    kr::bios_threads::Service other(core());
    ASSERT_EQ(other.open(kStateOtherTask, kTaskStack, 0), kTask1);
    std::string error;
    BlobReader first(good);
    ASSERT_TRUE(other.load(first, error)) << error;
    BlobReader second(truncated);
    // The failure also discards what the first load had staged; it does not fall back to it.
    EXPECT_FALSE(other.load(second, error));
    EXPECT_FALSE(other.stagedPending);
    LogCapture log;
    other.adoptStaged();
    EXPECT_EQ(log.count("restored task slots"), 0u);
    EXPECT_EQ(other.threads[1].entry, kStateOtherTask); // the live slots as they were
    EXPECT_TRUE(other.threads[1].open);
}

TEST_F(ThreadsTest, AdoptionDropsAParkedUpdatePass) {
    spinningTask(kStateTask, 3000);
    // Saved before any task is opened, so adopting it closes all three slots.
    const std::vector<std::uint8_t> empty = savedBlock(threads());
    ASSERT_EQ(threads().open(kStateTask, kTaskStack, 0), kTask1);
    // In force until the end of the test. The spinning task cannot finish its turn within this
    // budget, which is what parks the pass.
    psx::cpu::ExecutionControl::Unsuspendable turnBudget(core().executionControl(),
                                                         psx::cpu::ExecutionBudget{1000, 64});
    const std::function<void()> body = [this] { threads().change(kTask1); };
    const GuestRegisters mainBefore = core().regs;
    ASSERT_FALSE(threads().runUpdateTasks(body));
    BlobReader reader(empty);
    std::string error;
    ASSERT_TRUE(threads().load(reader, error));
    threads().adoptStaged();
    EXPECT_EQ(threads().updateFiber, nullptr);
    EXPECT_FALSE(threads().updateParked);
    EXPECT_FALSE(threads().inUpdateTasks);
    EXPECT_FALSE(slot(1).open);
    // The parked pass was inside a switch to the task; main must have its own stack pointer back.
    EXPECT_EQ(core().regs.r[sp], mainBefore.r[sp]);
    int passes = 0;
    // With the old pass dropped, this call runs the body it is given instead of resuming the
    // parked one.
    EXPECT_TRUE(threads().runUpdateTasks([&passes] { ++passes; }));
    EXPECT_EQ(passes, 1);
    EXPECT_NE(threads().updateFiber, nullptr);
}

TEST_F(ThreadsTest, AdoptionWhileTheUpdatePassIsParkedAndATaskWaitsInANativeServiceEndsBothFibersCleanly) {
    // Slot 1 waits inside a host service (a native field wait); slot 2 is over budget, so the update pass
    // that switched into it is parked. All three coroutines (the two tasks' and the update pass's) are
    // abandoned by the adoption, under the leak check at the end of the program: nothing any of them was
    // running owns memory.
    const std::uint32_t wait = machine.hostRoutine([this](Core&) { threads().yieldToMain(); });
    code(kStateWaitingTask,
         {jal(wait), nop(), lui(a0, 0xff00), jal(changeTh), nop(), j(kStateWaitingTask), nop()});
    spinningTask(kStateTask, 3000);
    const std::vector<std::uint8_t> empty = savedBlock(threads());
    ASSERT_EQ(threads().open(kStateWaitingTask, kTaskStack, 0), kTask1);
    // The second stack starts 0x1000 bytes lower so that the two tasks do not share one.
    ASSERT_EQ(threads().open(kStateTask, kTaskStack - 0x1000, 0), 0xff000002u);
    ASSERT_TRUE(threads().change(kTask1));
    ASSERT_NE(slot(1).activeNative, 0u) << "slot 1 is inside the host service";
    // Set after slot 1 has reached its wait, so that the limit applies to the spinning task's
    // turn.
    psx::cpu::ExecutionControl::Unsuspendable turnBudget(core().executionControl(),
                                                         psx::cpu::ExecutionBudget{1000, 64});
    const std::function<void()> body = [this] { threads().change(0xff000002); };
    ASSERT_FALSE(threads().runUpdateTasks(body));
    ASSERT_TRUE(threads().updateParked);

    BlobReader reader(empty);
    std::string error;
    ASSERT_TRUE(threads().load(reader, error)) << error;
    threads().adoptStaged();
    EXPECT_EQ(threads().updateFiber, nullptr);
    EXPECT_EQ(slot(1).fiber, nullptr);
    EXPECT_EQ(slot(2).fiber, nullptr);
    EXPECT_FALSE(slot(1).open);
    EXPECT_FALSE(slot(2).open);
    EXPECT_EQ(threads().current, 0);
    // The service goes on with fresh fibers.
    int passes = 0;
    EXPECT_TRUE(threads().runUpdateTasks([&passes] { ++passes; }));
    EXPECT_EQ(passes, 1);
}

} // namespace
} // namespace zentrix::test
