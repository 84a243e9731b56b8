// Co-op's counterpart: archive parsing at its limits, loading the three archives from a disc image with
// each refusal, lending members to the guest, and the UI, resident-table and frame lookups.
#include "coop/counterpart.h"

#include "kr_machine.h"
#include "temp_dir.h"

#include "cd/iso9660_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using kr::coop::Counterpart;

// One member as a test describes it: `bytes` is the unpadded content, so its length becomes the
// size word and `archive` adds the padding after it.
struct ArcMember {
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> bytes;
};

// Overwrites four bytes in the host's byte order and never grows the vector, so `offset + 4` must
// lie within `out`. The copy works at an unaligned offset too.
void putWord(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    std::memcpy(&out[offset], &value, 4);
}

// An archive file in the game's layout: the header sector, then each member on a 2048-byte boundary.
std::vector<std::uint8_t> archive(const std::vector<ArcMember>& members) {
    // The header sector holds the count at 0, the file size at 4 and one 8-byte entry per member
    // from 8 on. That leaves room for 255 members: entry 254 ends at byte 2047, and one more would
    // be written over member data.
    std::vector<std::uint8_t> out(2048, 0);
    putWord(out, 0, static_cast<std::uint32_t>(members.size()));
    for (std::size_t i = 0; i < members.size(); ++i) {
        putWord(out, 8 + 8 * i, members[i].tag);
        putWord(out, 12 + 8 * i, static_cast<std::uint32_t>(members[i].bytes.size()));
        out.insert(out.end(), members[i].bytes.begin(), members[i].bytes.end());
        // Rounds up to the next sector: a 10-byte first member ends at 2058, and (2058 + 2047) /
        // 2048 * 2048 gives 4096. A length already on a boundary stays as it is.
        out.resize((out.size() + 2047) / 2048 * 2048, 0);
    }
    // The size word counts the header and the padding, so it can only be written once the last
    // member is in place.
    putWord(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
}

// Bytes step by 7 and wrap at 256, so seed 254 gives 254, 5, 12. Two seeds that differ as bytes
// differ at each position, which lets a comparison tell one source from another.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

TEST(CoopArchive, WellFormedArchivesParseAndEveryMalformedOneIsRefused) {
    const std::vector<std::uint8_t> two = archive({{3, filled(10, 1)}, {9, filled(2048, 2)}});
    const auto members = kr::coop::arcMembers(two);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].tag, 3u);
    EXPECT_EQ((*members)[0].size, 10u);
    // The parsed member points into the file's own bytes instead of a copy, so the file vector
    // must outlive the result.
    EXPECT_EQ((*members)[0].data, two.data() + 2048);
    EXPECT_EQ((*members)[1].tag, 9u);
    EXPECT_EQ((*members)[1].data, two.data() + 4096);

    const std::vector<std::uint8_t> empty = archive({});
    ASSERT_TRUE(kr::coop::arcMembers(empty));
    EXPECT_TRUE(kr::coop::arcMembers(empty)->empty());

    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than its header", std::vector<std::uint8_t>(2047, 0)});
    std::vector<std::uint8_t> file = empty;
    file.push_back(0);
    // The size word is made to agree with the 2049 bytes, so the refusal has to come from the odd
    // length and not from a size mismatch. The next case does the same with 6145.
    putWord(file, 4, 2049);
    cases.push_back({"2049 bytes", file});
    file = two;
    file.push_back(0);
    putWord(file, 4, static_cast<std::uint32_t>(file.size()));
    cases.push_back({"a byte after the last member's padded end", file});
    file = empty;
    // 256 entries would need 8 + 256 * 8 = 2056 bytes, more than the header sector holds.
    putWord(file, 0, 256);
    cases.push_back({"a count of 256", file});
    file = two;
    putWord(file, 4, static_cast<std::uint32_t>(file.size() - 1));
    cases.push_back({"a size word off by one", file});
    file = two;
    // Offset 20 is the second member's size. That member starts at 4096 in a file of 6144 bytes,
    // so 2048 bytes are left and 2049 is the smallest size that does not fit.
    putWord(file, 20, 2049);
    cases.push_back({"a member larger than the bytes left", file});
    file = two;
    // Offset 12 is the first member's size. 4096 bytes from 2048 on end exactly at the file's end,
    // so this member fits by itself but leaves nothing for the second one's 2048 bytes.
    putWord(file, 12, 4096);
    cases.push_back({"a member running over the next one's start", file});
    for (const Case& c : cases)
        EXPECT_FALSE(kr::coop::arcMembers(c.file)) << c.what;
}

