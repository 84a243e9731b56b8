// The native CD library over a test disc in a test machine: CdRead framing and refusals, the command mirror,
// CdSearchFile's record, CdGetSector's stream, the command answers, binding, the landing's publication, the
// owed read completions with their hold, the field-paced stream pump, and a read held for the library's
// delivery across a save and a load.
#include "psx/cd/stock_libcd.h"

#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "guest_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "cpu/execution.h"
#include "cpu/recomp_executor.h"
#include "psx/cd/disc.h"
#include "psx/cd/read_completion.h"
#include "psx/core/guest_code_module.h"
#include "psx/core/guest_memory.h"
#include "psx/frame/emulated_time.h"
#include "psx/frame/timing.h"
#include "psx/platform/blob_codec.h"
#include "psx/state/device_sections.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kV0;

// The tests' guest buffers. The four small ones lie 0x100 bytes apart, and the sector data goes a
// megabyte into RAM, well clear of them. The addresses are in the 0x80000000 segment; where a host
// pointer into RAM is needed, mainRamOffset turns them into offsets.
constexpr std::uint32_t kDest = 0x80100000;
constexpr std::uint32_t kParam = 0x80010000;
constexpr std::uint32_t kResult = 0x80010100;
constexpr std::uint32_t kName = 0x80010200;
constexpr std::uint32_t kRecord = 0x80010300;

// Repeatable contents from a linear congruential generator: the same size and seed give the same
// bytes on every run. The top byte of the state is used because the low bits of such a generator
// repeat after a few steps. Different seeds keep the test files distinguishable.
std::vector<std::uint8_t> fileBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Builds a small ISO image, writes it as a CHD, opens it and lends it to the machine's CD
// controller. The helpers then play the guest: they put arguments in registers and RAM, call a
// library service directly and read its answer from v0. The order of the members matters: the disc
// comes before the machine, whose controller keeps a pointer to it, and the temporary directory
// before the disc opened from it.
struct StockCd : ::testing::Test {
    TempDir dir{"stockcd"};
    Iso9660Writer iso;
    psx::cd::Disc disc;
    GuestMachine machine;
    psx::cd::StockLibcd libcd;
    std::uint32_t sectorCount = 0;

    void SetUp() override {
        // 9940 bytes, so the file fills four sectors and part of a fifth, and a three-sector read
        // from its start stays inside it. The next file has the same leaf name in another
        // directory, which makes a path lookup depend on the directory too.
        iso.addFile("DATA/MUSIC.BIN", fileBytes(5 * 2048 - 300, 7));
        iso.addFile("LONGDIRX/MUSIC.BIN", fileBytes(3000, 9));
        iso.addFile("A.BIN", fileBytes(100, 11));
        const std::vector<UserSector> sectors = iso.build();
        sectorCount = static_cast<std::uint32_t>(sectors.size());
        writeChd(dir / "stock.chd", dataDiscImage(sectors));
        ASSERT_TRUE(disc.openImage(dir / "stock.chd"));
        game().cdController.disc = &disc;
        // Binds a library with its default settings. A test that needs entry addresses, a work
        // area or a callback slot binds one of its own over this one.
        libcd.bind(game());
    }
    Game& game() { return machine.game(); }
    Core& core() { return machine.core(); }
    psx::cd::StockCdState& state() { return game().stockCd; }

    // A whole 2352-byte raw sector as the reference for what a service delivers. For the data
    // sectors here the 12 sync bytes come first, then header and subheader, and the 2048 user
    // bytes begin at offset 24.
    std::array<std::uint8_t, 2352> raw(std::uint32_t lba) {
        std::array<std::uint8_t, 2352> out{};
        EXPECT_TRUE(disc.readRaw(lba, out.data(), 2352));
        return out;
    }
    // Answers a copy, so a result taken before a further service call does not change with the
    // RAM.
    std::vector<std::uint8_t> ram(std::uint32_t address, std::size_t n) {
        const std::uint8_t* p = core().ram + mainRamOffset(address);
        return {p, p + n};
    }
    void poke(std::uint32_t address, std::initializer_list<std::uint8_t> bytes) {
        std::uint32_t a = address;
        for (const std::uint8_t b : bytes)
            core().ram[mainRamOffset(a++)] = b;
    }
    // Writes all three argument registers, so an argument left out is 0 and not a leftover of an
    // earlier call.
    void args(std::uint32_t a0, std::uint32_t a1 = 0, std::uint32_t a2 = 0) {
        core().regs.r[kA0] = a0;
        core().regs.r[kA1] = a1;
        core().regs.r[kA2] = a2;
    }
    // Setloc to an LBA through the control service; answers its v0.
    std::uint32_t setloc(std::uint32_t lba) {
        // A disc address counts 75 frames a second from two seconds before LBA 0, hence the 150.
        // LBA 20 gives t = 170: 170 / 4500 = 0 minutes, 170 / 75 = 2 seconds and 170 % 75 = 20
        // frames, poked in BCD as 00 02 20.
        const std::uint32_t t = lba + 150;
        poke(kParam, {psx::cd::toBcd(t / 4500), psx::cd::toBcd((t / 75) % 60), psx::cd::toBcd(t % 75), 0});
        args(0x02, kParam, kResult);
        libcd.control(core());
        return core().regs.r[kV0];
    }
    // Reads n sectors to kDest from wherever the drive stands, so the outcome depends on the
    // Setloc, search or read before it. Answers v0: 1 when the read succeeded, 0 when it was
    // refused or cut short.
    std::uint32_t cdRead(std::uint32_t n, std::uint32_t mode) {
        args(n, kDest, mode);
        libcd.read(core());
        return core().regs.r[kV0];
    }
};

