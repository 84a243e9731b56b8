// The pad-frame probes as the pad service runs them: the guest-poke setting accepted or refused whole,
// pokes read by a guest program built by the test on every pad frame, and the shots and RAM dumps at
// listed pad frames.
#include "psx/debug/pad_frame_probes.h"

#include "executor_fixture.h"
#include "guest_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "cpu/recomp_executor.h"
#include "psx/game/game.h"
#include "psx/input/pad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::CvarOverride;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;

// First of three consecutive words that the pokes aim at; the tests compare all three, so a write
// of the wrong width or at the wrong address shows up in a neighbour.
constexpr std::uint32_t kPoked = 0x80170100;
// Holds the address of the host routine that stands for one pad frame; the guest test stores it
// here before execution starts.
constexpr std::uint32_t kNextField = 0x80170080;
// Results of the guest run: three rows of 12 bytes, one per field, then an end marker at offset
// 36.
constexpr std::uint32_t kResults = 0x80180000;

// Runs in a directory of its own: the pad recording's sink, shots and dumps go under scratch/.
class PadFrameProbesTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    // Runs before the members are destroyed, so the process has already left the temporary
    // directory when `dir` goes away.
    void TearDown() override { std::filesystem::current_path(home); }

    Core& core() { return machine.core(); }
    // Resets the three words to a known pattern, so bytes a poke leaves alone can be told from
    // bytes it wrote.
    void fill(std::uint32_t value) {
        for (std::uint32_t i = 0; i < 3; ++i)
            core().mem_w32(kPoked + 4 * i, value, ExecutableWriteSource::debugger);
    }

    TempDir dir{"pad-probes"};
    std::filesystem::path home;
    GuestMachine machine;
};

