// RAM snapshots at the end of fields: the "every" schedule up to its cap, a list of fields in any order and
// base, a list with one bad item that schedules nothing, a snapshot that cannot be written or whose folder
// is a link, and SIGUSR1, taken at the next field end through the field turn.
#include "psx/debug/snapshotter.h"

#include "executor_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "psx/frame/field_turn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using psx::debug::Snapshotter;
using zentrix::test::CvarOverride;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;

// Runs in a directory of its own: snapshots go under the working directory's scratch/.
class SnapshotterTest : public zentrix::test::ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override { std::filesystem::current_path(home); }

    // The fields of the snapshot files on disk, each checked against its scratchpad file.
    static std::set<unsigned> snapshots() {
        std::set<unsigned> fields;
        const std::filesystem::path raw = "scratch/raw";
        if (!std::filesystem::exists(raw)) return fields;
        for (const auto& entry : std::filesystem::directory_iterator(raw)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".spad")) continue;
            EXPECT_TRUE(name.starts_with("snap_") && name.ends_with(".bin")) << name;
            EXPECT_EQ(entry.file_size(), std::uintmax_t{kRamSize}) << name;
            EXPECT_EQ(std::filesystem::file_size(entry.path().string() + ".spad"),
                      std::uintmax_t{kScratchSize});
            fields.insert(static_cast<unsigned>(std::stoul(name.substr(5))));
        }
        return fields;
    }
    static int firstByte(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return in.get();
    }

    TempDir dir{"snapshotter"};
    std::filesystem::path home;
};

TEST_F(SnapshotterTest, SchedulesWriteTheirFieldsUpToTheCap) {
    struct Case {
        const char* every;
        const char* at;
        const char* max;
        std::set<unsigned> written;
        std::vector<unsigned> capped;
        const char* logged;
    };
    const Case cases[] = {
        {"100", "", "8", {100, 200, 300, 400, 500, 600, 700, 800}, {900, 1000}, ""},
        {"0", "10, 5, 0x14", "8", {5, 10, 20}, {}, ""},
        {"0", "10 5\t0x14,017", "8", {5, 10, 15, 20}, {}, ""},
        {"0",
         "10, 5, 0x14, five",
         "8",
         {},
         {},
         "[cfg:error] ZENTRIX_SNAP_AT='10, 5, 0x14, five' is not a list of frame numbers; nothing is "
         "scheduled"},
        {"400", "5", "2", {5, 400}, {800}, ""},
        {"-3", "", "8", {}, {}, ""},
        {"500",
         "",
         "0",
         {},
         {500, 1000},
         "[snap:warn] ZENTRIX_SNAP_MAX=0 reached; frame 500 (scheduled) not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "every=" << c.every << " at='" << c.at << "' max=" << c.max);
        std::filesystem::remove_all("scratch");
        const CvarOverride every("ZENTRIX_SNAP_EVERY", c.every);
        const CvarOverride at("ZENTRIX_SNAP_AT", c.at);
        const CvarOverride max("ZENTRIX_SNAP_MAX", c.max);
        LogCapture log;
        Snapshotter snapshotter;
        for (unsigned field = 1; field <= 1000; ++field) {
            core().ram[0] = static_cast<std::uint8_t>(field);
            core().scratch[0] = static_cast<std::uint8_t>(~field);
            snapshotter.tick(core(), field);
        }
        EXPECT_EQ(snapshots(), c.written);
        EXPECT_EQ(snapshotter.written, c.written.size());
        for (unsigned field : c.written) {
            const std::string path = "scratch/raw/snap_" + std::to_string(field) + ".bin";
            EXPECT_EQ(firstByte(path), static_cast<std::uint8_t>(field)) << path;
            EXPECT_EQ(firstByte(path + ".spad"), static_cast<std::uint8_t>(~field)) << path;
            EXPECT_TRUE(log.contains("[snap] guest RAM -> " + path + " (+ .spad)"));
        }
        EXPECT_EQ(log.count("reached; frame"), c.capped.size());
        for (unsigned field : c.capped)
            EXPECT_TRUE(log.contains("reached; frame " + std::to_string(field) + " (scheduled) not written"));
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(SnapshotterTest, ASnapshotThatCannotBeWrittenIsOneErrorAndDoesNotCount) {
    const CvarOverride every("ZENTRIX_SNAP_EVERY", "1");
    const CvarOverride max("ZENTRIX_SNAP_MAX", "1");
    std::ofstream("scratch") << "a file where the directory would go";
    LogCapture log;
    Snapshotter snapshotter;
    snapshotter.tick(core(), 1);
    EXPECT_EQ(snapshotter.written, 0u);
    EXPECT_EQ(log.count("[snap:error] cannot create the directory for 'scratch/raw/snap_1.bin'"), 1u);
    std::filesystem::remove("scratch");
    snapshotter.tick(core(), 2);
    EXPECT_EQ(snapshotter.written, 1u);
    EXPECT_EQ(snapshots(), (std::set<unsigned>{2}));
}

// Snapshots keep the scratch/ rule: through a linked scratch/raw nothing is written, each refusal is one
// error naming the link, and none counts against the cap.
TEST_F(SnapshotterTest, ASnapshotIsNeverWrittenThroughALinkedFolder) {
    const CvarOverride at("ZENTRIX_SNAP_AT", "1,2");
    std::filesystem::create_directories("scratch");
    std::filesystem::create_directories("outside");
    std::filesystem::create_directory_symlink(dir.path() / "outside", "scratch/raw");
    LogCapture log;
    Snapshotter snapshotter;
    snapshotter.tick(core(), 1);
    snapshotter.tick(core(), 2);
    EXPECT_EQ(snapshotter.written, 0u);
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
    for (const char* field : {"1", "2"})
        EXPECT_EQ(log.count(std::string("[snap:error] 'scratch/raw/snap_") + field +
                            ".bin' goes through 'scratch/raw', which is a link; a path under scratch/ must not go "
                            "through a link"),
                  1u);
}

TEST_F(SnapshotterTest, SigusrOneWritesAtTheNextFieldEndWithinTheCap) {
    const CvarOverride every("ZENTRIX_SNAP_EVERY", "4");
    const CvarOverride max("ZENTRIX_SNAP_MAX", "2");
    const psx::frame::FieldTurn turn;
    LogCapture log;
    turn.endField(core(), 1); // the first tick installs the handler, once per process
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    turn.endField(core(), 2);
    turn.endField(core(), 3);
    EXPECT_EQ(snapshots(), (std::set<unsigned>{2})) << "the signal is taken once";
    // The signal and the schedule on one field make one snapshot.
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    turn.endField(core(), 4);
    EXPECT_EQ(snapshots(), (std::set<unsigned>{2, 4}));
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    turn.endField(core(), 5);
    EXPECT_TRUE(log.contains("[snap:warn] ZENTRIX_SNAP_MAX=2 reached; frame 5 (SIGUSR1) not written"));
    EXPECT_EQ(machine.game().snapshotter.written, 2u);
}

} // namespace