// A player archive of `members` members (16 unless given): the UI texture at 1, the body table at 2, and
// the lent members 6, 7, 9 and 15 of `lentSize` bytes plus their index.
std::vector<std::uint8_t> playerArchive(std::uint8_t seed, std::size_t lentSize, std::uint32_t uiTag = 0x10206,
                                        std::size_t members = 16) {
    std::vector<ArcMember> list;
    for (std::size_t i = 0; i < members; ++i) {
        ArcMember m{static_cast<std::uint32_t>(0x100 + i), filled(64, static_cast<std::uint8_t>(seed + i))};
        if (i == 1) m = {uiTag, filled(55 * 2048, seed)};
        // Adding the index gives each lent member its own size: with `lentSize` 100 they are 106,
        // 107, 109 and 115 bytes. A mix-up between members then shows in the length as well as in
        // the content.
        if (i == 6 || i == 7 || i == 9 || i == 15) m.bytes = filled(lentSize + i, static_cast<std::uint8_t>(seed + i));
        list.push_back(std::move(m));
    }
    return archive(list);
}

// The disc image is built once for the suite and only read by the tests, while each test gets a
// new machine that opens it. The files on it are chosen so that each refusal has an archive that
// triggers it.
class CoopCounterpartLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Iso9660Writer iso;
        // The different UI tag matters only when this archive is the counterpart's: as the
        // player's own archive it loads, as the other one it is refused.
        iso.addFile("ARC/PL00_U.ARC", playerArchive(10, 100, 0x10205));
        iso.addFile("ARC/PL01_U.ARC", playerArchive(20, 100));
        iso.addFile("ARC/PL04_U.ARC", playerArchive(40, 99));
        // Fifteen members are indices 0 to 14, so the first three lent members exist and member 15
        // does not.
        iso.addFile("ARC/PL05_U.ARC", playerArchive(50, 100, 0x10206, 15));
        iso.addFile("ARC/PL06_U.ARC", archive({}));
        iso.addFile("ARC/COL03_2O.ARC", archive({{5, filled(4096, 30)}}));
        // Differs from the `O` file only in its seed, so the palette check in the load test also
        // proves which of the two was read.
        iso.addFile("ARC/COL03_2V.ARC", archive({{5, filled(4096, 31)}}));
        std::vector<std::uint8_t> broken = archive({{5, filled(4096, 32)}});
        // The size word still says 6144 while the file now has 6145 bytes, which makes it no
        // archive at all.
        broken.push_back(0);
        iso.addFile("ARC/COL07_0O.ARC", broken);
        // The member has the right 4096 bytes, so its tag, 4 where the accepted palettes have 5,
        // is what gets it refused.
        iso.addFile("ARC/COL08_0O.ARC", archive({{4, filled(4096, 33)}}));
        iso.addFile("ARC/COL0A_0O.ARC", archive({}));
        writeChd(*dir_ / "coop.chd", dataDiscImage(iso.build()));
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { ASSERT_TRUE(machine.game().disc.openImage(*dir_ / "coop.chd")); }

    static TempDir* dir_;
    KrMachine machine;
};
TempDir* CoopCounterpartLoad::dir_ = nullptr;

