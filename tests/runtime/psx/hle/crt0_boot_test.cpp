// The native crt0: the scan and the plan, which depend only on the words they are given (the plan also logs),
// over a table of start-up sequences, among them the ones that are refused; the order in which a plan is
// applied; and the run's refusal, which ends the process with status 1 before anything is written.
#include "guest_fixture.h"
#include "case_name.h"
#include "mips_asm.h"

#include "psx/game/crt0_boot.h"
#include "psx/game/psx_exe_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::game::Crt0Plan;
using psx::game::Crt0Scan;

// Instruction words go through a reader callback into scanCrt0, the scan and two data words go
// into planCrt0, and applyCrt0 turns the plan into memory writes, register loads and one call. The
// tests enter this chain at different points: many edit one known-good word list, one fills a plan
// by hand, one wraps the words in an executable image, and the last runs Crt0Boot in a child
// process. Indices and counts in the expectations are positions in that word list, so adding or
// moving a word there shifts them.
constexpr std::uint32_t kEntry = 0x80010000;
constexpr std::uint32_t kInit = 0x80012000;
constexpr std::uint32_t kMemoryWord = 0x80018000;
constexpr std::uint32_t kStackSizeWord = 0x80018004;

// The start-up code in the recognised pattern: .bss [0x80020000, 0x80021000), memory size at 0x80018000
// less 16, stack size at 0x80018004, gp 0x80028000, heap from _end = 0x80030000, the heap size and base
// stored at 0x80018008 and 0x8001800C, then the call of the initialiser at 0x80012000.
std::vector<std::uint32_t> pattern() {
    // Low halves are sign-extended, so an address whose low half is 0x8000 or more needs an upper
    // half one larger: 0x80020000 - 0x8000 = 0x80018000 for the memory-size word. The sll and srl
    // by 3 drop the top three address bits: 0x80030000 becomes 0x00180000, then 0x00030000. The
    // list has 33 words, with the jal at index 31 and its delay slot at 32.
    return {
        lui(t0, 0x8002), addiu(t0, t0, 0),                   // .bss begin
        lui(t1, 0x8002), addiu(t1, t1, 0x1000),              // .bss end
        sw(zero, 0, t0), addiu(t0, t0, 4), sltu(t8, t0, t1), // the clear loop
        bne(t8, zero, -4), nop(),                            //
        lui(t2, 0x8002), lw(t2, -0x8000, t2),                // memory-size word
        addiu(t2, t2, -16), lui(t3, 0x8000), or_(sp, t2, t3), or_(fp, sp, zero), //
        lui(gp, 0x8003), addiu(gp, gp, -0x8000),             //
        lui(t4, 0x8003), addiu(t4, t4, 0), sll(t4, t4, 3), srl(t4, t4, 3), //
        lui(t5, 0x8002), lw(t5, -0x8000, t5),                //
        lui(t6, 0x8002), lw(t6, -0x7FFC, t6),                // stack-size word
        subu(t5, t5, t6), subu(a1, t5, t4),                  //
        lui(t7, 0x8002), sw(a1, -0x7FF8, t7),                // heap size
        lui(t7, 0x8002), sw(t4, -0x7FF4, t7),                // heap base
        jal(kInit), addiu(a0, t4, 4),
    };
}
// The scan counts the jal it stops on but not the delay slot after it, so 33 words give 32. The
// table states its counts relative to this one.
constexpr std::uint32_t kPatternWords = 32; // up to and including the jal

// Both results are kept because they can disagree: a scan may resolve every value and the plan
// still be refused, as with an empty .bss.
struct Scanned {
    Crt0Scan scan;
    Crt0Plan plan;
};

// The memory and stack words go straight to the plan and are not served by the reader, where
// 0x80018000 reads as 0 unless `extra` holds it. The scan therefore has to report the addresses of
// the two words, not their contents.
Scanned scanAndPlan(const std::vector<std::uint32_t>& words, std::uint32_t memoryWord = 0x200000,
                    std::uint32_t stackSize = 0x8000, const std::map<std::uint32_t, std::uint32_t>& extra = {}) {
    const psx::game::Crt0WordReader read = [&](std::uint32_t address) -> std::uint32_t {
        // Looked up first, so an entry here also overrides a word of the sequence at the same
        // address.
        if (const auto it = extra.find(address); it != extra.end()) return it->second;
        if (address >= kEntry && address < kEntry + 4 * words.size()) return words[(address - kEntry) / 4];
        // A sequence that runs out continues as zero words, which the scan counts without
        // stopping. A case that must reach the limit of 96 on its own words has to supply at least
        // that many.
        return 0;
    };
    Scanned out;
    out.scan = psx::game::scanCrt0(read, kEntry);
    out.plan = psx::game::planCrt0(out.scan, memoryWord, stackSize, "Crt0Boot");
    return out;
}

