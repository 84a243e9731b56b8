// The C-library leaves of table A on a RAM fixture, the random seed word, the jump buffers, the formatted
// print with its conversions (and the ones it prints as they stand), and the text line.
#include "guest_fixture.h"
#include "case_name.h"

#include "psx/game/game.h"
#include "psx/hle/bios_libc_leaf.h"
#include "psx/hle/hle.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace std::string_literals;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr std::uint32_t B = 0x80100000; // scratch area of the cases
// With this sp, the fourth print argument is read from 0x801FF010.
constexpr std::uint32_t kStack = 0x801FF000;

// Runs the leaves without executing any guest instruction: a case lays bytes into RAM, sets the
// argument registers and calls through the dispatch. gtest builds a new fixture for each test, so
// RAM and registers carry over between the rows of one table but not between tests.
class BiosLibcTest : public ::testing::Test {
protected:
    Core& core() { return machine.core(); }

    // Copies straight into the host's RAM array, not through a guest store. It adds no terminator,
    // which is why the texts spell out their \0, and an empty string leaves the bytes of an
    // earlier row in place.
    void put(std::uint32_t address, const std::string& bytes) {
        std::memcpy(core().ram + mainRamOffset(address), bytes.data(), bytes.size());
    }
    // Takes a size rather than stopping at a NUL, so zero padding and the bytes behind a
    // terminator can be compared.
    std::string get(std::uint32_t address, std::size_t size) {
        return std::string(reinterpret_cast<const char*>(core().ram + mainRamOffset(address)), size);
    }
    void putWord(std::uint32_t address, std::uint32_t value) {
        std::memcpy(core().ram + mainRamOffset(address), &value, 4);
    }

    // A0 call `number` through the dispatch; answers v0.
    std::uint32_t callA(std::uint32_t number, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0) {
        // Only a0 to a2 are set; a3, sp and the saved registers keep what the test put there,
        // which the setjmp case relies on.
        core().regs.r[kA0] = a0;
        core().regs.r[kA1] = a1;
        core().regs.r[kA2] = a2;
        EXPECT_TRUE(machine.game().hle.dispatchBios('A', number));
        return core().regs.r[kV0];
    }

    GuestMachine machine;
};

TEST_F(BiosLibcTest, LeafTableSlots) {
    // Setjmp, longjmp and the print (0x13, 0x14, 0x3F) are absent: the dispatch handles them
    // outside the leaf table.
    const std::vector<std::uint32_t> withRoutine = {0x10, 0x11, 0x15, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                                    0x25, 0x27, 0x28, 0x2A, 0x2B, 0x2C, 0x2F, 0x30};
    for (std::uint32_t n = 0; n < 0x100; ++n) {
        const bool expected = std::find(withRoutine.begin(), withRoutine.end(), n) != withRoutine.end();
        EXPECT_EQ(psx::hle::libcLeaf(n) != nullptr, expected) << std::hex << n;
    }
    // atoi and atol share one routine, so a change to either changes both.
    EXPECT_EQ(psx::hle::libcLeaf(0x10), psx::hle::libcLeaf(0x11));
}

