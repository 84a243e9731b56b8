// The shared verb table over a test machine: dispatch to the table and on to the title's menu, the help
// listing, which verbs reach the machine, and the memory, CPU, store-watch, settings, state, session and
// menu verbs with their edge cases.
#include "psx/debug/debug_commands.h"

#include "executor_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "working_directory.h"

#include "psx/debug/command_args.h"
#include "psx/debug/store_watch.h"
#include "psx/game/title_debug_menu.h"
#include "psx/platform/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zentrix::test::mips;
using psx::debug::CommandArgs;
using psx::debug::DebugCommands;
using psx::debug::VerbUsage;
using zentrix::test::LogCapture;
using zentrix::test::WorkingDirectory;

// A test machine with a title menu attached and known bytes at the end of RAM. Tests type a
// command line through run() or one(), which goes through the game's own debugCommands, and then
// check the reply lines and the machine's registers or RAM.
class DebugVerbs : public zentrix::test::ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        machine.runtime().menu = &menu;
        // The level is limited to 1..3, so a test can provoke a refusal from the menu itself. The
        // action writes two lines into one string, which shows that the menu's text reaches the
        // caller split at its line ends.
        menu.verb({.name = "jump",
                   .help = "jump to a level",
                   .parameters = {psx::game::DebugParam::integer("level", 1, 3)},
                   .action = [](psx::game::DebugCall call) { call.out = "jumped\nlanded\n"; }});
        // The last sixteen bytes of RAM become A0 to AF, so a read that ends exactly at the end of
        // RAM has a recognisable answer: the byte at 801FFFFE is AE.
        for (std::uint32_t i = 0; i < 16; ++i)
            core().ram[kRamSize - 16 + i] = static_cast<std::uint8_t>(0xA0 + i);
    }

    // The reply lines of one command line, and whether a verb ran.
    std::vector<std::string> run(const std::string& line, bool* ran = nullptr) {
        std::vector<std::string> lines;
        const CommandArgs args(line);
        const bool result = machine.game().debugCommands.run(
            core(), args, [&](std::string_view text) { lines.emplace_back(text); });
        if (ran != nullptr) *ran = result;
        return lines;
    }
    // For commands that must answer with exactly one line. A wrong count is reported with the
    // command line but does not end the test, so an empty reply comes back as an empty string,
    // because front() on an empty vector is undefined.
    std::string one(const std::string& line) {
        const std::vector<std::string> lines = run(line);
        EXPECT_EQ(lines.size(), 1u) << line;
        return lines.empty() ? std::string() : lines.front();
    }

    psx::game::TitleDebugMenu menu;
};