TEST_F(CoopCounterpartLoad, PlayerOnesCounterpartIsCopiedFromItsArchives) {
    Counterpart counterpart;
    EXPECT_EQ(counterpart.load(machine.core(), 0, 1, 3, 2), std::nullopt);
    ASSERT_TRUE(counterpart.key);
    EXPECT_EQ(*counterpart.key, (Counterpart::Key{0, 3, 2}));
    // Rebuilt with the same arguments as the files on the disc. Both vectors need names because
    // the members parsed from them below point into their bytes.
    const std::vector<std::uint8_t> player = playerArchive(10, 100, 0x10205);
    const std::vector<std::uint8_t> other = playerArchive(20, 100);
    const auto a = *kr::coop::arcMembers(player);
    const auto b = *kr::coop::arcMembers(other);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(counterpart.lent[k], kr::coop::copy(b[kr::coop::kLentMembers[k].member].bytes())) << k;
    EXPECT_EQ(counterpart.ui, kr::coop::copy(b[1].bytes()));
    EXPECT_EQ(counterpart.body, kr::coop::copy(b[2].bytes()));
    // The one part taken from the player's own archive: member 2 of archive 0, while `body` is
    // member 2 of archive 1.
    EXPECT_EQ(counterpart.resident, kr::coop::copy(a[2].bytes()));
    EXPECT_EQ(counterpart.palette, filled(4096, 30));
}

TEST_F(CoopCounterpartLoad, EachRefusalNamesItsFileAndLeavesNoKey) {
    // Each row is built to reach one check. Player 4's member 6 has 99 + 6 = 105 bytes against the
    // other's 106, one too many. In the last row PL02 is missing from the disc as well, yet the
    // palette message is expected, so that check must come before the missing file is reported.
    struct Case {
        std::uint8_t player, other, stage, part;
        const char* error;
    } const cases[] = {
        {0, 1, 9, 0, "ARC/COL09_0O.ARC is not readable on the disc"},
        {2, 1, 3, 2, "ARC/PL02_U.ARC is not readable on the disc"},
        {0, 1, 7, 0, "ARC/PL00_U.ARC, ARC/PL01_U.ARC or ARC/COL07_0O.ARC is not an archive"},
        {0, 1, 8, 0, "ARC/COL08_0O.ARC member 0 is not a 4096-byte palette"},
        {0, 1, 10, 0, "ARC/COL0A_0O.ARC member 0 is not a 4096-byte palette"},
        {4, 1, 3, 2, "ARC/PL01_U.ARC member 6 is 106 bytes, larger than the resident 105"},
        // The archive that is short is named: here the player's own.
        {5, 1, 3, 2, "ARC/PL05_U.ARC has no member 15"},
        {6, 1, 3, 2, "ARC/PL06_U.ARC has no member 6"},
        {1, 0, 3, 2, "ARC/PL00_U.ARC member 1 is not the 55-strip UI texture"},
        {0, 2, 3, 2, "character 2 has no palette archive"},
    };
    for (const Case& c : cases) {
        Counterpart counterpart;
        // A key left from an earlier load: without it, the check below would pass even if a failed
        // `load` never cleared the key.
        counterpart.key = Counterpart::Key{9, 9, 9};
        EXPECT_EQ(counterpart.load(machine.core(), c.player, c.other, c.stage, c.part), std::string(c.error));
        EXPECT_FALSE(counterpart.key) << c.error;
    }
}

TEST(CoopCounterpart, ExchangeLendsTheMembersAndASecondExchangeRestoresBothSides) {
    KrMachine machine;
    Core& core = machine.core();
    Counterpart counterpart;
    std::map<std::uint32_t, std::vector<std::uint8_t>> resident;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t address = 0x80150000 + 0x1000 * static_cast<std::uint32_t>(k);
        // `exchange` finds each resident copy through this pointer word in guest memory, so the
        // pointers must be set before it runs. The copies lie 0x1000 apart and cannot overlap.
        core.mem_w32(kr::coop::kLentMembers[k].residentPointer, address, psx::cpu::ExecutableWriteSource::debugger);
        resident[address] = filled(40 + k, static_cast<std::uint8_t>(k));
        core.mem_write(address, resident[address], psx::cpu::ExecutableWriteSource::debugger);
        // Each lent member is 10 bytes shorter than its resident copy, so the test can see that
        // the exchange covers the lent size only: for k = 2, 32 of 42 bytes.
        counterpart.lent[k] = filled(30 + k, static_cast<std::uint8_t>(100 + k));
    }
    // A copy, because `exchange` overwrites `lent` with the resident bytes.
    const auto lentBefore = counterpart.lent;
    const auto guestAt = [&](std::uint32_t address, std::size_t size) {
        std::vector<std::uint8_t> out(size);
        core.readBytes(address, out);
        return out;
    };
    counterpart.exchange(core);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t address = 0x80150000 + 0x1000 * static_cast<std::uint32_t>(k);
        EXPECT_EQ(guestAt(address, 30 + k), lentBefore[k]) << k;
        // Player one's copy beyond the lent size stays in the guest; the lent vector keeps the lent size.
        EXPECT_EQ(guestAt(address + 30 + k, 10), std::vector<std::uint8_t>(resident[address].begin() + 30 + k,
                                                                              resident[address].end()));
        EXPECT_EQ(counterpart.lent[k], std::vector<std::uint8_t>(resident[address].begin(),
                                                                 resident[address].begin() + 30 + k));
    }
    counterpart.exchange(core);
    EXPECT_EQ(counterpart.lent, lentBefore);
    for (const auto& [address, bytes] : resident)
        EXPECT_EQ(guestAt(address, bytes.size()), bytes);
}

