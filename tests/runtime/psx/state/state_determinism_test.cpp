// A captured machine goes on exactly as the machine it was taken from: a guest program that keeps the root
// counters, DMA, the SPU, the pad port and a CD read from a test disc busy runs N fields, is captured,
// runs M more and hashes RAM, VRAM and sound RAM; the capture restored into a fresh machine runs the same
// M fields (the same pad input each field) and must reach the same hash. Once more with the clock started
// just below 2^32 ticks, so that the capture is taken past that point.
#include "psx/state/machine_state.h"

#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "guest_fixture.h"
#include "temp_dir.h"

#include "emucore/psx/spu/spu.h"
#include "psx/cd/disc.h"
#include "psx/core/guest_memory.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCaptureAfter = 12; // N
constexpr std::uint32_t kRunOn = 10;        // M
constexpr std::uint16_t kPadMasks[] = {0xFFFF, 0xBFFF, 0xFFE7, 0x7FFF, 0xEFFF};

std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

struct Hashes {
    std::uint64_t ram = 0, vram = 0, soundRam = 0;
    friend bool operator==(const Hashes&, const Hashes&) = default;
};

void PrintTo(const Hashes& h, std::ostream* os) {
    *os << std::hex << "ram " << h.ram << " vram " << h.vram << " sound ram " << h.soundRam;
}

class StateDeterminismTest : public ::testing::TestWithParam<std::uint64_t> {
protected:
    void SetUp() override {
        card = tallow::cvar::find("ZENTRIX_CARD");
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->apply((dir / "card.mcr").string(), tallow::cvar::Layer::runtime));
        Iso9660Writer iso;
        Bytes file(48 * 2048);
        std::uint32_t x = 0x2545F491;
        for (std::uint8_t& b : file) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        iso.addFile("DATA/STREAM.BIN", file);
        writeChd(dir / "disc.chd", dataDiscImage(iso.build()));
        placed = iso.placed.at("DATA\\STREAM.BIN");
        ASSERT_TRUE(disc.openImage(dir / "disc.chd"));
    }
    void TearDown() override { card->clear(tallow::cvar::Layer::runtime); }

    // Runs the program to the end of its field, then moves the clock to the next field as the frame loop
    // does and closes the field's sound.
    void field(GuestMachine& m, std::uint32_t index) {
        Game& game = m.game();
        game.pad.liveMask = kPadMasks[index % std::size(kPadMasks)];
        const GuestStop stop = m.runUntilExit(m.core().regs.pc);
        ASSERT_TRUE(stop.atBreak()) << stop.exit.detail;
        ASSERT_EQ(stop.breakCode, 2u);
        ASSERT_TRUE(game.timing.advanceDisplayFields({1, 1}, game.timing.displayFieldRateMilliHz()));
        game.audio.frame();
    }

    static Hashes hashes(GuestMachine& m) {
        Hashes h;
        h.ram = fnv(0xCBF29CE484222325ull, m.core().ram, kRamSize);
        const std::span<std::uint16_t> vram = m.core().gpuDevice().vram();
        h.vram = fnv(0xCBF29CE484222325ull, vram.data(), vram.size_bytes());
        std::vector<std::uint8_t> sound(sizeof(spu_cur->SPURAM));
        SPU_PeekRAM(sound.data());
        h.soundRam = fnv(0xCBF29CE484222325ull, sound.data(), sound.size());
        return h;
    }

    TempDir dir{"zentrix-state-determinism"};
    tallow::cvar::VarBase* card = nullptr;
    psx::cd::Disc disc;
    Iso9660Writer::Placed placed;
};

TEST_P(StateDeterminismTest, ACaptureRestoredIntoAFreshMachineRunsOnToTheSameHash) {
    const std::uint64_t startTicks = GetParam();
    Bytes image;
    Hashes original;
    std::uint32_t sectorsBefore = 0;
    {
        GuestMachine a;
        a.game().cdController.disc = &disc;
        if (startTicks > 0) {
            a.advanceClock(startTicks);
            ASSERT_TRUE(
                a.game().timing.advanceDisplayFields({1, 1}, a.game().timing.displayFieldRateMilliHz()));
        }
        const psx::cpu::PsxExeLoadResult loaded = a.loadExe(STATE_FIELDS_EXE);
        ASSERT_TRUE(loaded.identity) << loaded.error;
        const GuestStop start = a.runUntilExit(a.core().regs.pc);
        ASSERT_TRUE(start.atBreak() && start.breakCode == 1) << start.exit.detail;
        const std::uint32_t control = a.reg(4);
        const std::uint32_t request[2] = {placed.lba, (placed.length + 2047) / 2048};
        std::memcpy(a.core().ram + mainRamOffset(control), request, sizeof request);
        // A capture needs a committed frame record, as a running title has after its first field.
        psx::present::FrameRecord& record = a.game().framePresenter.freeSlot();
        record.reset(1, true);
        a.game().framePresenter.commitSealed(a.core(), record, 1);

        for (std::uint32_t i = 0; i < kCaptureAfter; ++i)
            ASSERT_NO_FATAL_FAILURE(field(a, i));
        EXPECT_GT(a.game().timing.emulatedCpuTicks(), startTicks > 0 ? 0xFFFFFFFFull : 0);
        sectorsBefore = a.ramWord(control + 12);
        std::string error;
        std::optional<Bytes> captured = psx::state::MachineState(a.game()).capture(error);
        ASSERT_TRUE(captured) << error;
        image = std::move(*captured);
        for (std::uint32_t i = kCaptureAfter; i < kCaptureAfter + kRunOn; ++i)
            ASSERT_NO_FATAL_FAILURE(field(a, i));
        EXPECT_EQ(a.ramWord(control + 8), kCaptureAfter + kRunOn) << "fields ended";
        EXPECT_GT(a.ramWord(control + 12), sectorsBefore)
            << "the disc was still being read after the capture (" << a.ramWord(control + 16)
            << " drive interrupts)";
        original = hashes(a);
    }

    GuestMachine b;
    b.game().cdController.disc = &disc;
    std::string error;
    ASSERT_TRUE(psx::state::MachineState(b.game()).restore(image, error)) << error;
    std::optional<Bytes> again = psx::state::MachineState(b.game()).capture(error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(*again == image) << "the fresh machine captures the image it was given";
    for (std::uint32_t i = kCaptureAfter; i < kCaptureAfter + kRunOn; ++i)
        ASSERT_NO_FATAL_FAILURE(field(b, i));
    EXPECT_EQ(hashes(b), original);
}

INSTANTIATE_TEST_SUITE_P(Clock, StateDeterminismTest,
                         ::testing::Values(std::uint64_t{0}, (std::uint64_t{1} << 32) - 3'000'000),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return info.param == 0 ? std::string("FromZero")
                                                    : std::string("AcrossTwoToThe32");
                         });

} // namespace
} // namespace zentrix::test