// The cases share one machine and run in order, so the writes add up and are checked together at
// the end. Values too wide for the access keep their low bits: 1FF written as a byte is FF, and
// 12345 written as a halfword is 2345.
TEST_F(DebugVerbs, RepliesOfTheMemoryAndSettingVerbs) {
    struct Case {
        const char* line;
        // The whole list is compared, so a surplus or missing line fails the case as much as a
        // wrong one.
        std::vector<std::string> reply;
    };
    // Ranges are judged with their length. Sixteen bytes from 801FFFF1 end one byte past RAM and
    // are refused, though the first fifteen exist; eight words from 801FFFF8 are refused, while
    // two just fit and print as little-endian words, so A8 A9 AA AB reads ABAAA9A8. The
    // scratchpad's last byte is 1F8003FF, and 1F800400 is outside. A count that does not parse
    // falls back to the default of sixteen, but a count of 0 is honoured and gives an address with
    // no bytes.
    const Case cases[] = {
        {"r 801FFFF0", {"801FFFF0: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"}},
        {"r 001FFFFE 2", {"001FFFFE: AE AF"}},
        {"r 801FFFF1", {"[r] refused: 801FFFF1+16 is not guest RAM or scratchpad"}},
        {"r 1F800400 1", {"[r] refused: 1F800400+1 is not guest RAM or scratchpad"}},
        {"r 1F8003FF 1", {"1F8003FF: 00"}},
        {"r 80010000 0", {"80010000:"}},
        {"r 80010000 x", {"80010000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
        {"r", {"usage: r <hex> [n]"}},
        {"r zz", {"usage: r <hex> [n]"}},
        {"rw 801FFFF8", {"[rw] refused: 801FFFF8+8 word(s) is not guest RAM or scratchpad"}},
        {"rw 801FFFF8 2", {"801FFFF8: ABAAA9A8 AFAEADAC"}},
        {"rw", {"usage: rw <hex> [n]"}},
        {"w8 80020000 1FF", {"[80020000] <- FF"}},
        {"w16 80020000 12345", {"[80020000] <- 2345"}},
        {"w32 A0020004 DEADBEEF", {"[A0020004] <- DEADBEEF"}},
        {"w32 80020000", {"usage: w32 <hex-address> <hex-value>"}},
        {"w8 x 1", {"usage: w8 <hex-address> <hex-value>"}},
        {"watch 10", {"usage: watch <lo-hex> <hi-hex>"}},
        {"unwatch", {"unwatch"}},
        {"debug", {"debug channels = (none)"}},
        {"cvar", {"cvar <ZENTRIX_NAME> <value> sets it for this run; `cvar <name>` clears it"}},
        // A refusal says no more than REJECTED; the configuration logs why on its own channel.
        {"cvar ZENTRIX_RAMDUMP scratch/ram.bin", {"cvar ZENTRIX_RAMDUMP = scratch/ram.bin -> REJECTED"}},
        {"cvar ZENTRIX_SETTINGS scratch/s.ini", {"cvar ZENTRIX_SETTINGS = scratch/s.ini -> REJECTED"}},
        {"cvar ZENTRIX_DEBUG_SERVER port", {"cvar ZENTRIX_DEBUG_SERVER = port -> REJECTED"}},
        {"cvar ZENTRIX_NO_SUCH_KNOB 1", {"cvar ZENTRIX_NO_SUCH_KNOB = 1 -> REJECTED"}},
        {"cvar ZENTRIX_NO_SUCH_KNOB", {"cvar ZENTRIX_NO_SUCH_KNOB cleared -> REJECTED"}},
        {"cvar ZENTRIX_SPIN_TICKS", {"cvar ZENTRIX_SPIN_TICKS cleared -> ok"}},
        {"state", {"usage: state save <path> | state load <path>"}},
        {"state keep scratch/a.state", {"usage: state save <path> | state load <path>"}},
        {"state save /tmp/a.state",
         {"state save REFUSED: '/tmp/a.state' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"state load scratch/../a.state",
         {"state load REFUSED: 'scratch/../a.state' is refused: a console path must start with scratch/, name a file and have no .."}},
        {"session", {"usage: session return"}},
        {"session return", {"session return REFUSED: this product has no title selector"}},
        {"menu", {"menu: overlay NOT initialised"}},
    };
    for (const Case& c : cases) {
        bool ran = false;
        EXPECT_EQ(run(c.line, &ran), c.reply) << c.line;
        // Refusals and usage lines count as run too: the flag says that the verb was recognised,
        // not that it succeeded.
        EXPECT_TRUE(ran) << c.line;
    }
    // The halfword 2345 replaced the earlier byte FF at the same address, and the upper half was
    // not written, hence 00002345. The word next to it was written through A0020004 and is read
    // back through 80020004, two addresses of the same RAM.
    EXPECT_EQ(core().mem_r32(0x80020000), 0x00002345u);
    EXPECT_EQ(core().mem_r32(0x80020004), 0xDEADBEEFu);
}

// Both reads stop at 256 bytes, which is 64 words. The byte read is shortened without a remark,
// while the word read adds a second line naming the gap.
TEST_F(DebugVerbs, ReadsAreCappedAndAShortWordReadNamesWhatWasNotRead) {
    const std::string bytes = one("r 80010000 1000");
    // Each byte prints as a blank and two digits, three characters in all; a word below takes
    // nine.
    EXPECT_EQ(bytes.size(), std::string("80010000:").size() + 3 * 256);

    const std::vector<std::string> words = run("rw 80010000 100");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].size(), std::string("80010000:").size() + 9 * 64);
    // Counts are decimal and addresses hexadecimal. The 64 words served end before 80010100, and
    // the hundredth word starts at 80010000 + 99 * 4 = 8001018C, so the range names the first and
    // the last word left out.
    EXPECT_EQ(words[1], "[rw] SHORT ANSWER: served 64 of 100 word(s); 0x80010100..0x8001018C were NOT read");
}

// A console write into RAM has to be announced like any other write to code, or the executor could
// go on running a translation of the old bytes.
TEST_F(DebugVerbs, WritesInvalidateTranslatedCode) {
    core().setCodeInvalidation(&machine.invalidations());
    // The recorder takes the executor's place as the core's invalidation target, so it is linked
    // to the executor through next.
    machine.invalidations().next = &executor();
    run("w16 80010010 1");
    ASSERT_FALSE(machine.invalidations().calls.empty());
    const auto& last = machine.invalidations().calls.back();
    // The range is physical: 80010010 becomes 00010010, and a halfword ends at 00010012. The end
    // has only a lower bound, so an implementation may invalidate more than was written, but not
    // less.
    EXPECT_EQ(last.begin, 0x00010010u);
    EXPECT_GE(last.end, 0x00010012u);
    EXPECT_EQ(last.source, psx::cpu::ExecutableWriteSource::mapped_store);
}

TEST_F(DebugVerbs, RegistersInEightRowsThenHiAndLo) {
    // r0 is left out because it always reads as zero on this CPU, which the first row confirms.
    // Each other register gets a value of its own, so a swapped or repeated column shows: r28 is
    // 1000 + 1C = 101C.
    for (std::uint32_t i = 1; i < 32; ++i)
        core().regs.r[i] = 0x1000 + i;
    core().regs.hi = 0xAB;
    core().regs.lo = 0xCD;
    const std::vector<std::string> lines = run("regs");
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], " r0 =00000000 r1 =00001001 r2 =00001002 r3 =00001003");
    EXPECT_EQ(lines[7], " r28=0000101C r29=0000101D r30=0000101E r31=0000101F");
    EXPECT_EQ(lines[8], " hi=000000AB lo=000000CD");
}