// A resident copy that the game's pointer places at the end of RAM: the lent bytes run on through RAM's
// mirror at 0x80200000, as the game's own stores would, and a second exchange puts every byte back.
TEST(CoopCounterpart, ALentMemberAtTheEndOfRamRunsOnThroughTheMirror) {
    KrMachine machine;
    Core& core = machine.core();
    Counterpart counterpart;
    constexpr std::uint32_t kEnd = 0x801FFFF0;
    for (std::size_t k = 0; k < 4; ++k) {
        // Only member 1 sits at the end of RAM, 16 bytes before 0x80200000; the others keep
        // ordinary addresses.
        const std::uint32_t address = k == 1 ? kEnd : 0x80150000 + 0x1000 * static_cast<std::uint32_t>(k);
        core.mem_w32(kr::coop::kLentMembers[k].residentPointer, address, psx::cpu::ExecutableWriteSource::debugger);
        counterpart.lent[k] = filled(30 + k, static_cast<std::uint8_t>(100 + k));
    }
    const auto guestAt = [&](std::uint32_t address, std::size_t size) {
        std::vector<std::uint8_t> out(size);
        core.readBytes(address, out);
        return out;
    };
    core.mem_write(kEnd, filled(16, 1), psx::cpu::ExecutableWriteSource::debugger);
    // The mirror of 0x80200000 is the start of RAM, so the run-on lands here. Another seed tells
    // these bytes from those at the end.
    core.mem_write(0x80000000, filled(16, 2), psx::cpu::ExecutableWriteSource::debugger);
    const auto lentBefore = counterpart.lent;

    counterpart.exchange(core);
    const std::vector<std::uint8_t>& lent = lentBefore[1]; // 31 bytes: 16 at the end, 15 from the mirror on
    EXPECT_EQ(guestAt(kEnd, 16), std::vector<std::uint8_t>(lent.begin(), lent.begin() + 16));
    EXPECT_EQ(guestAt(0x80000000, 15), std::vector<std::uint8_t>(lent.begin() + 16, lent.end()));
    std::vector<std::uint8_t> resident = filled(16, 1);
    const std::vector<std::uint8_t> start = filled(16, 2);
    // Only 15 of the 16 bytes at the start of RAM are swapped out, as 31 - 16 = 15.
    resident.insert(resident.end(), start.begin(), start.begin() + 15);
    EXPECT_EQ(counterpart.lent[1], resident);

    counterpart.exchange(core);
    EXPECT_EQ(counterpart.lent, lentBefore);
    EXPECT_EQ(guestAt(kEnd, 16), filled(16, 1));
    EXPECT_EQ(guestAt(0x80000000, 16), filled(16, 2));
}