TEST_F(StockCd, CdReadFramesEachSectorByItsMode) {
    // For each mode, where in the raw sector the delivered bytes start and how many there are.
    struct Case {
        std::uint32_t mode;
        std::uint32_t offset;
        std::uint32_t size;
    };
    // Bit 0x80 changes the speed and not the framing. 0x20 delivers everything after the sync
    // bytes (12 + 2340 = 2352), 0x10 delivers 2328 bytes from the user data on, and with both bits
    // set 0x10 wins.
    const Case cases[] = {{0x00, 24, 2048}, {0x80, 24, 2048}, {0x20, 12, 2340}, {0x10, 24, 2328}, {0x30, 24, 2328}};
    const std::uint32_t lba = iso.placed.at("DATA\\MUSIC.BIN").lba;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Repeated for every case, because the previous read left the position three sectors
        // further on.
        ASSERT_EQ(setloc(lba), 1u);
        // A marker over more than the largest case can fill: three sectors of 2340 bytes end at
        // 7020 of the 9408 marked, so the four bytes checked after the last sector still hold 0xEE
        // unless the read overran.
        std::memset(core().ram + mainRamOffset(kDest), 0xEE, 4 * 2352);
        ASSERT_EQ(cdRead(3, c.mode), 1u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const auto r = raw(lba + i);
            // The sectors are packed at the delivered size, without gaps: with mode 0x20 sector 2
            // starts at 4680, not at 2 * 2352.
            EXPECT_EQ(ram(kDest + i * c.size, c.size), std::vector<std::uint8_t>(r.begin() + c.offset,
                                                                                  r.begin() + c.offset + c.size));
        }
        EXPECT_EQ(ram(kDest + 3 * c.size, 4), std::vector<std::uint8_t>(4, 0xEE)) << "nothing past the last";
        EXPECT_EQ(state().position, static_cast<std::int32_t>(lba + 3));
    }
}

TEST_F(StockCd, CdReadStopsAtAnUnreadableSectorAndRefusesWithoutAPosition) {
    LogCapture log;
    // Nothing has positioned the drive yet, so the read has no sector to start from.
    EXPECT_EQ(cdRead(1, 0), 0u);
    EXPECT_TRUE(log.contains("CdRead(1 sectors) with no Setloc; the drive was never positioned"));

    // The last frame the image can hold, padding included. The read's first sector therefore
    // succeeds and its second lies past the end.
    const std::uint32_t last = disc.hunkCount() * disc.framesPerHunk() - 1; // the image pads its last hunk
    ASSERT_EQ(setloc(last), 1u);
    std::memset(core().ram + mainRamOffset(kDest), 0xEE, 3 * 2048);
    // A read that fails part way answers 0 although its first sector is already in RAM. The
    // failing index in the log counts from 0, so sector 1/3 is the second.
    EXPECT_EQ(cdRead(3, 0), 0u);
    const auto r = raw(last);
    EXPECT_EQ(ram(kDest, 2048), std::vector<std::uint8_t>(r.begin() + 24, r.begin() + 24 + 2048));
    EXPECT_EQ(ram(kDest + 2048, 2048), std::vector<std::uint8_t>(2048, 0xEE));
    // The position moves only when the whole read succeeds, so a retry starts again at the first
    // sector.
    EXPECT_EQ(state().position, static_cast<std::int32_t>(last)) << "unchanged";
    EXPECT_TRUE(log.contains(tallow::format(
        "CdRead: LBA {} unreadable at sector 1/3; 1 sector(s) delivered, the rest not written", last + 1)));

    // 00:01:74 lies inside the lead-in.
    poke(kParam, {0x00, 0x01, 0x74, 0});
    // 1 * 75 + 74 = 149 frames, less 150, is LBA -1. The refusal also drops the position set
    // earlier, so the read after it is refused like the very first one.
    args(0x02, kParam, kResult);
    libcd.control(core());
    EXPECT_EQ(state().position, -1);
    EXPECT_TRUE(log.contains("setloc 00:01:74 is inside the lead-in; no position set"));
    EXPECT_EQ(cdRead(1, 0), 0u);
    // One capture spans the whole test, so this counts the refusal at the start and the one just
    // made.
    EXPECT_EQ(log.count("with no Setloc; the drive was never positioned"), 2u);

    // A count of 0 writes nothing and answers 1.
    ASSERT_EQ(setloc(20), 1u);
    EXPECT_EQ(cdRead(0, 0), 1u);
    EXPECT_EQ(state().position, 20);
}