// The called function returns a0 + a1 in v0 and a2 + a3 in v1, so the reply shows that all four
// arguments arrived and that both results were read. The nop after jr fills its delay slot.
TEST_F(DebugVerbs, ACallRunsALeafAndPutsTheArgumentRegistersBack) {
    code(0x80010100, {addu(v0, a0, a1), addu(v1, a2, a3), jr(ra), nop()});
    code(kParking, {break_(0), nop()});
    core().regs.r[ra] = kParking;
    // Each argument register starts with a pattern of its own, 5A5A0004 for a0 up to 5A5A0007 for
    // a3. None equals an argument passed below, so a register left over from a call or restored
    // from the wrong slot is noticed.
    for (std::uint32_t r = a0; r <= a3; ++r)
        core().regs.r[r] = 0x5A5A0000 + r;
    // Arguments are hexadecimal, and reading stops at the first one that does not parse: after zz
    // the 5 and the 6 are not used either, and a1 to a3 are zero.
    EXPECT_EQ(one("call 80010100 1 zz 5 6"),
              "call 80010100(a0=00000001,a1=00000000,a2=00000000,a3=00000000) -> v0=00000001 v1=00000000");
    EXPECT_EQ(one("call 80010100 10 20 30 40"),
              "call 80010100(a0=00000010,a1=00000020,a2=00000030,a3=00000040) -> v0=00000030 v1=00000070");
    // Checked after both calls, so the restore has to hold when calls follow one another.
    for (std::uint32_t r = a0; r <= a3; ++r)
        EXPECT_EQ(core().regs.r[r], 0x5A5A0000 + r) << r;
    EXPECT_EQ(one("call"), "usage: call <hex> [a0..a3]");
}