// Works on a copy, so each case starts from an unedited pattern. With `erase` at 0 the new words
// go in before index `at`; with 1 and a single new word the instruction there is replaced and
// later indices stay put. at + erase must not exceed the size of the list.
std::vector<std::uint32_t> with(std::vector<std::uint32_t> words, std::size_t at, std::vector<std::uint32_t> insert,
                                std::size_t erase = 0) {
    // Erasing comes before inserting, so that `at` and `erase` both refer to the list as it was
    // passed in. In nested calls the outer indices refer to the list already edited.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at), words.begin() + static_cast<std::ptrdiff_t>(at + erase));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return words;
}

TEST(Crt0Scan, ThePatternIsPlannedAndLogged) {
    LogCapture log;
    const Scanned s = scanAndPlan(pattern());
    EXPECT_STREQ(s.scan.stop, "jal (libcInit)");
    EXPECT_EQ(s.scan.instructions, kPatternWords);
    // The one zero word is the nop in the delay slot of the clear loop's branch.
    EXPECT_EQ(s.scan.zeros, 1u);
    EXPECT_EQ(s.scan.unresolved(), "");
    EXPECT_EQ(s.scan.stackTopBase, kMemoryWord);
    EXPECT_EQ(s.scan.stackBias, -16);
    EXPECT_EQ(s.scan.stackTopBase2, kStackSizeWord);
    // The scan keeps the address as it was before the shifts; the plan below holds it without its
    // top three bits, 0x30000.
    EXPECT_EQ(s.scan.heapBase, 0x80030000u);
    EXPECT_TRUE(s.scan.a1Live);
    EXPECT_FALSE(s.scan.initHeapThunk);
    ASSERT_TRUE(s.plan.ok);
    EXPECT_EQ(s.plan.bssBegin, 0x80020000u);
    EXPECT_EQ(s.plan.bssEnd, 0x80021000u);
    // (0x200000 - 16) with the KSEG0 bit set: 0x1FFFF0 | 0x80000000.
    EXPECT_EQ(s.plan.stackTop, 0x801FFFF0u);
    EXPECT_EQ(s.plan.gp, 0x80028000u);
    EXPECT_EQ(s.plan.heapBase, 0x30000u);
    EXPECT_EQ(s.plan.a0, 0x80030004u);
    // The heap runs from the heap base up to the stack area: 0x200000 - 0x10 - 0x8000 - 0x30000 =
    // 0x1C7FF0, the a1 of the log line below.
    EXPECT_EQ(s.plan.a1, 0x200000u - 16 - 0x8000 - 0x30000);
    EXPECT_EQ(s.plan.libcInit, kInit);
    EXPECT_TRUE(s.plan.heapSizeStorePresent);
    EXPECT_EQ(s.plan.heapSizeStore, 0x80018008u);
    EXPECT_TRUE(s.plan.heapBaseStorePresent);
    EXPECT_EQ(s.plan.heapBaseStore, 0x8001800Cu);
    EXPECT_TRUE(log.contains(
        "[crt0] Crt0Boot: bss [0x80020000,0x80021000) | sp=fp=0x801FFFF0 (mem[0x80018000]=0x00200000 bias -16) | "
        "gp=0x80028000 | libcInit 0x80012000(a0=0x80030004, a1=0x1C7FF0; InitHeap thunk no, a1 live yes) | "
        "heap-size store 0x80018008 | heap-base store 0x8001800C"));

    // The call's target holds the BIOS thunk of InitHeap.
    LogCapture log2;
    // The three words load 0xA0 into t2, jump through it, and set t1 to row 0x39 in the jump's
    // delay slot. The scan has to read them at the jal's target, outside the start-up sequence, so
    // they are passed as `extra`.
    const Scanned thunk =
        scanAndPlan(pattern(), 0x200000, 0x8000, {{kInit, 0x240A00A0}, {kInit + 4, 0x01400008}, {kInit + 8, 0x24090039}});
    EXPECT_TRUE(thunk.scan.initHeapThunk);
    EXPECT_TRUE(log2.contains("InitHeap thunk yes, a1 live yes"));
}