TEST(CoopCounterpart, UiHalfwordsByVramPosition) {
    Counterpart counterpart;
    EXPECT_EQ(counterpart.uiPixel(320, 176), std::nullopt); // nothing loaded
    counterpart.ui.resize(55 * 2048);
    // Each halfword holds its own index. The 55 * 1024 = 56320 indices fit in 16 bits, so a value
    // identifies exactly one position.
    for (std::size_t i = 0; i + 1 < counterpart.ui.size(); i += 2) {
        counterpart.ui[i] = static_cast<std::uint8_t>(i / 2);
        counterpart.ui[i + 1] = static_cast<std::uint8_t>(i / 2 >> 8);
    }
    const auto halfword = [](std::size_t byte) { return static_cast<std::uint16_t>(byte / 2); };
    struct Case {
        int x, y;
        std::optional<std::uint16_t> value;
    } const cases[] = {
        {320, 176, halfword(0)},          {383, 191, halfword(2046)},        {384, 176, halfword(5 * 2048)},
        {1023, 255, halfword(54 * 2048 + 2046)}, {330, 200, halfword(1 * 2048 + (8 * 64 + 10) * 2)},
        {1024, 176, std::nullopt},        {319, 200, std::nullopt},         {400, 175, std::nullopt},
        {400, 256, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(counterpart.uiPixel(c.x, c.y), c.value) << c.x << "," << c.y;
}

TEST(CoopCounterpart, ResidentTableComparesTheWordsThatExist) {
    Counterpart counterpart;
    EXPECT_EQ(counterpart.residentTable(0), std::nullopt);
    // A single little-endian word. The search for 0x20 must stop after it, and a match returns the
    // word's index, not its byte offset.
    counterpart.resident = {0x10, 0, 0, 0};
    EXPECT_EQ(counterpart.residentTable(0x10), 0u);
    EXPECT_EQ(counterpart.residentTable(0x20), std::nullopt);
    counterpart.resident = {0x10, 0, 0, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(counterpart.residentTable(0x20), 1u);
    EXPECT_EQ(counterpart.residentTable(0x30), std::nullopt);
}

TEST(CoopCounterpart, FramesRunToTheNextLargerOffsetOrTheMembersEnd) {
    // Tables at 8 and 40. Table 0: entries 12, 20 | 2 bands, 16 (unsorted); table 1: one entry 4.
    Counterpart counterpart;
    counterpart.body.resize(60);
    // Each byte starts as its own position, so a wrong span shows where it came from. The filler
    // also serves as the bad entry: table 1's second word, at 44, reads 0x2F2E2D2C, whose low 20
    // bits lie far past the 60 bytes.
    for (std::size_t i = 0; i < counterpart.body.size(); ++i)
        counterpart.body[i] = static_cast<std::uint8_t>(i);
    putWord(counterpart.body, 0, 8);
    putWord(counterpart.body, 4, 40);
    putWord(counterpart.body, 8, 12);
    // The low 20 bits are the offset from the table's start and the bits above them the band
    // count. This frame begins at 8 + 20 = 28 and, with no larger offset in its table, runs to 60;
    // entry 12 begins at 20 and ends at 24, where offset 16 begins.
    putWord(counterpart.body, 12, 20 | 2u << 20);
    putWord(counterpart.body, 16, 16);
    putWord(counterpart.body, 40, 4);
    const auto span = [&](std::size_t begin, std::size_t end) {
        return std::vector<std::uint8_t>(counterpart.body.begin() + begin, counterpart.body.begin() + end);
    };
    struct Case {
        std::uint32_t table, animation;
        std::uint32_t entry;
        std::size_t begin, end; // end 0: no result
    } const cases[] = {
        {0, 0, 12, 20, 24},           {0, 1, 20 | 2u << 20, 28, 60}, {0, 2, 16, 24, 28},
        {1, 0, 4, 44, 60},            {1, 1, 0, 0, 0}, // an entry whose frame starts past the end
        {1, 5, 0, 0, 0},              {15, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto frame = counterpart.frame({c.table, c.animation});
        if (c.end == 0) {
            EXPECT_FALSE(frame) << c.table << "/" << c.animation;
            continue;
        }
        ASSERT_TRUE(frame) << c.table << "/" << c.animation;
        // The entry comes back whole, with the band count still in its upper bits.
        EXPECT_EQ(frame->entry, c.entry);
        EXPECT_EQ(frame->bytes, span(c.begin, c.end)) << c.table << "/" << c.animation;
    }
}

} // namespace
} // namespace zentrix::test