// Routines that only read: the answer in v0.
TEST_F(BiosLibcTest, ReadingLeaves) {
    struct Case {
        const char* what;
        std::uint32_t number;
        std::string a; // at B
        std::string b; // at B + 0x100
        std::uint32_t a0, a1, a2;
        std::uint32_t v0;
    };
    // The second text lies 0x100 bytes behind the first, far enough that the short texts never
    // overlap.
    const std::uint32_t b = B + 0x100;
    // The comparisons answer the difference of the first unequal bytes, not just a sign: "ab"
    // against "abc" gives 0 - 'c'. Bytes count as unsigned, so 0xFF against 'a' is 0xFF - 0x61 =
    // 0x9E, a positive number. atoi keeps 32 bits, so 4294967297 (2^32 + 1) becomes 1, and after
    // one sign a second one already ends the number. toupper tests the whole word: 0x161 ends in
    // the byte of 'a' but comes back unchanged.
    const Case cases[] = {
        {"atoi with blanks, sign and a letter", 0x10, "  -42x\0"s, "", B, 0, 0, static_cast<std::uint32_t>(-42)},
        {"atol plus", 0x11, "+17\0"s, "", B, 0, 0, 17},
        {"atoi control blanks", 0x10, "\t\n\v\f\r 9\0"s, "", B, 0, 0, 9},
        {"atoi wraps", 0x10, "4294967297\0"s, "", B, 0, 0, 1},
        {"atoi one sign only", 0x10, "--5\0"s, "", B, 0, 0, 0},
        {"atoi empty", 0x10, "\0"s, "", B, 0, 0, 0},
        {"strlen", 0x1B, "kestrava\0"s, "", B, 0, 0, 8},
        {"strlen empty", 0x1B, "\0"s, "", B, 0, 0, 0},
        {"strcmp empty against A", 0x17, "\0"s, "A\0"s, B, b, 0, static_cast<std::uint32_t>(-0x41)},
        {"strcmp equal", 0x17, "abc\0"s, "abc\0"s, B, b, 0, 0},
        {"strcmp greater", 0x17, "abd\0"s, "abc\0"s, B, b, 0, 1},
        {"strcmp unsigned bytes", 0x17, "\xFF\0"s, "a\0"s, B, b, 0, 0xFF - 0x61},
        {"strcmp stops at the first text's end", 0x17, "ab\0"s, "abc\0"s, B, b, 0, static_cast<std::uint32_t>(-'c')},
        {"strncmp equal prefix", 0x18, "abcX\0"s, "abcY\0"s, B, b, 3, 0},
        {"strncmp differs", 0x18, "abcX\0"s, "abcY\0"s, B, b, 4, static_cast<std::uint32_t>(-1)},
        {"strncmp count 0", 0x18, "x\0"s, "y\0"s, B, b, 0, 0},
        {"toupper a", 0x25, "", "", 0x61, 0, 0, 0x41},
        {"toupper z", 0x25, "", "", 0x7A, 0, 0, 0x5A},
        {"toupper backquote", 0x25, "", "", 0x60, 0, 0, 0x60},
        {"toupper brace", 0x25, "", "", 0x7B, 0, 0, 0x7B},
        {"toupper whole word", 0x25, "", "", 0x161, 0, 0, 0x161},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(B, c.a);
        put(b, c.b);
        EXPECT_EQ(callA(c.number, c.a0, c.a1, c.a2), c.v0);
    }
}