// A state carries the drive position as it stands; any position below 0 it brings is refused by the next
// CdRead as the unpositioned -1 is, and a read positioned by the state goes on from there.
TEST_F(StockCd, ADrivePositionLoadedWithAStateHoldsForTheNextRead) {
    // -5 and the smallest 32-bit value show that the refusal covers the negative range and is no
    // comparison with -1. The smallest value is written as a subtraction because 2147483648 does
    // not fit an int.
    const struct {
        std::int32_t position;
        std::uint32_t expected;
    } cases[] = {{-1, 0}, {-5, 0}, {-2147483647 - 1, 0}, {20, 1}};
    for (const auto& c : cases) {
        state().position = c.position;
        psx::platform::BlobWriter w;
        psx::state::writeCdSection(game(), w);
        const std::vector<std::uint8_t> saved = w.take();
        // Another valid position, put in after the save. If the load failed to replace it, the
        // negative cases would read successfully from LBA 3 instead of being refused.
        state().position = 3;
        psx::platform::BlobReader r(saved);
        std::string error;
        ASSERT_TRUE(psx::state::readCdSection(game(), r, error)) << c.position << ": " << error;
        ASSERT_EQ(state().position, c.position);
        // Made anew for each case, so the count below covers this case's read alone.
        LogCapture log;
        EXPECT_EQ(cdRead(1, 0), c.expected) << c.position;
        EXPECT_EQ(log.count("CdRead(1 sectors) with no Setloc; the drive was never positioned"),
                  c.expected == 0 ? 1u : 0u)
            << c.position;
        if (c.expected == 1) {
            EXPECT_EQ(state().position, c.position + 1);
        }
    }
}

// While a pending sector waits for the library's delivery the head holds and the sector event stays clear.
// A state taken there loads, and the read goes on from it: the data request takes the next sector and arms
// the drive again, whose following sector is announced one period later, and the next save loads again.
TEST_F(StockCd, AReadHeldForTheLibraryLoadsAndGoesOn) {
    constexpr std::uint64_t kPeriod = psx::cd::kCdcSinglePeriod;
    // The read begins at 20 and runs on over the following sectors, so the image has to reach past
    // them.
    ASSERT_GT(sectorCount, 23u);
    psx::cd::CdController& cd = game().cdController;
    // Puts the controller in the mode in which a sector waits for the library; bind sets the same
    // flag for a library that delivers reads itself.
    cd.stockDelivers = true;
    cd.beginRead(20);
    for (int sector = 0; sector < 3; ++sector) // the first sector, the second announced, then the hold
        machine.advanceClock(kPeriod);
    // These three together are the hold: a sector is pending, no event is armed to bring another,
    // and yet the read is still on. A stopped drive would have continuousRead at 0.
    ASSERT_TRUE(cd.sectorPending);
    ASSERT_FALSE(cd.sectorEventArmed);
    ASSERT_EQ(cd.continuousRead, 1u);
    const auto saveCdc = [&] {
        psx::platform::BlobWriter w;
        psx::state::writeCdcSection(game(), w);
        return w.take();
    };
    const auto loadCdc = [&](const std::vector<std::uint8_t>& bytes) {
        psx::platform::BlobReader r(bytes);
        std::string error;
        EXPECT_TRUE(psx::state::readCdcSection(game(), r, error)) << error;
    };
    const std::vector<std::uint8_t> held = saveCdc();
    // Spoils one field between save and load, so the comparison below fails if the load does not
    // bring it back.
    cd.continuousRead = 0;
    loadCdc(held);
    ASSERT_EQ(saveCdc(), held);

    // Both data-ready responses are acknowledged, the first sector read out, and the next one requested.
    for (int response = 0; response < 2; ++response) {
        // Index 1 makes register 3 the interrupt flags: the low three bits are the response type,
        // and writing 7 acknowledges it. The acknowledge lets the queued second response become
        // the current one, which is why the loop can read a data-ready twice.
        cd.write(0, 1);
        ASSERT_EQ(cd.read(3) & 7, psx::cd::kCdcDataReady);
        cd.write(3, 0x07);
    }
    // Back to index 0, where register 3 takes the data request. The first sector's 2048 bytes have
    // to be drained from register 2 before the next request, so that the bytes taken later belong
    // to LBA 21 alone.
    cd.write(0, 0);
    cd.write(3, 0x80);
    for (int i = 0; i < 2048; ++i)
        static_cast<void>(cd.read(2));
    // Noted before the request, since the new deadline counts from the moment of the request and
    // not from the sector event that was held back.
    const std::uint64_t requested = game().timing.emulatedCpuTicks();
    cd.write(3, 0x80);
    EXPECT_EQ(cd.headLba, 21);
    const auto sector = raw(21);
    std::vector<std::uint8_t> taken;
    for (int i = 0; i < 2048; ++i)
        taken.push_back(cd.read(2));
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), sector.begin() + 24)) << "LBA 21's data";
    ASSERT_TRUE(cd.sectorEventArmed);
    EXPECT_EQ(cd.sectorDeadline, requested + kPeriod);
    // Exactly one period reaches the deadline checked above, so the announcement has to come on
    // time and not a sector later.
    machine.advanceClock(kPeriod);
    cd.write(0, 1);
    EXPECT_EQ(cd.read(3) & 7, psx::cd::kCdcDataReady) << "the next sector is announced";
    EXPECT_TRUE(cd.sectorPending);

    const std::vector<std::uint8_t> after = saveCdc();
    loadCdc(after);
    EXPECT_EQ(saveCdc(), after);
}