TEST_F(PadFrameProbesTest, ThePokeSettingIsTakenOrRefusedWhole) {
    struct Case {
        const char* setting;
        std::vector<std::uint32_t> words; // the three words after one pad frame over 0xAAAAAAAA
        std::vector<const char*> logged;
        bool refused;
    };
    const char* const kRefusal =
        " REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; nothing is poked";
    // Memory is little-endian: a poke without a width stores only the low byte, so 1234 turns
    // 0xAAAAAAAA into 0xAAAAAA34, while the log still shows the full value. BEEF at 80170102 with
    // width 2 fills the upper half of the first word, giving 0xBEEFAAAA. In the fourth setting the
    // first entry is well formed, yet its word stays 0xAAAAAAAA because the second entry has a
    // field too many.
    const Case cases[] = {
        {"80170100:1234",
         {0xAAAAAA34, 0xAAAAAAAA, 0xAAAAAAAA},
         {"[poke] every frame: [80170100] = 1234 (1 byte(s))"},
         false},
        {"0x80170102:0xBEEF:2,80170104:CAFEF00D:4,80170108:7:1",
         {0xBEEFAAAA, 0xCAFEF00D, 0xAAAAAA07},
         {"every frame: [80170102] = BEEF (2 byte(s))", "every frame: [80170104] = CAFEF00D (4 byte(s))",
          "every frame: [80170108] = 7 (1 byte(s))"},
         false},
        {"80170100:12:3",
         {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA},
         {"[poke:error] ZENTRIX_GUEST_POKE=80170100:12:3"},
         true},
        {"80170104:5:4,80170100:12:1:4",
         {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA},
         {"=80170104:5:4,80170100:12:1:4"},
         true},
        {"80170100", {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA}, {"ZENTRIX_GUEST_POKE=80170100 REFUSED"}, true},
        {"", {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const CvarOverride poke("ZENTRIX_GUEST_POKE", c.setting);
        LogCapture log;
        fill(0xAAAAAAAA);
        // New probes for each setting, so pokes taken from one case can't carry into the next.
        psx::debug::PadFrameProbes probes;
        probes.service(machine.game(), 0);
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(machine.ramWord(kPoked + 4 * i), c.words[i]) << i;
        for (const char* line : c.logged)
            EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_EQ(log.count(kRefusal), c.refused ? 1u : 0u);
        EXPECT_EQ(probes.pokes.empty(), c.refused || *c.setting == '\0');
    }
}

TEST_F(PadFrameProbesTest, AGuestReadsItsPokesOnEveryPadFrame) {
    const CvarOverride poke("ZENTRIX_GUEST_POKE", "80170100:1234,80170104:5678:2");
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(POKED_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;
    unsigned fields = 0;
    // The guest's call back into the host: it counts the field and runs the real pad service,
    // which applies the pokes before the guest goes on.
    const std::uint32_t routine = machine.hostRoutine([&](Core&) {
        ++fields;
        machine.game().pad.serviceFrame();
    });
    core().mem_w32(kNextField, routine, ExecutableWriteSource::debugger);
    // The budget bounds the run, so a guest that never exits ends with a different reason and
    // fails the check below instead of hanging the test.
    const psx::cpu::ExecutionResult r = core().recompExecutor().executeUntilExit(
        core().regs.pc, psx::cpu::ExecutionBudget{1u << 24, 1u << 20});
    EXPECT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;
    EXPECT_EQ(fields, 3u);
    // Three rows of 12 bytes end at offset 36, so the marker is the word straight after the last
    // row.
    EXPECT_EQ(machine.ramWord(kResults + 36), 0x600DF00Du);
    for (std::uint32_t field = 0; field < 3; ++field) {
        SCOPED_TRACE(testing::Message() << "field " << field);
        EXPECT_EQ(machine.ramWord(kResults + 12 * field), 0xAAAAAA34u) << "no width writes one byte";
        EXPECT_EQ(machine.ramWord(kResults + 12 * field + 4), 0xAAAA5678u);
        EXPECT_EQ(machine.ramWord(kResults + 12 * field + 8), 0xAAAAAAAAu);
    }
}

TEST_F(PadFrameProbesTest, ShotsAndDumpsAtTheirPadFrames) {
    // The two lists differ in separator and are both out of order; the frames must still be picked
    // out correctly.
    const CvarOverride shots("ZENTRIX_PAD_SHOT_AT", "4 2");
    const CvarOverride dumps("ZENTRIX_PAD_DUMP_AT", "3,1");
    LogCapture log;
    for (std::uint8_t frame = 0; frame < 6; ++frame) {
        // Stamps the frame number into RAM before the service runs, so a dump's content tells
        // which frame it was taken on. Numbering starts at 0.
        core().ram[0x100] = frame;
        machine.game().pad.serviceFrame();
    }
    for (const int frame : {2, 4}) {
        const std::string path = "scratch/screenshots/padshot_" + std::to_string(frame) + ".ppm";
        EXPECT_TRUE(log.contains("[padrec] shot at replay-frame " + std::to_string(frame) + " -> " + path));
        std::ifstream in(path, std::ios::binary);
        // Starts as two NULs, so a file that is missing or too short can't pass for a binary PPM,
        // whose first bytes are P6.
        std::string magic(2, '\0');
        in.read(magic.data(), 2);
        EXPECT_EQ(magic, "P6") << path;
    }
    EXPECT_EQ(log.count("shot at replay-frame"), 2u);
    std::vector<std::string> dumped;
    for (const auto& entry : std::filesystem::directory_iterator("scratch/bin"))
        if (entry.path().filename().string().starts_with("padram_") ||
            entry.path().filename().string().starts_with("padscene_"))
            dumped.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(dumped.begin(), dumped.end());
    EXPECT_EQ(dumped, (std::vector<std::string>{"padram_1.bin", "padram_1.bin.spad", "padram_3.bin",
                                                "padram_3.bin.spad", "padscene_1.txt", "padscene_3.txt"}));
    for (const int frame : {1, 3}) {
        std::ifstream in("scratch/bin/padram_" + std::to_string(frame) + ".bin", std::ios::binary);
        // The offset of the stamp written above. If the file can't be read, get() returns
        // end-of-file, which matches neither frame.
        in.seekg(0x100);
        EXPECT_EQ(in.get(), frame) << "the RAM of pad frame " << frame;
    }
}

// Shots and dumps keep the scratch/ rule: with their folders linked out of scratch/, nothing is written
// where the links point, and the shot and the RAM dump each say their refusal (the scene beside the RAM
// is left out quietly).
TEST_F(PadFrameProbesTest, ShotsAndDumpsWriteNothingThroughALinkedFolder) {
    std::filesystem::create_directories("scratch");
    std::filesystem::create_directories("outside");
    // The target is given through `dir.path()` because a relative link target would be resolved
    // from scratch/, not from the current directory.
    std::filesystem::create_directory_symlink(dir.path() / "outside", "scratch/screenshots");
    std::filesystem::create_directory_symlink(dir.path() / "outside", "scratch/bin");
    const CvarOverride shots("ZENTRIX_PAD_SHOT_AT", "1");
    const CvarOverride dumps("ZENTRIX_PAD_DUMP_AT", "1");
    LogCapture log;
    for (int frame = 0; frame < 3; ++frame)
        machine.game().pad.serviceFrame();
    // Both links lead to this one folder, so a single check covers the shot, the RAM dump and the
    // scene.
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
    EXPECT_TRUE(log.contains("'scratch/screenshots/padshot_1.ppm' goes through 'scratch/screenshots', which is a "
                             "link; a path under scratch/ must not go through a link"));
    EXPECT_TRUE(log.contains("'scratch/bin/padram_1.bin' goes through 'scratch/bin', which is a link; a path under "
                             "scratch/ must not go through a link"));
}

} // namespace
