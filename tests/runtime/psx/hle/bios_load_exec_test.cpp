// LoadExec: the disc path of a BIOS path, the refusals (each with its text, v0 = -1 and nothing else
// changed), and a load through a reader that replaces the running program and requests a guest-return exit
// at the new entry, so that guest execution goes on there rather than at the caller.
#include "executor_fixture.h"

#include "cpu/execution.h"
#include "psx/game/game.h"
#include "psx/cd/disc_file_reader.h"
#include "psx/hle/bios_load_exec.h"
#include "psx/hle/hle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

// The address is repeated in the expected refusal texts and in the lui of the guest code, so
// moving it means changing those as well. It lies clear of the child's text, so the name survives
// a load.
constexpr std::uint32_t kName = 0x80100000;

// The four bytes at `at` must lie inside the vector, as nothing here grows it.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// A PS-X EXE whose text at 0x80080000 sets v0 and stops at a break; its header stack is 0x801FFF00.
std::vector<std::uint8_t> childImage() {
    // A 0x800-byte header followed by 0x800 bytes of text. File offset 0x800 is loaded at
    // 0x80080000, so the entry 0x80080008 is the word at 0x800 + 8 and the break sits at
    // 0x8008000C.
    std::vector<std::uint8_t> bytes(0x800 + 0x800, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    // Two words past the load address, so a loader that confuses the entry with the start of the
    // text is noticed.
    put32(bytes, 0x10, 0x80080008); // entry
    put32(bytes, 0x14, 0x80088000); // gp
    put32(bytes, 0x18, 0x80080000); // text
    put32(bytes, 0x1C, 0x800);
    put32(bytes, 0x30, 0x801FFF00); // stack
    put32(bytes, 0x800 + 8, addiu(v0, zero, 0x77));
    put32(bytes, 0x800 + 12, break_());
    return bytes;
}

// The disc's reader binds as it is.
static_assert(std::is_same_v<decltype(psx::hle::discFileReader(std::declval<psx::cd::Disc&>())),
                             psx::hle::LoadExecReader>);

// Everything up to the first colon is dropped, whatever the device is called, and only the first:
// "x:y:z" keeps "y:z". Slashes turn into backslashes, while letter case and the version suffix
// stay, and a path without a leading slash does not gain one.
TEST(LoadExecPath, BiosPathsBecomeDiscPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"cdrom:\\CHILD.EXE;1", "\\CHILD.EXE;1"},
        {"cdrom:/dir/sub/a.exe", "\\dir\\sub\\a.exe"},
        {"PLAIN.EXE", "PLAIN.EXE"},
        {"a/b", "a\\b"},
        {"cdrom:", ""},
        {"x:y:z", "y:z"},
        {"cdrom0:\\Mixed.Exe;2", "\\Mixed.Exe;2"},
    };
    for (const auto& [bios, disc] : cases)
        EXPECT_EQ(psx::hle::isoPathFromBiosPath(bios), disc) << bios;
}

// The disc is replaced by a function bound to the kernel, so a test decides what a read yields and
// sees in `paths` which file was asked for. The call itself still goes through the dispatch like a
// guest's.
class LoadExecTest : public ExecutorTest {
protected:
    Hle& hle() { return machine.game().hle; }

    // c_str() makes the extra byte the terminator, so a shorter name does not keep the tail of an
    // earlier one.
    void name(const std::string& text) {
        std::memcpy(core().ram + mainRamOffset(kName), text.c_str(), text.size() + 1);
    }

    // Serves A0:0x51 through the dispatch with the name at kName.
    bool loadExec(std::uint32_t stackBase = 0, std::uint32_t stackOffset = 0) {
        core().regs.r[a0] = kName;
        core().regs.r[a1] = stackBase;
        core().regs.r[a2] = stackOffset;
        return hle().dispatchBios('A', 0x51);
    }

    // Binds a reader that records the paths asked for and answers `bytes`, or fails when there are none.
    void bindReader(std::optional<std::vector<std::uint8_t>> bytes) {
        // `bytes` is captured by value because the reader is called after this function has
        // returned; `this` is needed for the record of paths.
        hle().loadExecReader = [this, bytes](const std::string& path, std::vector<std::uint8_t>& out) {
            // Recorded before the outcome is decided, so a failed read leaves its path behind too.
            paths.emplace_back(path);
            if (!bytes) return false;
            out = *bytes;
            return true;
        };
    }