TEST_F(StockCd, CommandMirrorPublishesTheWorkAreaAndDrivesTheController) {
    // A copy of the fixture's library with a work area added. The three addresses receive, in
    // order, the Setloc position, the mode byte and the number of the last command, as the checks
    // below read them.
    psx::cd::StockLibcd mirrored = libcd;
    mirrored.workArea = {0x80011000, 0x80011010, 0x80011020};
    mirrored.bind(game());
    psx::cd::CdController& cd = game().cdController;

    poke(kParam, {0x00, 0x02, 0x16, 0x00}); // 00:02:16 = LBA 16
    // The same Setloc goes through command here and through control elsewhere: command answers 0
    // for success where control answers 1.
    args(0x02, kParam, kResult);
    mirrored.command(core());
    EXPECT_EQ(core().regs.r[kV0], 0u) << "command answers 0 when accepted";
    EXPECT_EQ(ram(0x80011000, 4), (std::vector<std::uint8_t>{0x00, 0x02, 0x16, 0x00}));
    EXPECT_EQ(ram(0x80011020, 1)[0], 0x02);
    EXPECT_EQ(state().position, 16);
    EXPECT_EQ(ram(kResult, 8), std::vector<std::uint8_t>(8, 0)) << "a zero answer is published";

    poke(kParam, {0xA0, 0x00});
    args(0x0E, kParam, kResult);
    mirrored.control(core());
    EXPECT_EQ(core().regs.r[kV0], 1u);
    EXPECT_EQ(cd.mode, 0xA0);
    EXPECT_EQ(ram(0x80011010, 1)[0], 0xA0);
    EXPECT_EQ(ram(0x80011020, 1)[0], 0x0E);

    poke(kParam, {0x01, 0x02});
    // No result address is passed: the command's two parameter bytes are checked at the controller
    // instead.
    args(0x0D, kParam, 0);
    mirrored.controlFire(core());
    EXPECT_EQ(cd.filterFile, 0x01);
    EXPECT_EQ(cd.filterChannel, 0x02);

    // ReadN with an implicit position starts the controller's read there.
    poke(kParam, {0x00, 0x02, 0x20});
    // The parameter makes this ReadN its own Setloc: 00:02:20 is 170 frames, less 150, so LBA 20.
    // Without one it would start at the position already set.
    args(0x06, kParam, kResult);
    mirrored.control(core());
    EXPECT_EQ(state().position, 20);
    EXPECT_EQ(state().streamActive, 1u);
    EXPECT_NE(cd.continuousRead, 0u);

    // Pause has to end the stream in the library's state and also reach the controller. No clock
    // runs after it, so the controller is still busy with it.
    args(0x09, 0, kResult);
    mirrored.control(core());
    EXPECT_EQ(state().streamActive, 0u);
    EXPECT_EQ(state().reading, 0u);
    EXPECT_TRUE(cd.commandBusy) << "Pause reached the controller";
}

// The record has 24 bytes: minute, second and frame in BCD with a zero byte, the file size in four
// bytes, and 16 bytes of name.
TEST_F(StockCd, SearchFileWritesTheRecordWithSlashedName) {
    struct Case {
        const char* name;
        const char* placed;
        std::vector<std::uint8_t> nameField;
    };
    // The name as the record keeps it: a short one is padded with zeros to 16 bytes, a longer one
    // is cut there and has no terminator.
    const auto field = [](std::string_view s) {
        std::vector<std::uint8_t> out(16, 0);
        std::memcpy(out.data(), s.data(), std::min<std::size_t>(s.size(), 16));
        return out;
    };
    const Case cases[] = {
        {"\\A.BIN;1", "A.BIN", field("/A.BIN;1")},
        {"\\LONGDIRX\\MUSIC.BIN;1", "LONGDIRX\\MUSIC.BIN", field("/LONGDIRX/MUSIC.")}, // 21 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view n(c.name);
        // Marks 32 bytes, eight more than the record, so a write past its end shows.
        std::memset(core().ram + mainRamOffset(kRecord), 0xEE, 32);
        std::memcpy(core().ram + mainRamOffset(kName), n.data(), n.size());
        // The string_view leaves out the terminator, which the guest's string needs, above all
        // when a shorter name follows a longer one.
        core().ram[mainRamOffset(kName) + n.size()] = 0;
        args(kRecord, kName);
        libcd.searchFile(core());
        EXPECT_EQ(core().regs.r[kV0], kRecord);
        const Iso9660Writer::Placed p = iso.placed.at(c.placed);
        const std::uint32_t t = p.lba + 150;
        const std::vector<std::uint8_t> record = ram(kRecord, 24);
        EXPECT_EQ(record[0], psx::cd::toBcd(t / 4500));
        EXPECT_EQ(record[1], psx::cd::toBcd((t / 75) % 60));
        EXPECT_EQ(record[2], psx::cd::toBcd(t % 75));
        EXPECT_EQ(record[3], 0);
        std::uint32_t size = 0;
        std::memcpy(&size, record.data() + 4, 4);
        EXPECT_EQ(size, p.length);
        EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 8, record.end()), c.nameField);
        EXPECT_EQ(ram(kRecord + 24, 1)[0], 0xEE) << "nothing past the record";
        // Finding a file also positions the drive at it, so a CdRead may follow without a Setloc.
        EXPECT_EQ(state().position, static_cast<std::int32_t>(p.lba));
    }
    LogCapture log;
    const char missing[] = "\\NONE.BIN;1";
    // sizeof takes the terminator along. The path in the log line shows that the lookup works on
    // the slashed form of the guest's name.
    std::memcpy(core().ram + mainRamOffset(kName), missing, sizeof missing);
    args(kRecord, kName);
    libcd.searchFile(core());
    EXPECT_EQ(core().regs.r[kV0], 0u);
    EXPECT_TRUE(log.contains("CdSearchFile: '/NONE.BIN;1' not found on the disc image"));
}