// One row of the table. `stop`, `instructions`, `zeros` and `unresolved` are compared with the
// scan, `refusal` with the log of the plan, and `check` is for values that only some rows care
// about.
struct SequenceCase {
    const char* what;
    std::vector<std::uint32_t> words;
    const char* stop;
    std::uint32_t instructions;
    std::uint32_t zeros;
    std::string unresolved;
    // A fragment is enough, since the log is searched for it. It also decides whether plan.ok must
    // be true, so a refused row cannot leave it empty.
    const char* refusal; // empty when the plan is ok
    std::function<void(const Scanned&)> check;
};

class Crt0Sequences : public ::testing::TestWithParam<SequenceCase> {};

// Each row runs with the default memory and stack words, 0x200000 and 0x8000, so a refusal here
// comes from the instruction sequence and not from the data.
TEST_P(Crt0Sequences, ScanAndPlan) {
    const SequenceCase& c = GetParam();
    LogCapture log;
    const Scanned s = scanAndPlan(c.words);
    EXPECT_STREQ(s.scan.stop, c.stop);
    EXPECT_EQ(s.scan.instructions, c.instructions);
    EXPECT_EQ(s.scan.zeros, c.zeros);
    EXPECT_EQ(s.scan.unresolved(), c.unresolved);
    EXPECT_EQ(s.plan.ok, std::string(c.refusal).empty());
    if (!std::string(c.refusal).empty()) {
        EXPECT_TRUE(log.contains(c.refusal)) << (log.lines.empty() ? "" : log.lines[0]);
        EXPECT_EQ(log.count("[crt0:error] Crt0Boot: refusing: "), 1u) << "one error line with its text";
    }
    // Rows without a check leave the function empty, and calling an empty std::function throws.
    if (c.check) c.check(s);
}

// The names appear in the order unresolved() joins them. It must be defined before kSequences,
// whose rows copy it: objects in one source file are initialised in the order of their
// definitions.
const std::string kAll = "prologue, bssZeroLo, bssZeroHi, stackTopBase, stackBias, stackTopBase2, heapBase, gp, libcInit";

std::vector<std::uint32_t> repeat(std::uint32_t word, std::size_t count) {
    // Parentheses select the constructor taking a count and a value; braces would ask for a list
    // of two elements.
    return std::vector<std::uint32_t>(count, word);
}