TEST_F(DebugVerbs, TheStoreWatchCountsStoresByPhysicalAddress) {
    // The capture has to exist before the watch is armed, because the arming line is itself looked
    // for in the log.
    LogCapture log;
    EXPECT_EQ(one("watch 80010100 80010000"), "watch [80010100,80010000)");
    // This address lies between the two bounds, so it would count if a reversed range were put in
    // order instead of being taken as empty.
    core().mem_w32(0x80010010, 1, psx::cpu::ExecutableWriteSource::cpu);
    EXPECT_EQ(one("hits"), "watch hits=0") << "a reversed range watches nothing";

    EXPECT_EQ(one("watch 80010000 80010100"), "watch [80010000,80010100)");
    EXPECT_TRUE(log.contains("watch [80010000,80010100)"));
    // Set by hand because no guest code runs here: the log entry names the pc the core holds at
    // the moment of the store.
    core().regs.pc = 0x80012340;
    // The store goes through A0010000 while the watch was given as 80010000. Both are physical
    // 00010000, so it counts, and the log prints it under the 8001 address with its width of two
    // bytes.
    core().mem_w16(0xA0010000, 0xBEEF, psx::cpu::ExecutableWriteSource::cpu);
    core().mem_w8(0x00010100, 1, psx::cpu::ExecutableWriteSource::cpu); // one past the end
    EXPECT_EQ(one("hits"), "watch hits=1");
    EXPECT_TRUE(log.contains("#1 f0 store w2 [80010000]=0000BEEF pc=80012340"));

    EXPECT_EQ(one("unwatch"), "unwatch");
    EXPECT_FALSE(core().storeWatch().armed());
    core().mem_w16(0x80010000, 1, psx::cpu::ExecutableWriteSource::cpu);
    // The count was 1 before unwatch, so this zero shows that disarming clears it as well as that
    // the last store was not counted.
    EXPECT_EQ(one("hits"), "watch hits=0");
}

// A line is tried in the shared table first and then in the title's menu. When neither knows the
// verb there is no reply at all and the flag is false, which leaves it to the caller to say so.
TEST_F(DebugVerbs, UnknownVerbsGoToTheTitlesMenu) {
    bool ran = true;
    EXPECT_EQ(run("jump 2", &ran), (std::vector<std::string>{"jumped", "landed"}));
    EXPECT_TRUE(ran);
    // A refusal by the menu still counts as handled: the verb exists, only its argument is out of
    // range.
    EXPECT_EQ(run("jump 9", &ran), (std::vector<std::string>{"refused: level 9 is out of range (1..3)"}));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(run("R 80010000", &ran).empty()) << "verbs are case-sensitive";
    EXPECT_FALSE(ran);
    EXPECT_TRUE(run("", &ran).empty());
    EXPECT_FALSE(ran);
    // A title may have no menu. The same line that worked above is then simply unknown.
    machine.runtime().menu = nullptr;
    EXPECT_TRUE(run("jump 2", &ran).empty());
    EXPECT_FALSE(ran);
}

// The caller passes rows for verbs it handles itself, and these come before the shared ones. A
// usage text too long for its column is not cut: the help text moves right and one blank still
// separates them.
TEST_F(DebugVerbs, HelpListsTheCallersRowsTheTableThenTheTitlesVerbs) {
    const VerbUsage own[] = {{"pause", "freeze"}, {"a-usage-text-longer-than-forty-characters-in-all", "long"}};
    std::vector<std::string> lines;
    DebugCommands::help(core(), own, [&](std::string_view text) { lines.emplace_back(text); });
    const std::span<const DebugCommands::Verb> table = DebugCommands::verbs();
    // Two rows from the caller, the whole table, and the one verb the fixture gave the menu. The
    // size is asserted because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2 + table.size() + 1);
    EXPECT_EQ(lines[0], "  pause                                    freeze");
    EXPECT_EQ(lines[1], "  a-usage-text-longer-than-forty-characters-in-all long");
    EXPECT_EQ(lines[2], "  r <hex> [n]                              read n bytes of guest RAM (default 16, at most 256)");
    // The first two characters of a line are the indent, so the usage text is compared from
    // position 2. This holds the listing to the table's order.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(lines[2 + i].substr(2, table[i].usage.usage.size()), table[i].usage.usage);
    // The menu verb was registered without a usage text; its row is put together from the verb's
    // name and its parameter's name.
    EXPECT_EQ(lines.back(), "  jump <level>                             jump to a level");
}