TEST_F(StockCd, GetSectorStreamsRawBytesAcrossCalls) {
    LogCapture log;
    // CdGetSector's answers run opposite to CdRead's: 1 is the failure here and 0 the success
    // further down.
    args(kDest, 250);
    libcd.getSector(core());
    EXPECT_EQ(core().regs.r[kV0], 1u);
    EXPECT_TRUE(log.contains("CdGetSector(dest=0x80100000, 250 words) with no Setloc; no sector to serve"));

    ASSERT_EQ(setloc(20), 1u);
    const auto first = raw(20), second = raw(21);
    const auto bytes = [](const std::array<std::uint8_t, 2352>& r, std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(r.begin() + from, r.begin() + to);
    };
    // Taken after the two raw() reads above, which go to the same disc and must not count among
    // the stream's own lookups.
    const std::uint64_t fillsBefore = disc.statistics().lookups;
    for (std::uint32_t call = 0; call < 2; ++call) {
        // 250 words are 1000 bytes, so the second call's destination continues where the first one
        // ended.
        args(kDest + call * 1000, 250);
        libcd.getSector(core());
        EXPECT_EQ(core().regs.r[kV0], 0u);
    }
    EXPECT_EQ(ram(kDest, 1000), bytes(first, 12, 1012));
    EXPECT_EQ(ram(kDest + 1000, 1000), bytes(first, 1012, 2012));
    EXPECT_EQ(disc.statistics().lookups - fillsBefore, 1u) << "the sector is read once";
    // The first sector has 2352 - 2012 = 340 bytes left, so the other 660 come from the second,
    // again from byte 12 on: 12 + 660 = 672. The sync bytes are left out at the crossing.
    args(kDest + 2000, 250);
    libcd.getSector(core());
    std::vector<std::uint8_t> expected = bytes(first, 2012, 2352);
    const std::vector<std::uint8_t> next = bytes(second, 12, 672);
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(ram(kDest + 2000, 1000), expected);
    // The sector being served is 21, while the position already names the one to fetch after it.
    EXPECT_EQ(state().sectorLba, 21);
    EXPECT_EQ(state().position, 22);
}