// Positions are indices into pattern(): 0 to 8 set up and run the clear loop, 9 to 14 the stack
// top, 15 and 16 gp, 17 to 20 the heap base, 21 to 26 the heap size, 27 to 30 the two stores.
// Counts follow from the edit: dropping the four words at 27 gives 32 - 4 = 28. In these rows
// prologue and libcInit are unresolved exactly when the scan stops on something other than a jal.
const SequenceCase kSequences[] = {
    {"a call before the .bss loop", with(pattern(), 0, {jal(kInit), nop()}), "jal (libcInit)", 1, 0,
     "bssZeroLo, bssZeroHi, stackTopBase, stackBias, stackTopBase2, heapBase, gp",
     "Crt0Boot: refusing: the scan stopped on jal (libcInit) after 1 instruction(s) (0 zero) without resolving "
     "bssZeroLo, bssZeroHi, stackTopBase, stackBias, stackTopBase2, heapBase, gp"},
    {"96 words without a stop", repeat(addiu(t0, t0, 1), 100), "scan limit", 96, 0, kAll,
     "Crt0Boot: refusing: the scan stopped on scan limit after 96 instruction(s) (0 zero) without resolving "
     "prologue, bssZeroLo"},
    {"zero words count towards the 96", with(repeat(addiu(t0, t0, 1), 100), 0, repeat(0, 5)), "scan limit", 96, 5,
     kAll, "after 96 instruction(s) (5 zero)"},
    {"zero words before the pattern", with(pattern(), 0, repeat(0, 3)), "jal (libcInit)", kPatternWords + 3, 4, "",
     ""},
    {"a jr anywhere stops the scan", with(pattern(), 9, {jr(t9)}), "jr", 10, 1,
     "prologue, stackTopBase, stackBias, stackTopBase2, heapBase, gp, libcInit", "the scan stopped on jr after 10"},
    {"a break stops the scan", with(pattern(), 2, {break_(1)}), "break", 3, 0, kAll, "the scan stopped on break"},
    {"j and branches do not", with(pattern(), 9, {j(0x80010000), beq(zero, zero, -9), nop()}), "jal (libcInit)",
     kPatternWords + 3, 2, "", ""},
    {"only the first sltu over a constant sets the .bss end",
     with(pattern(), 9, {lui(t2, 0x8003), sltu(t8, t0, t2)}), "jal (libcInit)", kPatternWords + 2, 1, "", "",
     [](const Scanned& s) { EXPECT_EQ(s.plan.bssEnd, 0x80021000u); }},
    {"an sltu that overwrites its own rt resolves nothing", with(pattern(), 6, {sltu(t1, t0, t1)}, 1),
     "jal (libcInit)", kPatternWords, 1, "bssZeroHi", "without resolving bssZeroHi"},
    {"only the first zero store sets the .bss begin", with(pattern(), 9, {sw(zero, 0, t1)}), "jal (libcInit)",
     kPatternWords + 1, 1, "", "", [](const Scanned& s) { EXPECT_EQ(s.plan.bssBegin, 0x80020000u); }},
    {"the last heap stores win", with(pattern(), 31, {lui(t7, 0x8002), sw(a1, -0x7FF0, t7), sw(t4, -0x7FEC, t7)}),
     "jal (libcInit)", kPatternWords + 3, 1, "", "",
     [](const Scanned& s) {
         // The pattern's own stores come first, at 0x80018008 and 0x8001800C. The added pair ends
         // at 0x80020000 - 0x7FF0 and - 0x7FEC, and these later addresses replace the earlier
         // ones.
         EXPECT_EQ(s.plan.heapSizeStore, 0x80018010u);
         EXPECT_EQ(s.plan.heapBaseStore, 0x80018014u);
     }},
    {"the last sll by 3 wins", with(pattern(), 21, {lui(t9, 0x8004), sll(t9, t9, 3)}), "jal (libcInit)",
     kPatternWords + 2, 1, "", "", [](const Scanned& s) { EXPECT_EQ(s.plan.heapBase, 0x40000u); }},
    {"no heap stores", with(pattern(), 27, {}, 4), "jal (libcInit)", kPatternWords - 4, 1, "", "",
     [](const Scanned& s) {
         // Both stores are optional: the plan stays ok without them, and these flags are what
         // tells a caller that the addresses hold nothing to use.
         EXPECT_FALSE(s.plan.heapSizeStorePresent);
         EXPECT_FALSE(s.plan.heapBaseStorePresent);
     }},
    {"gp from lui alone", with(pattern(), 16, {}, 1), "jal (libcInit)", kPatternWords - 1, 1, "gp",
     "without resolving gp"},
    {"gp from lui and ori", with(pattern(), 16, {ori(gp, gp, 0x8000)}, 1), "jal (libcInit)", kPatternWords, 1, "gp",
     "without resolving gp"},
    {"gp from addi", with(pattern(), 16, {addi(gp, gp, -0x8000)}, 1), "jal (libcInit)", kPatternWords, 1, "", ""},
    {"stack top through the second operand of or", with(pattern(), 13, {or_(sp, t3, t2)}, 1), "jal (libcInit)",
     kPatternWords, 1, "", "", [](const Scanned& s) { EXPECT_EQ(s.plan.stackTop, 0x801FFFF0u); }},
    {"no stack-size word without the stack top first", with(with(pattern(), 13, {}, 2), 25, {or_(sp, t2, t3)}),
     "jal (libcInit)", kPatternWords - 1, 1, "stackTopBase2", "without resolving stackTopBase2"},
    {"whatever the delay slot holds", with(pattern(), 32, {addiu(a0, zero, 5)}, 1), "jal (libcInit)", kPatternWords,
     1, "", "", [](const Scanned& s) { EXPECT_EQ(s.plan.a0, 0x80030004u); }},
    {"a1 not live at the call", with(pattern(), 26, {subu(a2, t5, t4)}, 1), "jal (libcInit)", kPatternWords, 1, "",
     "",
     [](const Scanned& s) {
         // With the difference put in a2, nothing writes a1 before the call. The later sw of a1 is
         // then not taken for the heap-size store, although the instruction is still there.
         EXPECT_FALSE(s.scan.a1Live);
         EXPECT_FALSE(s.plan.heapSizeStorePresent);
         // The plan works the size out from the memory word, the stack size and the heap base, so
         // it does not depend on a1 being live.
         EXPECT_EQ(s.plan.a1, 0x1C7FF0u);
     }},
    {"an empty .bss", with(pattern(), 3, {addiu(t1, t1, 0)}, 1), "jal (libcInit)", kPatternWords, 1, "",
     "Crt0Boot: refusing: .bss [0x80020000, 0x80020000) is not a word-aligned span"},
    {"a .bss end that is not word-aligned", with(pattern(), 3, {addiu(t1, t1, 0x1002)}, 1), "jal (libcInit)",
     kPatternWords, 1, "", "Crt0Boot: refusing: .bss [0x80020000, 0x80021002) is not a word-aligned span"},
    // Any word-aligned span is cleared as the start-up code would clear it, wherever it lies.
    {"a .bss past main RAM", with(pattern(), 0, {lui(t0, 0x801F), addiu(t0, t0, 0), lui(t1, 0x8020), addiu(t1, t1, 0x100)}, 4),
     "jal (libcInit)", kPatternWords, 1, "", "",
     [](const Scanned& s) {
         // Main RAM ends at 0x80200000, so the last 0x100 bytes of this span lie beyond it and the
         // plan is still accepted.
         EXPECT_EQ(s.plan.bssBegin, 0x801F0000u);
         EXPECT_EQ(s.plan.bssEnd, 0x80200100u);
     }},
    {"a .bss in the scratchpad", with(pattern(), 0, {lui(t0, 0x1F80), addiu(t0, t0, 0), lui(t1, 0x1F80), addiu(t1, t1, 0x100)}, 4),
     "jal (libcInit)", kPatternWords, 1, "", "",
     [](const Scanned& s) {
         // The begin comes from the address of the first zero store and the end from the constant
         // in the sltu, here 0x1F800000 and 0x1F800000 + 0x100.
         EXPECT_EQ(s.plan.bssBegin, 0x1F800000u);
         EXPECT_EQ(s.plan.bssEnd, 0x1F800100u);
     }},
    {"a .bss across two segments", with(pattern(), 2, {lui(t1, 0xA002)}, 1), "jal (libcInit)", kPatternWords, 1, "",
     "", [](const Scanned& s) { EXPECT_EQ(s.plan.bssEnd, 0xA0021000u); }},
    // r0 reads as 0 whatever writes it: the clear loop's zero store still sets the .bss begin.
    {"a write to r0 leaves it zero", with(pattern(), 4, {lui(zero, 0x1234), ori(zero, zero, 5)}), "jal (libcInit)",
     kPatternWords + 2, 1, "", "", [](const Scanned& s) { EXPECT_EQ(s.plan.bssBegin, 0x80020000u); }},
};