// Routines that write: the 16 bytes at B afterwards, and v0.
TEST_F(BiosLibcTest, WritingLeaves) {
    struct Case {
        const char* what;
        std::uint32_t number;
        std::string before;
        std::uint32_t a0, a1, a2;
        std::string after;
        std::uint32_t v0;
    };
    // Each routine answers its a0, which for bcopy is the source, as it takes the source first.
    // The overlaps tell the copy orders apart: ascending from B to B + 2, memcpy reads back the
    // 'A' and 'B' it has just written and yields ABABAB, while memmove starts at the end and
    // yields ABABCD. memmove compares the addresses as given, so 0xA0100000 counts as above
    // 0x80100002 and the copy ascends, although both name the same RAM.
    const Case cases[] = {
        {"strcpy", 0x19, "........abc\0...."s, B, B + 8, 0, "abc\0....abc\0...."s, B},
        {"strncpy pads with zeros", 0x1A, "........ab\0....."s, B, B + 8, 5, "ab\0\0\0...ab\0....."s, B},
        {"strncpy cuts without a NUL", 0x1A, "........abcdef\0."s, B, B + 8, 3, "abc.....abcdef\0."s, B},
        {"strcat", 0x15, "foo\0....bar\0...."s, B, B + 8, 0, "foobar\0.bar\0...."s, B},
        {"bcopy moves up", 0x27, "ABCDEF.........."s, B, B + 2, 4, "ABABCD.........."s, B},
        {"memcpy ascends over an overlap", 0x2A, "ABCDEF.........."s, B + 2, B, 4, "ABABAB.........."s, B + 2},
        {"memmove up", 0x2C, "ABCDEF.........."s, B + 2, B, 4, "ABABCD.........."s, B + 2},
        {"memmove down", 0x2C, "ABCDEF.........."s, B, B + 2, 4, "CDEFEF.........."s, B},
        // The order follows the guest addresses, also where two segments name the same RAM.
        {"memmove up from another segment", 0x2C, "ABCDEF.........."s, B + 0x20000002, B, 4, "ABABCD.........."s,
         B + 0x20000002},
        {"memmove that ascends onto its source's alias", 0x2C, "ABCDEF.........."s, B + 2, B + 0x20000000, 4,
         "ABABAB.........."s, B + 2},
        {"memset takes the low byte", 0x2B, "ABCDEF.........."s, B, 0x17A, 3, "zzzDEF.........."s, B},
        {"memset count 0", 0x2B, "ABCDEF.........."s, B, 'z', 0, "ABCDEF.........."s, B},
        {"bzero", 0x28, "ABCDEF.........."s, B + 1, 2, 0, "A\0\0DEF.........."s, B + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(B, c.before);
        EXPECT_EQ(callA(c.number, c.a0, c.a1, c.a2), c.v0);
        // All sixteen bytes are compared, so a write past the end of the destination or into the
        // source fails as well.
        EXPECT_EQ(get(B, c.after.size()), c.after);
    }
}

TEST_F(BiosLibcTest, WritesInvalidateTranslatedCodeAsMappedStores) {
    // Drops whatever was recorded while the machine was set up, so only the memset below is
    // judged.
    machine.invalidations().calls.clear();
    put(B, "ABCD"s);
    callA(0x2B, B, 0, 2);
    // Without this check a leaf that reported nothing would pass, since the loop below would have
    // no entry to look at.
    ASSERT_FALSE(machine.invalidations().calls.empty());
    for (const auto& call : machine.invalidations().calls)
        EXPECT_EQ(call.source, psx::cpu::ExecutableWriteSource::mapped_store);
}

// A text without a terminator anywhere in RAM: the scan stops after one RAM size, where it would otherwise
// run through RAM's mirrors into the unmapped addresses past them and end the process.
TEST_F(BiosLibcTest, ScansStopAfterTwoMegabytesWithoutANul) {
    // The scan starts 0x100000 bytes into RAM, so it crosses into the first mirror before it
    // reaches the limit; the limit counts bytes read, not the distance to the end of RAM.
    std::memset(core().ram, '1', kRamSize);
    EXPECT_EQ(callA(0x1B, B), psx::hle::kGuestTextLimit);
    // Both texts consist of the same character, so the comparison finds no difference before the
    // limit and reports them as equal.
    EXPECT_EQ(callA(0x17, B, B + 0x1000), 0u);
    callA(0x10, B); // returns, whatever it accumulated
    // Blanks exercise atoi's other loop: skipping them must stop at the limit as well, and with no
    // digit seen the answer is 0.
    std::memset(core().ram, ' ', kRamSize);
    EXPECT_EQ(callA(0x10, B), 0u);
}

// The expected words follow seed * 0x41C64E6D + 0x3039, kept to 32 bits, and the answer is bits 16
// to 30 of the new seed. Seed 1 gives 0x41C67EA6 and the answer 0x41C6; the next seed is
// 0x967EB0E7, whose upper half 0x967E loses its top bit and becomes 0x167E. The seed is read from
// guest RAM after each step, because it must live there and not in host state.
TEST_F(BiosLibcTest, RandAndSrandKeepTheirSeedInGuestRam) {
    EXPECT_EQ(callA(0x30, 1), 0u);
    EXPECT_EQ(machine.ramWord(psx::hle::kRandSeedAddress), 1u);
    EXPECT_EQ(callA(0x2F), 0x41C6u);
    EXPECT_EQ(machine.ramWord(psx::hle::kRandSeedAddress), 0x41C67EA6u);
    EXPECT_EQ(callA(0x2F), 0x167Eu);
    EXPECT_EQ(machine.ramWord(psx::hle::kRandSeedAddress), 0x967EB0E7u);
}

TEST_F(BiosLibcTest, SetjmpSavesTheCalleeSavedRegisters) {
    using namespace psx::cpu;
    // This is the layout of the jump buffer: twelve words, with ra first and gp last. Each
    // register gets its own value, so two swapped slots cannot go unnoticed.
    const std::uint32_t order[12] = {kRa, kSp, kFp, kS0, kS1, kS2, kS3, kS4, kS5, kS6, kS7, kGp};
    for (std::uint32_t i = 0; i < 12; ++i)
        core().regs.r[order[i]] = 0x1000 + i;
    EXPECT_EQ(callA(0x13, B), 0u);
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(machine.ramWord(B + 4 * i), 0x1000 + i) << i;
}

TEST_F(BiosLibcTest, LongjmpEndsTheProcess) {
    // In this style gtest runs the test binary again for the dying child instead of continuing
    // from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core().regs.r[kA0] = B;
    core().regs.r[kA1] = 5;
    // The text is a regular expression matched against the child's error output, hence the escaped
    // parentheses. The dispatch must not return here: the message names both arguments and the
    // process ends.
    EXPECT_DEATH(machine.game().hle.dispatchBios('A', 0x14),
                 "A0:0x14 longjmp\\(buf=0x80100000, val=5\\) — zentrix has no guest unwind mechanism");
}

// --- Formatted print ---------------------------------------------------------------------------------------

struct PrintCase {
    // Also the source of the test's name, so it has to differ from row to row.
    const char* what;
    // Written without a terminator; the test body appends it.
    std::string format;
    std::vector<std::uint32_t> arguments; // a1, a2, a3, then sp + 16, sp + 20, ...
    std::string expected;
};

class GuestPrintTest : public BiosLibcTest, public ::testing::WithParamInterface<PrintCase> {};

// The format at B has 0x1000 bytes before it would run into this text. The longest one in the
// table, 1100 letters and a NUL, fits; a longer row must stay below that.
constexpr std::uint32_t kText = B + 0x1000; // "kestrava"
constexpr std::uint32_t kLongText = B + 0x1100; // 300 letters

TEST_P(GuestPrintTest, Formats) {
    const PrintCase& c = GetParam();
    put(B, c.format + '\0');
    put(kText, "kestrava\0"s);
    put(kLongText, std::string(300, 'y') + '\0');
    core().regs.r[kA0] = B;
    core().regs.r[kSp] = kStack;
    for (std::size_t k = 0; k < c.arguments.size(); ++k) {
        // The first three arguments travel in a1 to a3. The others go to the stack at sp + 4k + 4,
        // so k = 3 lands on sp + 16, above the sixteen bytes the calling convention reserves for
        // the register arguments.
        if (k < 3)
            core().regs.r[kA1 + k] = c.arguments[k];
        else
            putWord(kStack + 4 * static_cast<std::uint32_t>(k) + 4, c.arguments[k]);
    }
    // Calls the formatter directly, so the whole text can be compared without the log channel and
    // its prefix.
    EXPECT_EQ(psx::hle::formatGuestPrint(core()), c.expected);
}

// Rows to trace: %05.3d of 5 gives 005 and then two blanks, because a precision switches the zero
// flag off. %hd of 0x18000 keeps 0x8000, which is -32768. %ld zero-extends the word, so 0xFFFFFFFF
// prints as 4294967295 and not as -1. %3000.2000d is 1000 blanks and 2000 zeros and digits, of
// which the 1023-character line shows 23 zeros. %.2147483647d of -1 needs a sign on top of 2^31 -
// 1 digits, one character more than an int can report.
const PrintCase kPrintCases[] = {
    {"text and conversions", "%s=%d!", {kText, 5}, "kestrava=5!"},
    // s and c are plain "%s" and "%c": flags, width and precision are not looked at.
    {"s ignores its width", "[%10s][%5s]", {kText, kText}, "[kestrava][kestrava]"},
    {"s ignores flags and precision", "[%-10s|%.4s|%-6.2s|%3-s]", {kText, kText, kText, kText},
     "[kestrava|kestrava|kestrava|kestrava]"},
    {"s reads at most 255", "%s", {kLongText}, std::string(255, 'y')},
    {"c takes the low byte, width ignored", "%3c|%-2c", {0x141, 0x42}, "A|B"},
    {"width on d pads", "[%5d]", {42}, "[   42]"},
    {"left and plus", "[%-4d][%+d]", {7, 5}, "[7   ][+5]"},
    {"precision", "%.3d", {7}, "007"},
    {"zero flag and precision", "[%05.3d][%-05d]", {5, 6}, "[  005][6    ]"},
    {"d is 32-bit signed", "%d", {0xFFFFFFFF}, "-1"},
    {"i", "%i", {0x80000000}, "-2147483648"},
    {"l widens the unsigned word", "%ld", {0xFFFFFFFF}, "4294967295"},
    {"every 64-bit length widens it", "%lld %Ld %qd %jd %zd %td|%lx", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
     0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
     "4294967295 4294967295 4294967295 4294967295 4294967295 4294967295|ffffffff"},
    {"h", "%hd", {0x18000}, "-32768"},
    {"hh", "%hhu", {0x1FF}, "255"},
    {"u", "%u", {0xFFFFFFFF}, "4294967295"},
    {"o", "%o", {8}, "10"},
    {"x and X", "%x %08X %#x", {0xBEEF, 0xBEEF, 255}, "beef 0000BEEF 0xff"},
    {"p", "%p", {0x80010000}, "0x80010000"},
    {"percent takes no argument", "%d%%%d|%5%", {1, 2}, "1%2|%"},
    {"fourth argument from sp + 16", "%d %d %d %d %d", {1, 2, 3, 4, 5}, "1 2 3 4 5"},
    {"a lone percent at the end is dropped", "100%", {}, "100"},
    {"an unfinished specification ends the line", "ab%-5", {}, "ab"},
    {"30 bytes without a conversion end the line", "ab%" + std::string(30, '0') + "d", {1}, "ab"},
    // What the host formatter would print for these is not the guest's to decide; each still takes its
    // argument, but for an 'n', which ends no specification here: it runs on to the next conversion character
    // and is printed whole, taking no argument where that character is a '%'.
    {"floating conversions are printed as they stand and take their argument", "%f %.2g %e %E %G %Lf|%d",
     {1, 2, 3, 4, 5, 6, 9}, "%f %.2g %e %E %G %Lf|9"},
    {"a flag after the width is printed as it stands", "[%2-d|%d]", {7, 8}, "[%2-d|8]"},
    {"n is printed as it stands", "%n|%d", {1}, "%n|%d"},
    {"star is printed as it stands", "%*d|%d", {5, 6}, "%*d|6"},
    {"dollar is printed as it stands", "%1$d|%d", {5, 6}, "%1$d|6"},
    // The host formatter refuses a field longer than 2^31 - 1 characters; the line ends there.
    {"a width past what the host formatter takes ends the line", "ab%99999999999d|%d", {1, 2}, "ab"},
    {"a field one longer than the host formatter reports ends the line", "ab%.2147483647d|%d",
     {0xFFFFFFFF, 2}, "ab"},
    // A field wider than the line shows its start, as the host formatter prints it.
    {"the widest field the host formatter takes", "%2147483647d|%d", {1, 2}, std::string(1023, ' ')},
    {"the widest field left-justified", "%-2147483647d", {1}, "1" + std::string(1022, ' ')},
    {"the longest precision the host formatter takes", "%.2147483647d", {1}, std::string(1023, '0')},
    {"a precision wider than the line shows only zeros", "%.1500d", {42}, std::string(1023, '0')},
    {"padding ahead of a wide precision stays", "%3000.2000d", {42},
     std::string(1000, ' ') + std::string(23, '0')},
    {"zero padding wider than the line keeps its sign first", "%01500d", {0xFFFFFFD6},
     "-" + std::string(1022, '0')},
    {"the line is cut at 1023 characters", std::string(1100, 'x'), {}, std::string(1023, 'x')},
    {"a conversion past the end is cut", std::string(1020, 'x') + "%d", {123456}, std::string(1020, 'x') + "123"},
};

// gtest accepts only unique names made of letters, digits and underscores, so the free text of a
// row goes through caseName first.
INSTANTIATE_TEST_SUITE_P(Cases, GuestPrintTest, ::testing::ValuesIn(kPrintCases),
                         [](const ::testing::TestParamInfo<PrintCase>& info) { return caseName(info.param.what); });

// Fields wider than the line, around the sizes at which a field is formatted shorter: what shows is the host
// formatter's own text for the conversion as the guest wrote it.
TEST_F(BiosLibcTest, WideFieldsShowWhatTheHostFormatterPrints) {
    // The lists combine to 1092 specifications, each tried with three values and two leads. Widths
    // and precisions lie on both sides of the 1023-character line, and each may be the larger of
    // the two.
    std::vector<std::string> specs;
    for (const char conversion : {'d', 'u', 'x', 'o'})
        for (const std::string flags : {"", "-", "0", "+", " ", "+0", "#"}) {
            // C leaves '#' undefined for d and u, so the host's output could not serve as a
            // reference there.
            if (flags == "#" && conversion != 'x' && conversion != 'o') continue;
            for (const std::string width : {"", "7", "1100", "5000", "8193", "9000", "13000"})
                for (const std::string precision : {"", ".2", ".1100", ".4097", ".6000", ".11000"})
                    specs.push_back("%" + flags + width + precision + conversion);
        }
    // Larger than the widest field, 13000, so the reference itself is never cut.
    std::vector<char> host(40000);
    core().regs.r[kSp] = kStack;
    for (const std::string& spec : specs)
        for (const std::uint32_t value : {0u, 42u, 0xFFFFFFD6u})
            for (const std::string lead : {"", "0123456789"}) {
                const char* format = spec.c_str();
                // The host call needs the argument type that matches the conversion: int for d,
                // unsigned for the rest. 0xFFFFFFD6 is -42 in the first case and 4294967254 with
                // %u.
                const int n = spec.back() == 'd'
                                  ? std::snprintf(host.data(), host.size(), format, static_cast<int>(value))
                                  : std::snprintf(host.data(), host.size(), format, value);
                // No precision in the lists is 0, so even the value 0 prints something; a result
                // of 0 or less means the host call itself failed and there is nothing to compare
                // with.
                ASSERT_GT(n, 0) << spec;
                put(B, lead + spec + '\0');
                core().regs.r[kA0] = B;
                core().regs.r[kA1] = value;
                // The ten-character lead moves the cut: only 1013 characters of the field remain
                // visible, so the formatter has to account for what already stands in the line.
                ASSERT_EQ(psx::hle::formatGuestPrint(core()), (lead + host.data()).substr(0, 1023))
                    << lead << spec << " of " << value;
            }
}

TEST_F(BiosLibcTest, PrintAndTextLineReachTheGuestChannel) {
    put(B, "hello %d\n\0"s);
    put(B + 0x100, "a line\n\n\0"s);
    LogCapture log;
    core().regs.r[kA1] = 3;
    callA(0x3F, B, 3);
    EXPECT_TRUE(log.lines.empty()) << "built only while the channel is on";
    tallow::enable_channel("guest", true);
    EXPECT_EQ(callA(0x3F, B, 3), 0u);
    core().regs.r[kA0] = B + 0x100;
    // A value other than 0, so that the 0 below proves the call wrote v0.
    core().regs.r[kV0] = 9;
    EXPECT_TRUE(machine.game().hle.dispatchBios('B', 0x3F));
    EXPECT_EQ(core().regs.r[kV0], 0u);
    // Longer than the text line takes: 511 characters are shown and the rest is dropped.
    put(B + 0x200, std::string(600, 'q') + '\0');
    core().regs.r[kA0] = B + 0x200;
    machine.game().hle.dispatchBios('B', 0x3F);
    tallow::enable_channel("guest", false);
    // One line for each call made while the channel was on; the first print, made before that,
    // must not turn up late.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[0].find("[guest] hello 3"), std::string::npos);
    // The newline at the end of the format is gone, so the digit is the last character.
    EXPECT_EQ(log.lines[0].back(), '3');
    EXPECT_NE(log.lines[1].find("[guest] a line\n"), std::string::npos) << "only one newline is dropped";
    EXPECT_NE(log.lines[2].find("[guest] " + std::string(511, 'q')), std::string::npos);
    // Together with the check above this pins the length: a run of 511 is present and a run of 512
    // is not.
    EXPECT_EQ(log.lines[2].find(std::string(512, 'q')), std::string::npos);
}

} // namespace
} // namespace zentrix::test
