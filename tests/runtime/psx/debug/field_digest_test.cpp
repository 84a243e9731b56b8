// The field digest: the digest over whole 64-bit words, equal RAM giving equal digests and one changed byte
// another, and the clock's call at the end of every advance of the display fields, which counts advances
// whether or not the channel is on.
#include "psx/debug/field_digest.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/frame/timing.h"
#include "psx/game/game.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using psx::diag::FieldDigest;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// The channel on for one scope.
struct DigestChannelOn {
    DigestChannelOn() { tallow::enable_channel("fielddigest", true); }
    ~DigestChannelOn() { tallow::enable_channel("fielddigest", false); }
};

// What follows "ram=" in the only digest line of the log.
std::string ramOf(const LogCapture& log) {
    EXPECT_EQ(log.count("[fielddigest] field="), 1u);
    for (const std::string& line : log.lines)
        if (const std::size_t at = line.find(" ram="); at != std::string::npos) return line.substr(at + 5, 16);
    return {};
}

TEST(FieldDigest, HashesWholeLittleEndianWordsFromItsOwnStart) {
    constexpr std::uint64_t kStart = 0x14650FB0739D0383ull, kPrime = 0x100000001B3ull;
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0xEE};
    const std::uint64_t one = (kStart ^ 0x0807060504030201ull) * kPrime;
    const std::uint64_t two = (one ^ 0x123456789ABCDEF0ull) * kPrime;
    struct Case {
        const char* name;
        std::size_t length;
        std::uint64_t expected;
    } cases[] = {{"no bytes", 0, kStart}, {"a tail only", 7, kStart}, {"one word", 8, one},
                 {"one word and a tail", 9, one}, {"two words", 16, two}, {"two words and a tail", 17, two}};
    for (const Case& c : cases)
        EXPECT_EQ(FieldDigest::hashWords(std::span(bytes).first(c.length)), c.expected) << c.name;

    // Longer buffers go four words a turn and then a tail of up to three: every split of whole turns and
    // tail agrees with one word at a time.
    std::vector<std::uint8_t> longer(8 * 11 + 5);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t length = 0; length <= longer.size(); ++length) {
        std::uint64_t expected = kStart;
        for (std::size_t word = 0; (word + 1) * 8 <= length; ++word) {
            std::uint64_t w = 0;
            for (std::size_t b = 0; b < 8; ++b) w |= std::uint64_t{longer[word * 8 + b]} << (8 * b);
            expected = (expected ^ w) * kPrime;
        }
        EXPECT_EQ(FieldDigest::hashWords(std::span(longer).first(length)), expected) << length << " bytes";
    }
}

TEST(FieldDigest, EqualRamGivesEqualDigestsAndOneChangedByteAnother) {
    const DigestChannelOn on;
    GuestMachine a, b;
    for (std::uint32_t i = 0; i < kRamSize; i += 4096) a.core().ram[i] = static_cast<std::uint8_t>(i >> 12);
    std::memcpy(b.core().ram, a.core().ram, kRamSize);
    auto digest = [](GuestMachine& m) {
        LogCapture log;
        m.game().fieldDigest.recordField(m.game());
        return ramOf(log);
    };
    const std::string base = digest(a);
    EXPECT_EQ(base, tallow::format("{:016x}", FieldDigest::hashWords({a.core().ram, kRamSize})));
    EXPECT_EQ(digest(b), base);
    for (const std::uint32_t offset : {0u, 7u, 0x100003u, kRamSize - 1}) {
        b.core().ram[offset] ^= 0x40;
        EXPECT_NE(digest(b), base) << "byte " << offset;
        b.core().ram[offset] ^= 0x40;
        EXPECT_EQ(digest(b), base) << "byte " << offset << " restored";
    }
}

// The clock calls the digest once per advance that moved the fields, after the VBLANKs it raised.
TEST(FieldDigest, CountsEveryAdvanceOfTheClockAndLogsOnlyWhileTheChannelIsOn) {
    GuestMachine machine;
    Game& game = machine.game();
    psx::frame::Timing& timing = game.timing;
    const std::uint32_t rate = timing.displayFieldRateMilliHz();
    {
        LogCapture log;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, rate));
        ASSERT_TRUE(timing.advanceDisplayFields({2, 1}, rate)) << "two fields in one advance count once";
        EXPECT_FALSE(timing.advanceDisplayFields({1, 1}, 0)) << "an advance refused moves nothing";
        EXPECT_EQ(log.count("fielddigest"), 0u);
        EXPECT_EQ(game.fieldDigest.fieldCount, 4u);
    }
    const DigestChannelOn on;
    LogCapture log;
    game.pad.liveMask = 0xBFFF;
    ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, rate));
    EXPECT_EQ(game.fieldDigest.fieldCount, 5u);
    const std::string expected = tallow::format(
        "[fielddigest] field=4 ticks={} boundary={} ram={:016x} i_stat={:x} i_mask={:x} pad=bfff",
        timing.emulatedCpuTicks(), timing.displayBoundaryTicks(),
        FieldDigest::hashWords({game.core.ram, kRamSize}), game.hle.I_STAT, game.hle.I_MASK);
    EXPECT_EQ(log.count(expected), 1u) << (log.lines.empty() ? std::string() : log.lines.back());
    EXPECT_NE(game.hle.I_STAT & 1, 0u) << "the line comes after the field's VBLANK was raised";
}

} // namespace