// Test names may hold only letters, digits and underscores and must be unique within the suite, so
// the free text of `what` passes through caseName. Two rows whose texts reduce to one name would
// clash.
INSTANTIATE_TEST_SUITE_P(Table, Crt0Sequences, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return caseName(info.param.what); });

// The accepted sizes run from 1 to 0x7FFFFF. The fixed part is 0x38010, so a memory word of
// 0x38011 gives a heap of 1 byte and is accepted, while 0x838010 gives 0x800000 and is refused.
TEST(Crt0Plan, HeapSizeBounds) {
    // heap size = memory word - 16 - 0x8000 - 0x30000
    const std::uint32_t fixed = 16 + 0x8000 + 0x30000;
    struct Case {
        std::uint32_t memoryWord;
        bool ok;
        const char* refusal;
    };
    // The subtraction is unsigned, so a memory word below the fixed part wraps instead of going
    // negative: 0x38008 - 0x38010 = 0xFFFFFFF8. The upper bound is what catches it.
    const Case cases[] = {
        {0x7FFFFF + fixed, true, ""},
        {1 + fixed, true, ""},
        {0x800000 + fixed, false,
         "Crt0Boot: refusing: heap size 0x800000 from mem[0x80018000]=0x00838010 bias -16 - mem[0x80018004]=0x00008000 "
         "- 0x00030000"},
        {fixed, false, "refusing: heap size 0x0 from"},
        {fixed - 8, false, "refusing: heap size 0xFFFFFFF8 from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memoryWord);
        LogCapture log;
        const Scanned s = scanAndPlan(pattern(), c.memoryWord);
        EXPECT_EQ(s.plan.ok, c.ok);
        if (!c.ok) {
            EXPECT_TRUE(log.contains(c.refusal)) << (log.lines.empty() ? "" : log.lines[0]);
        }
    }
}

TEST(Crt0Apply, WritesThenRegistersThenTheCall) {
    // Writes, register loads and the call go into a single list, so the expectation fixes their
    // order relative to each other and not just within each kind.
    struct Recorder final : psx::game::Crt0Writer {
        std::vector<std::string> events;
        void writeWord(std::uint32_t a, std::uint32_t v) override { events.push_back(tallow::format("w {:08X}={:X}", a, v)); }
        void setRegister(std::uint32_t i, std::uint32_t v) override { events.push_back(tallow::format("r{}={:X}", i, v)); }
        void callInitialiser(std::uint32_t e) override { events.push_back(tallow::format("call {:08X}", e)); }
    } recorder;
    Crt0Plan plan;
    plan.ok = true;
    plan.bssBegin = 0x80020000;
    // The end is exclusive: 0x8002000C - 0x80020000 is 12 bytes, so three words are cleared and
    // the word at the end address is left alone.
    plan.bssEnd = 0x8002000C;
    plan.stackTop = 0x801FFFF0;
    plan.gp = 0x80028000;
    plan.a0 = 0x80030004;
    plan.a1 = 0x1000;
    plan.libcInit = kInit;
    plan.heapSizeStorePresent = true;
    plan.heapSizeStore = 0x80018008;
    plan.heapBaseStorePresent = true;
    plan.heapBaseStore = 0x8001800C;
    plan.heapBase = 0x30000;
    psx::game::applyCrt0(plan, recorder);
    // The clear precedes the heap stores, so a store that lay inside .bss would survive it. The
    // registers precede the call because the initialiser takes its arguments from r4 and r5. The
    // size store receives the value of a1, the base store receives 0x30000 with the KSEG0 bit set,
    // and r29 and r30 share the one stack top.
    const std::vector<std::string> expected = {
        "w 80020000=0", "w 80020004=0", "w 80020008=0", "w 80018008=1000", "w 8001800C=80030000",
        "r28=80028000", "r29=801FFFF0", "r30=801FFFF0", "r4=80030004", "r5=1000", "call 80012000",
    };
    EXPECT_EQ(recorder.events, expected);
}

// A PS-X EXE whose text, loaded at kEntry, begins with `words`; with `data`, the memory-size and stack-size
// words the pattern reads lie in the text.
std::vector<std::uint8_t> executableImage(const std::vector<std::uint32_t>& words, std::uint32_t textSize, bool data) {
    // A header of 0x800 bytes is followed by the text, so guest address A lies at file offset
    // 0x800 + (A - kEntry). What is not written stays zero.
    std::vector<std::uint8_t> bytes(0x800 + textSize, 0);
    const auto put = [&](std::size_t at, std::uint32_t value) {
        // Words that would run past the end of the image are dropped, so a short text cannot cause
        // a write outside the buffer.
        if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &value, 4);
    };
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    // Entry and load address are the same, which makes the first text word the first instruction
    // executed.
    put(0x10, kEntry);
    put(0x18, kEntry);
    put(0x1C, textSize);
    put(0x30, 0x801FFF00);
    for (std::size_t i = 0; i < words.size(); ++i)
        put(0x800 + 4 * i, words[i]);
    // The two words lie 0x8000 and 0x8004 bytes into the text, so `data` takes effect only with a
    // larger text; the cases use 0x8800.
    if (data) {
        put(0x800 + (kMemoryWord - kEntry), 0x200000);
        put(0x800 + (kStackSizeWord - kEntry), 0x8000);
    }
    return bytes;
}