    // Grows with each read; a test that loads more than once clears it in between.
    std::vector<std::string> paths;
};

TEST_F(LoadExecTest, RefusalsChangeOnlyV0) {
    struct Case {
        const char* what;
        std::string name;
        std::uint32_t stackBase, stackOffset;
        // The three stages a read can end in: no reader bound, a reader that answers false, and
        // one that hands over `bytes`.
        enum { unbound, fails, answers } reader;
        std::vector<std::uint8_t> bytes; // what an answering reader reads
        const char* error;
    };
    // The size is acceptable, so only the magic can be the reason to refuse it.
    std::vector<std::uint8_t> notAnExe(0x1000, 0x11);
    // One byte over the limit and without a magic either; the expected text names the size, so the
    // size is checked first.
    std::vector<std::uint8_t> tooBig(psx::hle::kLoadExecFileLimit + 1, 0);
    const std::string longest(256, 'N');
    // The rows about the name and the stack get a reader with a valid image, so only the argument
    // can cause the refusal. The stack top is base plus offset: 0xFFFFFFF0 + 0x20 is 0x100000010,
    // which no longer fits 32 bits and must not wrap to 0x10, while 0x1F000000 + 0x100 fits but
    // names no memory.
    const Case cases[] = {
        {"empty name", "", 0, 0, Case::answers, childImage(),
         "the filename pointer 0x80100000 is empty or unreadable"},
        {"name of 256 characters", longest, 0, 0, Case::answers, childImage(),
         "the filename at 0x80100000 exceeds 255 bytes"},
        {"stack top past 32 bits", "cdrom:\\A.EXE;1", 0xFFFFFFF0, 0x20,
         Case::answers, childImage(),
         "its stack (base 0xFFFFFFF0, offset 0x20) is not guest memory"},
        {"stack top in no memory", "cdrom:\\A.EXE;1", 0x1F000000, 0x100,
         Case::answers, childImage(),
         "its stack (base 0x1F000000, offset 0x100) is not guest memory"},
        {"no reader", "cdrom:\\A.EXE;1", 0, 0, Case::unbound, {},
         "no CD device is bound to this Core, so 'cdrom:\\A.EXE;1' cannot be read"},
        {"reader fails", "cdrom:\\MISSING.EXE;1", 0, 0, Case::fails, {},
         "'cdrom:\\MISSING.EXE;1' is not readable from the disc as \\MISSING.EXE;1"},
        {"larger than a header and main RAM", "cdrom:\\BIG.EXE;1", 0, 0,
         Case::answers, tooBig,
         "'cdrom:\\BIG.EXE;1': PS-X EXE size must contain the 0x800-byte header and fit main RAM"},
        {"not a PS-X EXE", "cdrom:\\BAD.EXE;1", 0, 0, Case::answers, notAnExe,
         "'cdrom:\\BAD.EXE;1': invalid PS-X EXE magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        name(c.name);
        if (c.reader == Case::unbound)
            hle().loadExecReader = nullptr;
        else
            bindReader(c.reader == Case::answers ? std::optional(c.bytes) : std::nullopt);
        // An unchanged revision shows that the refusal did not get as far as registering a new
        // image.
        const std::uint64_t revision = core().imageCatalog().revision();
        core().regs.pc = 0x80010040;
        core().regs.r[a0] = kName;
        core().regs.r[a1] = c.stackBase;
        core().regs.r[a2] = c.stackOffset;
        // A copy taken after the arguments are set, so it holds the state the guest would have at
        // the call.
        const GuestRegisters before = core().regs;
        LogCapture log;
        // A refusal still counts as served: the guest gets -1 and carries on, whereas false would
        // end its run as an unimplemented service.
        EXPECT_TRUE(hle().dispatchBios('A', 0x51));
        EXPECT_TRUE(log.contains(std::string("[hle:error] LoadExec refused: ") + c.error));
        EXPECT_EQ(core().regs.r[v0], 0xFFFFFFFFu);
        for (std::uint32_t i = 0; i < 32; ++i)
            if (i != v0) {
                EXPECT_EQ(core().regs.r[i], before.r[i]) << i;
            }
        EXPECT_EQ(core().regs.pc, before.pc);
        EXPECT_EQ(core().imageCatalog().revision(), revision);
        // With no exit pending, execution returns to the caller as after an ordinary call.
        EXPECT_EQ(core().executionControl().pending(), nullptr);
    }
}

// The longest name that passes, one below the refused 256. It has no colon or slash, so the path
// reaches the reader unchanged.
TEST_F(LoadExecTest, ANameOf255CharactersIsAccepted) {
    const std::string longest(255, 'N');
    name(longest);
    bindReader(childImage());
    EXPECT_TRUE(loadExec());
    EXPECT_EQ(core().regs.r[v0], 0u);
    EXPECT_EQ(paths, std::vector<std::string>{longest});
}

TEST_F(LoadExecTest, ALoadStartsTheNewEntryWithAGuestReturnExit) {
    // A base of 0 selects the stack from the header, 0x801FFF00, and the offset 0x1234 is then
    // ignored. With a base given, the top is 0x801FFF00 + 0xF0 = 0x801FFFF0.
    for (const std::uint32_t stackBase : {0u, 0x801FFF00u}) {
        SCOPED_TRACE(stackBase);
        paths.clear();
        name("cdrom:/CHILD.EXE;1");
        bindReader(childImage());
        LogCapture log;
        EXPECT_TRUE(loadExec(stackBase, stackBase != 0 ? 0xF0 : 0x1234));
        EXPECT_EQ(paths, std::vector<std::string>{"\\CHILD.EXE;1"});
        EXPECT_EQ(core().regs.r[v0], 0u);
        EXPECT_EQ(core().regs.pc, 0x80080008u);
        EXPECT_EQ(core().regs.r[28], 0x80088000u);
        const std::uint32_t stack = stackBase != 0 ? 0x801FFFF0u : 0x801FFF00u;
        EXPECT_EQ(core().regs.r[sp], stack);
        // Register 30 is the frame pointer, which starts out equal to sp.
        EXPECT_EQ(core().regs.r[30], stack);
        EXPECT_EQ(core().regs.r[ra], 0xDEAD0000u);
        EXPECT_TRUE(log.contains(tallow::format(
            "[hle] LoadExec 'cdrom:/CHILD.EXE;1': loaded at 0x80080000, entry 0x80080008, gp 0x80088000, sp 0x{:08X}",
            stack)));
        const ExecutionResult* pending = core().executionControl().pending();
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(pending->reason, ExecutionExitReason::guestReturn);
        EXPECT_EQ(pending->pc, 0x80080008u);
        EXPECT_EQ(pending->detail, "");
        // Takes the request away, so the second pass sees its own exit and not one left over from
        // the first.
        core().executionControl().consume(0, 0);
    }
}

// Through the vector: the host call completes as a guest return at the new entry instead of at ra, so the
// run goes on in the loaded program and never comes back to the caller.
TEST_F(LoadExecTest, AGuestCallContinuesAtTheNewEntry) {
    name("cdrom:\\CHILD.EXE;1");
    bindReader(childImage());
    // Differs from the child's entry, so the pc of the result shows which of the two the service
    // chose.
    core().regs.r[ra] = 0x80010400;
    core().regs.r[t1] = 0x51;
    core().regs.r[a0] = kName;
    core().regs.r[a1] = 0;
    // Calls the vector's service directly first: it must already consume the pending request and
    // answer with the new entry. The guest run below then checks that the executor follows that
    // answer.
    const ExecutionResult served = psx::cpu::dispatchGuestHostService(core(), 0xA0);
    EXPECT_EQ(served.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(served.pc, 0x80080008u);
    EXPECT_EQ(core().regs.pc, 0x80080008u);
    EXPECT_EQ(core().executionControl().pending(), nullptr);

    // If the load came back to the caller, the instruction after the delay slot would set s1 to 1.
    code(0x80010100, {addu(s0, ra, zero), lui(a0, 0x8010), addiu(a1, zero, 0), addiu(a2, zero, 0),
                      addiu(t1, zero, 0x51), jal(0xA0), nop(), addiu(s1, zero, 1), jr(s0), nop()});
    // Both are cleared so that the values checked at the end come from this run.
    core().regs.r[s1] = 0;
    core().regs.r[v0] = 0;
    const ExecutionResult result = call(0x80010100);
    EXPECT_EQ(result.reason, ExecutionExitReason::hostService) << "the child's break";
    // The break is at 0x8008000C and the pc reported is the instruction after it.
    EXPECT_EQ(result.pc, 0x80080010u);
    EXPECT_EQ(core().regs.r[v0], 0x77u);
    EXPECT_EQ(core().regs.r[s1], 0u);
}

} // namespace
} // namespace zentrix::test