TEST_F(StockCd, CommandAnswersAndTheirRefusals) {
    LogCapture log;
    // Filled with a marker, so that zeros afterwards prove a refused command writes its answer
    // too.
    std::memset(core().ram + mainRamOffset(kResult), 0xEE, 8);
    args(0x14, 0, kResult);
    libcd.control(core());
    EXPECT_EQ(core().regs.r[kV0], 0u) << "GetTD without a parameter is refused";
    EXPECT_EQ(ram(kResult, 8), std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(log.contains("stock command 0x14 refused: the disc TOC, track or layout is unavailable"));

    args(0x13, 0, kResult);
    libcd.control(core());
    EXPECT_EQ(core().regs.r[kV0], 1u);
    EXPECT_TRUE(state().responseValid);
    // The status byte, then the first and the last track number, both 1 on this single-track
    // image; the rest of the eight bytes is zero.
    EXPECT_EQ(ram(kResult, 8), (std::vector<std::uint8_t>{game().cdController.status, 0x01, 0x01, 0, 0, 0, 0, 0}));

    // A refused GetlocL: sync publishes the zeroed answer and answers complete.
    args(0x10, 0, kResult);
    libcd.control(core());
    EXPECT_EQ(core().regs.r[kV0], 0u);
    EXPECT_TRUE(log.contains("stock command 0x10 refused: no sector header is latched"));
    // Marked again, so the zeros below come from sync and not from the refused command before it.
    std::memset(core().ram + mainRamOffset(kResult), 0xEE, 8);
    args(0, kResult);
    libcd.sync(core());
    EXPECT_EQ(core().regs.r[kV0], 2u);
    EXPECT_EQ(ram(kResult, 8), std::vector<std::uint8_t>(8, 0));

    // GetTN with no disc open.
    game().cdController.disc = nullptr;
    args(0x13, 0, kResult);
    libcd.control(core());
    EXPECT_EQ(core().regs.r[kV0], 0u);
    // The GetTN made while the disc was present succeeded, so only this one is logged.
    EXPECT_EQ(log.count("stock command 0x13 refused: the disc TOC, track or layout is unavailable"), 1u);
}

TEST_F(StockCd, BindInstallsEveryNonZeroEntryAndTheServicesFindTheLibrary) {
    psx::cd::StockLibcd bound;
    bound.readEntry = 0x80020000;
    bound.syncEntry = 0x80020100;
    bound.searchFileEntry = 0x80020200;
    // The address of a pointer in guest RAM, not a function to replace, so it does not add to the
    // three services counted below.
    bound.readyCallbackSlot = 0x80011100;
    bound.bind(game());
    EXPECT_EQ(state().libcd, &bound);
    EXPECT_TRUE(game().cdController.stockDelivers);
    EXPECT_EQ(game().platformHle.count(), 3);
    // Calls the service found at the guest address, as an executor does. It takes only the core,
    // so a working read shows that it reaches the library through the state that bind set.
    const PlatformHle::Service read = game().platformHle.lookup(0x80020000);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(setloc(20), 1u);
    args(1, kDest, 0);
    read(&core());
    EXPECT_EQ(core().regs.r[kV0], 1u);
    EXPECT_EQ(state().position, 21);

    psx::cd::GuestInterruptLibcd interrupting;
    interrupting.readyCallbackSlot = 0x80011100;
    interrupting.bind(game());
    EXPECT_FALSE(game().cdController.stockDelivers) << "a library that delivers on interrupts";
}

TEST_F(StockCd, AFifthOwedReadIsRefusedAndAnEmptySlotDeliversNothing) {
    LogCapture log;
    psx::cd::GuestInterruptLibcd owing;
    owing.readEntry = 0x80020000;
    owing.readyCallbackSlot = 0x80011100;
    owing.oweOnLanding = 1;
    owing.readTiming = psx::cd::ReadTiming::atOnce;
    owing.bind(game());
    ASSERT_EQ(setloc(20), 1u);
    // One Setloc serves all five reads, as each success moves the position on. Four completions
    // fit in the queue; the fifth read still delivers its data and answers 1, and only its
    // completion is lost, with a log line.
    for (int i = 0; i < 5; ++i) {
        args(1, kDest, 0x80);
        owing.read(core());
        EXPECT_EQ(core().regs.r[kV0], 1u) << "the read itself succeeds";
    }
    EXPECT_EQ(game().cdController.owedCount, 4);
    EXPECT_EQ(log.count("stock CdRead of 1 sector(s) completed but its completion could NOT be queued"), 1u);

    ASSERT_EQ(setloc(20), 1u);
    EXPECT_EQ(cdRead(1, 0x80), 1u);
    EXPECT_EQ(game().cdController.owedCount, 4) << "the plain library owes nothing";

    // The completions fall due; the slot holds no callback.
    game().cdController.irqEnable = 0x1F;
    game().hle.I_MASK = 1u << kIrqCdrom;
    machine.advanceClock(100);
    ASSERT_TRUE(psx::cd::readyCompletionOwed(core()));
    // With an empty slot there is nothing to call. The interrupt is taken and the miss counted,
    // but the response is not acknowledged, so it is still owed afterwards.
    EXPECT_EQ(owing.deliverOnInterrupt(core()), 1);
    EXPECT_EQ(state().completionsUndelivered, 1u);
    EXPECT_TRUE(psx::cd::readyCompletionOwed(core())) << "the response stays queued";
}

TEST_F(StockCd, ALandingIsPublishedAsAnImageOrRefused) {
    LogCapture log;
    // LBA, sector count, destination and length in bytes: 2 * 2048 = 4096.
    const psx::cd::StockReadLanding landing{20, 2, kDest, 4096};
    const std::optional<psx::code_module::Digest> d =
        psx::code_module::publishStockReadLanding(core(), landing, {});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->hex, psx::code_module::digest(ram(kDest, 4096)).hex);
    // The catalog is asked by physical address, so 0x80100000 becomes 0x100000, and the 4096 bytes
    // end at 0x101000.
    EXPECT_TRUE(core().imageCatalog().resolve(GuestAddressRange{0x100000, 0x101000}).has_value());
    EXPECT_FALSE(psx::code_module::publishStockReadLanding(core(), landing, {0, 0x100800}).has_value())
        << "a window that does not hold the landing";

    // 0x1FF000 + 0x2000 = 0x201000, which is 0x1000 past the end of the 2 MB of main RAM.
    const psx::cd::StockReadLanding outside{20, 1, 0x801FF000, 0x2000};
    EXPECT_FALSE(psx::code_module::publishStockReadLanding(core(), outside, {}).has_value());
    EXPECT_TRUE(log.contains("stock CdRead landing of 8192 byte(s) at 0x801FF000 from LBA 20 was NOT published as an "
                             "image: the landed range is empty or does not fit guest main RAM"));
    // The refusal is not just logged: it leaves an exit pending, so the next run ends as a fault
    // with the reason instead of going on with code that was not published.
    const psx::cpu::ExecutionResult exit =
        core().recompExecutor().executeUntilExit(0x80030000, psx::cpu::ExecutionBudget{1000, 1000});
    EXPECT_EQ(exit.reason, psx::cpu::ExecutionExitReason::fault);
    EXPECT_EQ(exit.detail, "stock CdRead landing refused: the landed range is empty or does not fit guest main RAM");
}


TEST_F(StockCd, AHeldCompletionIsPostedWhenTheOutermostHoldEnds) {
    psx::cd::CdController& cd = game().cdController;
    cd.irqEnable = 0x1F;
    game().hle.I_MASK = 1u << kIrqCdrom;
    // Queues one completion directly, without a CdRead, so that the holds are the one thing that
    // can delay it.
    ASSERT_TRUE(cd.postDataReadyAfterRead(20, 1, 0x80, psx::cd::ReadTiming::atOnce));
    {
        psx::cd::OwedCompletionHold outer(core());
        {
            psx::cd::OwedCompletionHold inner(core());
            // Long enough for the completion to fall due, so it is the hold and not the timing
            // that keeps it back.
            machine.advanceClock(1000);
        }
        EXPECT_TRUE(cd.owedHold) << "the inner hold does not release";
        EXPECT_TRUE(cd.queueEmpty());
        EXPECT_EQ(cd.owedCount, 1);
    }
    // The release posts the completion by itself: no clock runs between the end of the block and
    // these checks.
    EXPECT_FALSE(cd.owedHold);
    EXPECT_EQ(cd.owedCount, 0);
    EXPECT_TRUE(psx::cd::readyCompletionOwed(core()));

    std::array<std::uint8_t, 1> status{};
    // An index other than the 1 that the interrupt flags need, so the check below can tell a
    // restored register from an untouched default.
    cd.index = 2;
    EXPECT_EQ(psx::cd::acknowledgeCurrentCdResponse(core(), status), psx::cd::kCdcDataReady);
    EXPECT_EQ(status[0], cd.status);
    EXPECT_EQ(cd.index, 2u) << "the index register is restored";
    EXPECT_TRUE(cd.queueEmpty());
    EXPECT_EQ(game().hle.I_STAT & (1u << kIrqCdrom), 0u);
    EXPECT_FALSE(psx::cd::readyCompletionOwed(core()));
    // 0 is no response type, so callers can tell an empty queue from an answer.
    EXPECT_EQ(psx::cd::acknowledgeCurrentCdResponse(core(), status), 0) << "nothing queued";
}