// The judgement selection asks of an executable is the start's own: over the executable's bytes it agrees
// with the scan and the plan over the machine the executable was loaded into.
TEST(Crt0Image, TheImageIsJudgedAsTheLoadedMachineWouldBe) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::string refusal; // empty: startable
    };
    std::vector<std::uint32_t> noise;
    // The mask clears the top byte, so the opcode field of each word is 0 and none can be a lui or
    // a jal: no address can be built and no call found. The sequence is computed, hence the same
    // on each run.
    for (std::uint32_t i = 0; i < 64; ++i)
        noise.push_back((i * 0x9E3779B9u) & 0x00FF00FFu);
    const std::string refused = "its start-up code is not one this program can start";
    // A recognised sequence is not enough, as the second and third cases show: with both data
    // words read as 0 the heap size wraps to 0 - 16 - 0x30000 = 0xFFFCFFF0, which is out of range.
    const Case cases[] = {
        {"the pattern with its data", executableImage(pattern(), 0x8800, true), ""},
        {"the memory-size word not in the text", executableImage(pattern(), 0x800, false), refused},
        {"the data words left zero", executableImage(pattern(), 0x8800, false), refused},
        {"a call before the .bss loop", executableImage(with(pattern(), 0, {jal(kInit), nop()}), 0x8800, true),
         refused},
        {"noise at the entry", executableImage(noise, 0x8800, true), refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(psx::game::crt0ImageRefusal(c.image), c.refusal);
        // Counted before the planning below, which uses the same log and reports a refusal as an
        // error.
        EXPECT_EQ(log.count(":error]"), 0u) << "a judgement, not an error";
        GuestMachine machine;
        const psx::cpu::PsxExeLoadResult loaded = psx::cpu::loadTopLevelPsxExe(machine.core(), c.image, "boot");
        ASSERT_TRUE(loaded.error.empty()) << loaded.error;
        Core& core = machine.core();
        const Crt0Scan scan = psx::game::scanCrt0([&](std::uint32_t a) { return core.mem_r32(a); }, kEntry);
        // The data words are read at the addresses this scan found, so the comparison covers the
        // whole path from loaded memory to plan.
        const Crt0Plan plan =
            psx::game::planCrt0(scan, core.mem_r32(scan.stackTopBase), core.mem_r32(scan.stackTopBase2), "Crt0Boot");
        EXPECT_EQ(plan.ok, c.refusal.empty());
    }
    // Damaging the first byte of the signature is enough to get the other refusal, the one about
    // the file format; rfind with position 0 tests that the text begins with it.
    std::vector<std::uint8_t> notAnExecutable = executableImage(pattern(), 0x8800, true);
    notAnExecutable[0] = 'X';
    EXPECT_EQ(psx::game::crt0ImageRefusal(notAnExecutable).rfind("it is not a PS-X EXE: ", 0), 0u);
}