// The answer is given from the name alone, without a core or a menu. A name the table does not
// know counts as reaching the machine, since it may be a title's verb: that covers jump, and also
// DEBUG, which is not the table's debug.
TEST_F(DebugVerbs, OnlyTableVerbsThatNeedNoMachineStayOffIt) {
    struct Case {
        const char* verb;
        bool reaches;
    };
    const Case cases[] = {{"r", true},      {"watch", true},  {"state", true}, {"guest", true},
                          {"debug", false}, {"cvar", false},  {"menu", false}, {"session", false},
                          {"press", false}, {"padrec", false}, {"key", false}, {"touch", false},
                          {"jump", true},   {"DEBUG", true}};
    for (const Case& c : cases)
        EXPECT_EQ(DebugCommands::reachesMachine(c.verb), c.reaches) << c.verb;
}

// A command may take long, so the watchdog is suspended around it. The probe verb looks at the
// watchdog from inside a running command, the one place where that suspension can be seen.
TEST_F(DebugVerbs, CommandsRunWithTheWatchdogSuspendedAndLeaveAnOuterSuspension) {
    bool during = false;
    menu.verb({.name = "probe", .help = "", .parameters = {}, .action = [&](psx::game::DebugCall) {
                   during = psx::platform::Watchdog::suspended();
               }});
    // Without an outer suspension the command has to resume the watchdog when it ends. With one,
    // its own resume must not end the outer suspension, so a plain on/off flag would fail the
    // second pass.
    for (const bool outer : {false, true}) {
        if (outer) psx::platform::Watchdog::suspend();
        run("probe");
        EXPECT_TRUE(during);
        EXPECT_EQ(psx::platform::Watchdog::suspended(), outer);
        // The watchdog's state is shared by the whole process, so the suspension made here is
        // undone before other tests run.
        if (outer) psx::platform::Watchdog::resume();
    }
}

// Without selectorHosted the same line is refused, as the reply table above shows.
TEST_F(DebugVerbs, SessionReturnIsRequestedOnlyUnderATitleSelector) {
    machine.game().run.selectorHosted = true;
    EXPECT_EQ(one("session return"), "session return requested");
    EXPECT_TRUE(machine.game().run.returnRequested);
}