TEST_F(StockCd, ArmingSetsTheCdBitOnce) {
    game().hle.I_MASK = 0x001;
    // The CD's bit is 1 << 2, and the bit already set stays: 0x001 | 0x004 = 0x005. The answer
    // tells whether the call changed the mask, so the second call answers false.
    EXPECT_TRUE(psx::cd::armCdInterrupt(core()));
    EXPECT_EQ(game().hle.I_MASK, 0x005u);
    EXPECT_FALSE(psx::cd::armCdInterrupt(core()));
}

// After a ReadN with no native CdRead bound, the library runs the guest's ready callback until the guest
// pauses or stops the drive through the library or empties the callback slot, gives up after 65536 runs, or
// stops when a run ends in an exit; the guest's registers are the caller's again afterwards.
TEST_F(StockCd, FiniteReadRunsTheReadyCallbackUntilTheGuestPauses) {
    // The slot holds the address of the callback, so the test writes the host routine's address
    // into it below.
    constexpr std::uint32_t kSlot = 0x80011100;
    enum class End { pause, never, exit };
    struct Case {
        const char* name;
        End end;
        int calls;
        const char* line;
    };
    const Case cases[] = {
        {"paused from the third run", End::pause, 3, "stock read complete: 3 ready-callback invocation(s)"},
        {"never paused", End::never, 65536,
         "stock read did not terminate after 65536 sectors; the guest never issued Pause/Stop. Read abandoned; "
         "treat its data as incomplete."},
        {"the second run exits", End::exit, 2, nullptr}, // last: the exit it requests stays pending
    };
    // readEntry stays unset, which is what makes ReadN run the callback inside control and not
    // leave the stream to the pump.
    psx::cd::StockLibcd driver;
    driver.readyCallbackSlot = kSlot;
    driver.bind(game());
    // The callback captures these by reference, so one routine serves all the cases; each case
    // sets them before its ReadN.
    int calls = 0;
    int stopAt = 0;
    End end = End::pause;
    const std::uint32_t ready = machine.hostRoutine([&](Core& c) {
        ++calls;
        if (c.regs.r[kA0] != 1 || c.regs.r[kA1] != 0) ADD_FAILURE() << "the ready callback gets (1, 0)";
        if (calls != stopAt) return;
        if (end == End::pause) {
            // Pauses the way a guest does, by calling control from inside the callback, so the
            // library is entered again while its outer control call is still running the loop.
            c.regs.r[kA0] = 0x09;
            c.regs.r[kA1] = 0;
            c.regs.r[kA2] = 0;
            driver.control(c);
        } else if (end == End::exit) {
            psx::cpu::requestExecutionExit(c, psx::cpu::ExecutionExitReason::processExit);
        }
    });
    core().mem_w32(kSlot, ready, psx::cpu::ExecutableWriteSource::mapped_store);
    tallow::enable_channel("cd", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        end = c.end;
        // calls counts up from 1, so -1 is never reached and the callback neither pauses nor
        // exits.
        stopAt = c.end == End::never ? -1 : c.calls;
        ASSERT_EQ(setloc(20), 1u);
        LogCapture log;
        args(0x06, 0, kResult);
        // Stack pointer and return address get recognisable values, so a run of the callback that
        // failed to put them back would show in the comparison.
        core().regs.r[psx::cpu::kSp] = 0x801FFF00;
        core().regs.r[psx::cpu::kRa] = 0x80012344;
        const GuestRegisters before = core().regs;
        driver.control(core());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(state().finiteReadActive, 0u);
        GuestRegisters after = core().regs;
        // v0 carries control's own answer and is left out; everything else in the register file
        // has to match byte for byte.
        after.r[kV0] = before.r[kV0];
        EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0) << "the registers are restored";
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        }
        const psx::cpu::ExecutionResult* pending = core().executionControl().pending();
        if (c.end == End::exit) {
            ASSERT_NE(pending, nullptr) << "the exit is handed on";
            EXPECT_EQ(pending->reason, psx::cpu::ExecutionExitReason::processExit);
            // An exit is neither a completion nor a give-up, so neither of the two log lines may
            // appear.
            EXPECT_EQ(log.count("stock read"), 0u);
        } else {
            EXPECT_EQ(pending, nullptr);
            // Giving up does not pretend that the guest paused: the state still says reading.
            EXPECT_EQ(state().reading, c.end == End::pause ? 0u : 1u);
        }
    }
    tallow::enable_channel("cd", false);
}