// The lines a child process left on standard error at error level, each from its "[channel:error]" on.
std::vector<std::string> errorLines(const std::string& stderrText) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < stderrText.size()) {
        std::size_t end = stderrText.find('\n', from);
        // A last line without a newline still counts; from then becomes size + 1 and ends the
        // loop.
        if (end == std::string::npos) end = stderrText.size();
        const std::string line = stderrText.substr(from, end - from);
        const std::size_t mark = line.find(":error] ");
        // Searching backwards from the mark finds the nearest bracket, so whatever the logger puts
        // before the channel is dropped: "x [crt0:error] y" gives "[crt0:error] y".
        if (mark != std::string::npos) lines.push_back(line.substr(line.rfind('[', mark)));
        from = end + 1;
    }
    return lines;
}

MATCHER_P(HasErrorLines, expected, "") {
    const std::vector<std::string> lines = errorLines(arg);
    *result_listener << "whose error lines are " << ::testing::PrintToString(lines);
    // The whole list must match, so an additional error line, a missing one or another order fails
    // the test.
    return lines == expected;
}

// A refused plan: its refusal, then the abort line, both errors on "crt0", and the process ends with status 1.
TEST(Crt0Boot, ARefusedPlanEndsTheProcessWithStatusOne) {
    // In this style the child starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, so the machine and the word in its RAM are set up again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuestMachine machine;
    // A start-up code that calls before anything else.
    const std::uint32_t word = jal(kInit);
    std::memcpy(machine.core().ram + mainRamOffset(kEntry), &word, 4);
    const std::vector<std::string> expected = {
        "[crt0:error] Crt0Boot: refusing: the scan stopped on jal (libcInit) after 1 instruction(s) (0 zero) without "
        "resolving bssZeroLo, bssZeroHi, stackTopBase, stackBias, stackTopBase2, heapBase, gp",
        "[crt0:error] boot aborted at crt0 0x80010000; no guest state was modified",
    };
    // Returning from run would fail the test as well: the child has to exit by itself with status
    // 1.
    EXPECT_EXIT(psx::game::Crt0Boot(kEntry).run(machine.core()), ::testing::ExitedWithCode(1),
                HasErrorLines(expected));
}

} // namespace
} // namespace zentrix::test