// The proof is by repetition: save, run on and note the results, load, run on by the same budget
// and compare. The count lives in RAM and the sum only in a register, so both parts of the state
// have to come back. The branch of -6 counts from its delay slot and lands on the lw, so the lui
// runs once.
TEST_F(DebugVerbs, AStateSavedAndLoadedRunsOnIdentically) {
    // Counts a word in RAM up for ever, summing the counts in t1.
    code(0x80010000, {lui(s0, 0x8002), lw(t0, 0, s0), nop(), addiu(t0, t0, 1), sw(t0, 0, s0), addu(t1, t1, t0),
                      beq(zero, zero, -6), nop()});
    const zentrix::test::GuestStop first = machine.runUntilExit(0x80010000, budget(4000, 1));
    // The loop has no way out, so the budget has to be what stopped it. Any other reason would
    // mean that the exit pc is no sound place to continue from.
    ASSERT_EQ(first.exit.reason, psx::cpu::ExecutionExitReason::budgetExhausted);

    const zentrix::test::TempDir dir{"zentrix-verbs"};
    const zentrix::test::CvarOverride card("ZENTRIX_CARD", (dir / "card.mcr").string());
    // A running machine: its own SPU and MDEC blocks current, and a frame record committed.
    machine.game().spu.bind(core());
    machine.game().mdecCore.bind();
    psx::present::FrameRecord& record = machine.game().framePresenter.freeSlot();
    record.reset(1, true);
    machine.game().framePresenter.commitSealed(core(), record, 1);
    // Console paths must start with scratch/ and are relative, so the working directory decides
    // where they land. This object is declared after the temporary directory and is therefore
    // destroyed before it.
    const WorkingDirectory here(dir.path());
    EXPECT_EQ(one("state save scratch/states/a.state"), "state saved scratch/states/a.state");
    EXPECT_EQ(one("state save scratch/states/a.state"), "state saved scratch/states/a.state")
        << "a state file is saved over";
    // A player's file longer than a state file's magic is refused and left byte for byte as it was.
    const std::string notes = "Boss on floor 3: bring the ice charm.\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command looks at it. The directory exists because the state save above created
    // it; an ofstream creates none.
    std::ofstream("scratch/states/notes.txt", std::ios::binary) << notes;
    EXPECT_EQ(one("state save scratch/states/notes.txt"),
              "state save REFUSED: 'scratch/states/notes.txt' exists and is not a state file; it is not overwritten");
    {
        std::ifstream in("scratch/states/notes.txt", std::ios::binary);
        const std::string kept(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        // Compared as a plain condition so that a failure prints the size and not the contents,
        // which could be a whole binary state.
        EXPECT_TRUE(kept == notes) << "the player's file became " << kept.size() << " bytes";
    }
    // No guest code has run since the save, so this is also the count held in the state file.
    const std::uint32_t counted = core().mem_r32(0x80020000);
    const std::uint32_t pc = first.exit.pc;
    ASSERT_NE(counted, 0u);

    machine.runUntilExit(pc, budget(3000, 1));
    const std::uint32_t onCount = core().mem_r32(0x80020000);
    const std::uint32_t onSum = core().regs.r[t1];
    // The run has to move the count on, or the comparison after the load would pass even if
    // loading did nothing.
    ASSERT_NE(onCount, counted);

    EXPECT_EQ(one("state load scratch/states/a.state"), "state loaded scratch/states/a.state");
    EXPECT_EQ(core().mem_r32(0x80020000), counted);
    EXPECT_EQ(core().regs.pc, pc);
    // Same start, same budget: count and sum must match the first continuation exactly. The sum
    // also proves that t1 was restored, which is not compared right after the load.
    machine.runUntilExit(pc, budget(3000, 1));
    EXPECT_EQ(core().mem_r32(0x80020000), onCount);
    EXPECT_EQ(core().regs.r[t1], onSum);

    // A rfind limited to position 0 tests for a prefix. The reason after it is left open.
    EXPECT_EQ(one("state load scratch/states/missing.state").rfind("state load REFUSED: ", 0), 0u);
}

// The shared table as the console documents it: name, usage, help and whether the verb needs no machine.
struct TableRow {
    const char* name;
    const char* usage;
    const char* help;
    // For a verb in the table this is the opposite of what reachesMachine() answers.
    bool needsNoMachine;
};
// A second copy of the table, kept apart from the implementation on purpose of comparison: a verb
// that is added, moved or reworded has to be changed here too.
constexpr TableRow kTable[] = {
    {"r", "r <hex> [n]", "read n bytes of guest RAM (default 16, at most 256)", false},
    {"rw", "rw <hex> [n]", "read n words of guest RAM (default 8)", false},
    {"w8", "w8 <addr> <val>", "write a guest byte", false},
    {"w16", "w16 <addr> <val>", "write a guest halfword", false},
    {"w32", "w32 <addr> <val>", "write a guest word", false},
    {"call", "call <addr> [a0..a3]", "call a guest function now; reports v0/v1", false},
    {"regs", "regs", "the guest registers", false},
    {"watch", "watch <lo> <hi>", "log every guest store into [lo, hi)", false},
    {"unwatch", "unwatch", "stop the store watch", false},
    {"hits", "hits", "store-watch hits so far", false},
    {"press", "press <button> [p2]",
     "hold a pad button (up/down/left/right/x/o/t/sq/start/select/l1..r3) on the virtual gamepad (p2: port 2)", true},
    {"release", "release <button> [p2]", "let go of a pad button on the virtual gamepad (p2: port 2)", true},
    {"hold", "hold <hex> [p2]", "the virtual gamepad's buttons as an active-low pad mask (p2: port 2)", true},
    {"tap", "tap <button> [frames] [p2]", "a pad button on the virtual gamepad for n pad frames (default 4; p2: port 2)",
     true},
    {"padrec", "padrec [save <path> [frames]]", "frames captured / cut the live session into a replay", true},
    {"debug", "debug <channels>", "enable these log channels (replaces the set)", true},
    {"cvars", "cvars", "every knob with its value and layer, then the environment audit", true},
    {"cvar", "cvar <name> [value]", "set a knob for this run; bare clears it", true},
    {"guest", "guest", "the executor's counters now", false},
    {"owners", "owners [n|write]", "the owner journal: draws with no owner, held intervals", false},
    {"renderpath", "renderpath [record|device]", "switch the live render path; bare prints it", true},
    {"gpufault", "gpufault",
     "latch the presentation device off as a failed submit does; the player's notice and exit follow", true},
    {"setires", "setires <0..4>", "live internal resolution (0 = auto)", true},
    {"shot", "shot [path]", "the displayed picture: the record image, or the device's VRAM", false},
    {"vkshot", "vkshot [path]", "the device's capture of the displayed picture", true},
    {"pshot", "pshot [path]", "the present image the player sees", true},
    {"preseq", "preseq <N> [dir]", "dump the next N presented frames, interpolated ones included", false},
    {"vram", "vram <path> [x y w h]", "a VRAM region (default all of it)", false},
    {"vramraw", "vramraw <path>", "raw 16-bit VRAM", false},
    {"vkpix", "vkpix <x> <y> [n]", "raw VRAM words at x,y", false},
    {"dumpram", "dumpram [path]", "main RAM to path and the scratchpad to path.spad", false},
    {"wav", "wav <path>", "record SPU output to a WAV", false},
    {"spu", "spu <path>", "Emu's SPU state section to path; the reply has the last field's mix", false},
    {"xadump", "xadump <channel> <lba> <path> [seconds]", "play an XA channel of file 1 off the disc to a 44.1 kHz WAV",
     false},
    {"scene", "scene", "the classified display list of the last ordering table", false},
    {"disp", "disp", "the scanned-out VRAM rect and the draw area origin", false},
    {"otattr", "otattr [addr|packets|trace A|watch A L|who A [L]]", "who submitted this frame's packets", false},
    {"otwhere", "otwhere <packet> <ot-base> [entries]", "a packet's bucket in the last ordering table", false},
    {"state", "state save|load <path>", "the whole machine, refused on any mismatch", false},
    {"session", "session return", "end this session and show the title selector", true},
    {"menu", "menu", "every overlay row with its live value, to the log", true},
    {"key", "key <name|scancode> [down|up|tap] [frames]",
     "a keyboard key as SDL events (tap holds 6 input turns); a name with a space by number (224 Left Ctrl); hold a "
     "modifier down for a chord",
     true},
    {"text", "text <utf8>", "typed text as an SDL text-input event", true},
    {"mouse", "mouse move <x> <y> | <button> [down|up|tap] [frames] | wheel <dy> [dx]",
     "the mouse as SDL events, in window coordinates", true},
    {"gamepad", "gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make <xbox|playstation|nintendo|generic>",
     "an SDL virtual gamepad, attached on first use, of a make SDL types by its USB ids", true},
    {"touch", "touch <finger> <down|move|up|tap> <x> <y> [frames]", "a finger as SDL touch events, in window coordinates",
     true},
};
static_assert(std::size(kTable) == 46);

// The table holds the documented rows, each with its texts and flag, in the documented order.
TEST(VerbTable, RowsFollowTheDocumentedTableInOrder) {
    const std::span<const DebugCommands::Verb> table = DebugCommands::verbs();
    // The sizes must agree before the loop, which would otherwise index past the end of the
    // shorter table.
    ASSERT_EQ(table.size(), std::size(kTable));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const TableRow& row = kTable[i];
        // The row number is given here because the name itself may be what differs; the checks
        // below can use the name. A verb inserted in the middle shifts the later rows, so the
        // first failure is the one to look at.
        EXPECT_EQ(table[i].name, row.name) << "row " << i + 1;
        EXPECT_EQ(table[i].usage.usage, row.usage) << row.name;
        EXPECT_EQ(table[i].usage.help, row.help) << row.name;
        EXPECT_EQ(table[i].needsNoMachine, row.needsNoMachine) << row.name;
    }
}

} // namespace