// The field-paced pump feeds a streaming read to the ready callback: one sector when nothing has passed
// and nothing is due, none while the drive is ahead, and otherwise the sectors due (at most three) but no
// more than one per field it is given.
TEST_F(StockCd, StreamPumpFeedsTheReadyCallbackAtTheDrivesPace) {
    constexpr std::uint32_t kSlot = 0x80011100;
    psx::cd::StockLibcd streaming;
    streaming.readEntry = 0x80020000; // a native CdRead is bound: ReadN leaves the stream to the pump
    streaming.readyCallbackSlot = kSlot;
    streaming.bind(game());
    psx::cd::CdController& cd = game().cdController;
    int calls = 0;
    // Does what a real ready callback does: acknowledges the response, requests the data and takes
    // 512 words, which are 2048 bytes. Without taking the sector the drive could not move on to
    // the next one the pump needs.
    const std::uint32_t ready = machine.hostRoutine([&](Core& c) {
        ++calls;
        std::array<std::uint8_t, 1> status{};
        if (psx::cd::acknowledgeCurrentCdResponse(c, status) != psx::cd::kCdcDataReady)
            ADD_FAILURE() << "the callback runs for a data-ready response";
        c.game->cdController.write(0, 0);
        c.game->cdController.write(3, 0x80); // take the sector
        std::array<std::uint32_t, 512> words{};
        c.game->cdController.dmaRead(words.data(), 512);
    });
    core().mem_w32(kSlot, ready, psx::cpu::ExecutableWriteSource::mapped_store);
    // Twenty fields pass before the stream starts.
    machine.advanceClock(20 * psx::frame::displayFieldCpuTicks(1, 1, psx::frame::milliHz(psx::frame::kNtscFieldRate)));
    const std::uint64_t field = game().timing.displayField().field;
    // Allows for one field fewer than the clock was advanced by; the test needs many fields behind
    // it, not an exact number.
    ASSERT_GE(field, 19u);

    ASSERT_EQ(setloc(20), 1u);
    args(0x06, 0, kResult);
    streaming.control(core());
    ASSERT_EQ(state().streamActive, 1u);
    streaming.pumpStream(core(), 4);
    EXPECT_EQ(calls, 1) << "nothing passed and nothing due: exactly one sector";
    // The first pump sets the origin from which later ones count: the field and the head position
    // at that moment.
    ASSERT_TRUE(state().streamOrigin.has_value());
    EXPECT_EQ(state().streamOrigin->displayField, field);
    EXPECT_EQ(state().streamOrigin->headLba, 20u);

    LogCapture log;
    tallow::enable_channel("cdpace", true);
    // Moves the origin's head back by two, so the drive seems to have passed two sectors in no
    // time at all.
    state().streamOrigin = psx::cd::StreamOrigin{field, static_cast<std::uint32_t>(cd.headLba) - 2};
    streaming.pumpStream(core(), 4);
    tallow::enable_channel("cdpace", false);
    EXPECT_EQ(calls, 1) << "the drive is ahead";
    EXPECT_TRUE(log.contains("holding: the head passed 2 sector(s) in 0 field(s) at 75/s; the drive is ahead"));

    // Counted from field 0, twenty fields owe far more than the cap of three.
    state().streamOrigin = psx::cd::StreamOrigin{0, static_cast<std::uint32_t>(cd.headLba)};
    // One sector was delivered before, and a limit of two fields allows two more although three
    // are due: 1 + 2 = 3.
    streaming.pumpStream(core(), 2);
    EXPECT_EQ(calls, 3) << "no more than the fields given";
    // With ten fields given, the cap of three decides: 3 + 3 = 6.
    streaming.pumpStream(core(), 10);
    EXPECT_EQ(calls, 6) << "no more than three";
    streaming.pumpStream(core(), 0);
    EXPECT_EQ(calls, 6);
}

// The pure calculation behind the pump: the sectors the drive should have passed in the given
// fields, less those it did pass, held between 0 and 3.
TEST(StreamPace, SectorsDueCapAtThree) {
    struct Case {
        std::uint64_t fields;
        std::uint32_t passed;
        int rate;
        std::uint32_t due;
    };
    // 60 NTSC fields are a little over a second: 75 sectors at 1x, 150 at 2x.
    const Case cases[] = {{0, 0, 75, 0}, {60, 74, 75, 1}, {60, 75, 75, 0}, {60, 0, 150, 3},
                          {60, 148, 150, 2}, {60, 200, 150, 0}, {1, 0, 75, 1}};
    // Worked through: 75 - 74 = 1 is due, 150 - 0 is capped to 3, and 150 - 148 = 2. With 200
    // passed the unsigned difference must not wrap, so the answer is 0. One field at 75/s is about
    // 1.25 sectors, rounded down to 1.
    for (const Case& c : cases)
        EXPECT_EQ(psx::cd::streamSectorsDue({c.fields, c.passed}, c.rate, psx::frame::kNtscFieldRate), c.due)
            << c.fields << " fields, " << c.passed << " passed at " << c.rate;
    // A field rate of zero gives no elapsed time to count with, so nothing is due.
    EXPECT_EQ(psx::cd::streamSectorsDue({60, 0}, 75, {0, 1}), 0u);
}

} // namespace
} // namespace zentrix::test
