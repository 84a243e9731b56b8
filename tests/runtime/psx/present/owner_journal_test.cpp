// The owner journal over a Game whose title has a debug menu: screens and their lines, rows and their
// counters, the row limit, the text for the console, the JSON line of a row (with names that would split a
// line or break a string), the developer command line, and where and when the file is written, the end
// of a run included.
#include "guest_fixture.h"
#include "temp_dir.h"

#include "psx/frame/run_end_report.h"
#include "psx/game/title_debug_menu.h"
#include "psx/host/title_catalog.h"
#include "psx/present/owner_journal.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using psx::present::HeldCause;
using psx::present::OwnerFinding;
using psx::present::OwnerJournal;
using psx::present::OwnerReason;
using psx::present::WriterKind;
using zentrix::test::LogCapture;

// The tests install their screen functions in `menu` after the Game has been built on this
// runtime, and the journal reaches them through `debugMenu`.
struct MenuRuntime : zentrix::test::TestRuntime {
    // Mutable because `debugMenu` is const yet hands out a pointer through which the menu can be
    // changed.
    mutable psx::game::TitleDebugMenu menu;
    psx::game::TitleDebugMenu* debugMenu() const override { return &menu; }
};

const psx::host::TitleIdentity kTitle{.name = "Testa",
                                      .serial = "TEST_001.01",
                                      .userDataSlug = "testa",
                                      .textAddress = 0x80010000};

// A file that cannot be opened gives an empty vector, so a missing journal shows up as a wrong
// line count. The journal holds one JSON object per line, which makes the size the number of rows.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// `journal` is the fixture's own, apart from the `ownerJournal` inside the Game, and takes the
// core with each call. A test can therefore run several journals over one Game, each numbering its
// screens from 0.
class OwnerJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        game = std::make_unique<Game>(runtime);
        game->title = &kTitle;
        game->executablePath = "scratch/bin/testa/TEST_001.01";
        // The range takes in 0x10000, 0x11000 and 0x18000, which are the guest addresses
        // 0x80010000, 0x80011000 and 0x80018000 without their top bit. Rows owned by those
        // addresses can so be matched to this image.
        image = core().imageCatalog().activate("TEST_001.01", {0x10000, 0x20000}, 0x1234);
        // The writer's block is 0x80011000 and its function 0x80010000. They differ so that a row
        // which swapped the two would be noticed.
        writer = core().ownerLedger.intern({WriterKind::guest, 0x80011000, 0x80010000, 0, {}, 0});
        ownersDir("");
    }
    // The variable is looked up by name in a registry shared by the whole process, so a directory
    // left in its runtime layer would carry over into later tests.
    void TearDown() override {
        var->clear(tallow::cvar::Layer::runtime);
        game.reset();
    }

    Core& core() { return game->core; }
    // ASSERT_TRUE needs a function returning void, and its failure returns from this helper alone;
    // the calling test goes on.
    void ownersDir(const std::string& dir) { ASSERT_TRUE(var->apply(dir, tallow::cvar::Layer::runtime)); }
    // Screens by key: the title's current key and its names.
    void screens(std::map<std::uint64_t, std::string> names) {
        // The key function reads `screenKey` through `this` at each call, so a test changes screen
        // by assigning the field. The names are captured by copy because the parameter is gone
        // when this helper returns, and a key without a name yields an empty string.
        runtime.menu.screen([this](Core&) { return screenKey; },
                            [names](Core&, std::uint64_t key) {
                                const auto it = names.find(key);
                                return it == names.end() ? std::string() : it->second;
                            });
    }
    // `count` comes first here but after `min` and `max` in the finding. The defaults describe 2
    // primitives in buckets 3 to 7 of table 1, drawn by `writer` with command 0x30 and no entry.
    OwnerFinding finding(std::uint32_t count = 2, std::uint32_t min = 3, std::uint32_t max = 7) const {
        return {OwnerReason::Moving, HeldCause::none, writer, 0, 1, min, max, count, 0x80100004, 0x30};
    }

    MenuRuntime runtime;
    std::unique_ptr<Game> game;
    psx::cpu::ImageIdentity image;
    std::uint32_t writer = 0;
    std::uint64_t screenKey = 0;
    OwnerJournal journal;
    zentrix::test::TempDir temp{"zentrix-owners"};
    tallow::cvar::VarBase* var = tallow::cvar::find("ZENTRIX_OWNERS_DIR");
};

TEST_F(OwnerJournalTest, ListsEachScreenOnceAndFlushesOnAChangeWithRowsHeld) {
    LogCapture log;
    // Without screen functions every present is screen 0, key 0, and only the first logs.
    journal.observeScreen(core(), OwnerJournal::menuScreenKey(core()));
    journal.observeScreen(core(), 0);
    EXPECT_EQ(log.count("[owners] screen 0 (key 0x0): (no route)"), 1u);
    ASSERT_EQ(journal.screens().size(), 1u);

    // A fresh journal gives 0xA the number 0 and 0xB the number 1. The row recorded on 0xA
    // matters: a change of screen with no rows held writes nothing.
    OwnerJournal named;
    ownersDir(temp.str());
    screens({{0xA, "Harbour"}, {0xB, "Bridge"}});
    named.observeScreen(core(), 0xA);
    named.record(core(), finding(), false);
    named.observeScreen(core(), 0xB);
    named.observeScreen(core(), 0xB);
    named.observeScreen(core(), 0xA);
    EXPECT_EQ(log.count("[owners] screen 1 (key 0xB): Bridge"), 1u);
    EXPECT_EQ(log.count("[owners] screen 0 (key 0xA): Harbour"), 1u);
    EXPECT_EQ(named.screens().size(), 2u);
    EXPECT_EQ(named.currentScreen(), 0u);
    // The change to B and the change back to A each rewrote the file.
    EXPECT_EQ(log.count("[owners] 1 row(s) across 1 screen(s) written to " + named.path(core())), 1u);
    EXPECT_EQ(log.count("[owners] 1 row(s) across 2 screen(s) written to " + named.path(core())), 1u);
    // Two writes still leave one line, since a flush replaces the file instead of appending to it.
    EXPECT_EQ(lines(named.path(core())).size(), 1u);

    // Past 256 screens a new key falls on screen 0, silently.
    OwnerJournal many;
    // Keys 1 to 256 take screens 0 to 255. The directory is still set, but this journal has no
    // rows yet, so these changes log no write and `logged` stays a clean baseline.
    for (std::uint64_t key = 1; key <= OwnerJournal::kMaxScreens; ++key)
        many.observeScreen(core(), key);
    const std::size_t logged = log.lines.size();
    many.observeScreen(core(), 9999);
    EXPECT_EQ(many.currentScreen(), 0u);
    EXPECT_EQ(many.screens().size(), OwnerJournal::kMaxScreens);
    EXPECT_EQ(log.lines.size(), logged);

    // An unlisted screen is a change of screen once: showing it again, present after present, rewrites
    // nothing, and leaving it for another unlisted screen is a change again.
    many.record(core(), finding(), false);
    const std::string written = "[owners] 1 row(s) across 256 screen(s) written to " + many.path(core());
    // Keys 9999, 10000 and 10001 all fall on screen 0, so a change has to be told by the key;
    // comparing screen numbers would miss it.
    many.observeScreen(core(), 10000);
    EXPECT_EQ(log.count(written), 1u);
    many.observeScreen(core(), 10000);
    many.observeScreen(core(), 10000);
    EXPECT_EQ(log.count(written), 1u);
    EXPECT_EQ(many.currentScreen(), 0u);
    many.observeScreen(core(), 10001);
    EXPECT_EQ(log.count(written), 2u);
}

TEST_F(OwnerJournalTest, RecordsFindingsIntoRowsPerOwnerAndScreen) {
    screens({{0x2A, "Harbour"}});
    screenKey = 0x2A;
    LogCapture log;
    journal.record(core(), finding(2, 3, 7), false); // no screen yet: the menu's current one
    // Differing counts and buckets do not open a new row: this merges with the finding above. The
    // last argument marks the interval as lost.
    journal.record(core(), finding(3, 1, 5), true);
    OwnerFinding port = finding(4);
    // The reason is part of what tells rows apart, so the same writer on the same screen gets a
    // second row.
    port.reason = OwnerReason::Port;
    journal.record(core(), port, true);
    // A finding with no writer record is owned by its entry, in the image holding it.
    OwnerFinding held{OwnerReason::IntervalHeld, HeldCause::chainBreak, 0, 0x80018000, 0xFFFF, 0, 0, 1, 0, 0x2C};
    journal.record(core(), held, true);
    journal.record(core(), held, true);

    ASSERT_EQ(journal.rows().size(), 3u);
    const psx::present::OwnerRow& row = journal.rows()[0];
    // Worked from the two Moving findings: 2 + 3 = 5 primitives in total, at most 3 in one
    // interval, and buckets 3-7 and 1-5 joined into 1-7. One of the two was passed as lost.
    EXPECT_EQ(row.intervals, 2u);
    EXPECT_EQ(row.intervalsLost, 1u);
    EXPECT_EQ(row.primitivesTotal, 5u);
    EXPECT_EQ(row.primitivesMax, 3u);
    EXPECT_EQ(row.bucketMin, 1u);
    EXPECT_EQ(row.bucketMax, 7u);
    EXPECT_EQ(row.count, 2u); // the opening finding's
    EXPECT_EQ(row.function, 0x80010000u);
    EXPECT_EQ(row.blockPc, 0x80011000u);
    EXPECT_EQ(row.image, image);
    const psx::present::OwnerRow& entryRow = journal.rows()[2];
    EXPECT_EQ(entryRow.function, 0x80018000u);
    EXPECT_EQ(entryRow.blockPc, 0u);
    EXPECT_EQ(entryRow.image, image);
    EXPECT_EQ(entryRow.intervalsLost, 2u);
    EXPECT_EQ(log.count("[owners] screen 0 (key 0x2A): Harbour"), 1u);
    // The line is logged when the row opens, so it shows the first finding's buckets 3-7, while
    // `describe` below shows the merged 1-7. Table 0xFFFF is printed as -1.
    EXPECT_EQ(log.count("[owners] new row: Moving guest fn=0x80010000 block=0x80011000 dispatched=0x00000000 "
                        "entry=0x00000000 ot=1:3-7 packet=0x80100004 cmd=0x30 screen=Harbour"),
              1u);
    EXPECT_EQ(log.count("[owners] new row: IntervalHeld/chain-break guest fn=0x80018000 block=0x00000000 "
                        "dispatched=0x00000000 entry=0x80018000 ot=-1:0-0 packet=0x00000000 cmd=0x2C screen=Harbour"),
              1u);
    EXPECT_EQ(log.count("new row"), 3u);

    // The limit of 2 cuts the list but not the heading, which still counts 3 rows. The held row
    // leads with 2 lost; Moving and Port have 1 each, and Port is the one left out.
    EXPECT_EQ(journal.describe(2),
              "3 row(s), most intervals lost first\n"
              "     2 lost      2 seen IntervalHeld/chain-break guest fn=0x80018000 block=0x00000000 "
              "dispatched=0x00000000 entry=0x80018000 ot=-1:0-0 prims/interval<=1 screen='Harbour'\n"
              "     1 lost      2 seen Moving guest fn=0x80010000 block=0x80011000 dispatched=0x00000000 "
              "entry=0x00000000 ot=1:1-7 prims/interval<=3 screen='Harbour'\n");
}

TEST_F(OwnerJournalTest, RefusesRowsPastItsLimitWithOneWarning) {
    // Capturing from warn upwards keeps the 4096 "new row" lines out, so the total of one line
    // below proves that the two refused findings share a single warning.
    LogCapture log(tallow::Level::warn);
    for (std::uint32_t i = 0; i < OwnerJournal::kMaxRows + 2; ++i) {
        OwnerFinding f = finding();
        f.writer = 0;
        // With no writer the entry is what separates the rows, so stepping it by 4 makes all 4098
        // findings distinct.
        f.entry = 0x80100000 + 4 * i;
        journal.record(core(), f, false);
    }
    EXPECT_EQ(journal.rows().size(), OwnerJournal::kMaxRows);
    EXPECT_EQ(log.count("[owners:warn] 4096 rows held; later findings are dropped"), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    // An existing row still counts.
    OwnerFinding again = finding();
    again.writer = 0;
    // This is the entry of the first finding in the loop, so it finds row 0 although the table is
    // full, and brings its intervals from 1 to 2.
    again.entry = 0x80100000;
    journal.record(core(), again, true);
    EXPECT_EQ(journal.rows()[0].intervals, 2u);
}

TEST_F(OwnerJournalTest, WritesOneJsonLinePerRow) {
    // The quote would end the JSON string early and the raw line feed would split the row over two
    // lines; both must come out escaped in `warp`.
    screens({{0x2A, "Har\"bour\nnorth"}});
    screenKey = 0x2A;
    journal.record(core(), finding(2, 3, 7), false);
    journal.record(core(), finding(3, 1, 5), true);
    OwnerFinding other = finding();
    other.reason = OwnerReason::Port;
    journal.record(core(), other, false);
    const std::string json = journal.rowJson(core(), journal.rows()[0]);
    // The image generation is read from the activated identity because its value is not fixed by
    // this test. The two findings are merged before they are printed, so the buckets read [1,7]
    // and the primitives 5.
    EXPECT_EQ(json,
              "{\"title\":\"Testa\",\"serial\":\"TEST_001.01\",\"reason\":\"Moving\",\"cause\":\"\","
              "\"writer_kind\":\"guest\",\"function\":\"0x80010000\",\"block_pc\":\"0x80011000\","
              "\"dispatched\":\"0x00000000\",\"image\":\"TEST_001.01\",\"image_generation\":" +
                  std::to_string(image.generation) +
                  ",\"entry\":\"0x00000000\",\"ot_table\":1,\"ot_buckets\":[1,7],\"sample_packet\":\"0x80100004\","
                  "\"gp0_command\":\"0x30\",\"intervals\":2,\"intervals_lost\":1,\"primitives_total\":5,"
                  "\"primitives_max_per_interval\":3,\"fields\":[0,0],\"presents\":[0,0],\"screen\":0,"
                  "\"screen_key\":\"0x2A\",\"warp\":\"Har\\\"bour\\nnorth\",\"decomp\":\"'decomp' '--image' "
                  "'testa' '--file' 'scratch/bin/testa/TEST_001.01' '--function' '0x80010000' '--block' "
                  "'0x80011000' '--out' 'scratch/decomp/testa'\"}");

    // Nothing has made the directory `deep`, so `writeJsonl` has to create it before opening the
    // file.
    const std::filesystem::path file = temp / "deep" / "rows.jsonl";
    ASSERT_TRUE(journal.writeJsonl(core(), file.string()));
    const std::vector<std::string> written = lines(file);
    // The Moving and Port rows make two lines even though the screen name of both holds a line
    // feed.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], json);
}

TEST_F(OwnerJournalTest, TheDecompilerCommandIsLeftOutUnlessEveryArgumentIsAPlainPath) {
    journal.record(core(), finding(), false);
    // A copy, so that every case starts from the same intact row and the journal's own stays as
    // recorded.
    const psx::present::OwnerRow row = journal.rows()[0];
    ASSERT_TRUE(journal.decompCommand(core(), row).has_value());
    struct Case {
        const char* name;
        std::function<void(psx::present::OwnerRow&)> change;
        std::string path;
        bool present;
        std::string command;
    };
    // `--block` appears only when it adds something to `--function`: it is dropped when the two
    // are equal, and a block without a function takes the function's place. `--image` carries the
    // title's slug, yet a row without an image still yields no command.
    const Case cases[] = {
        {"function and block equal", [](auto& r) { r.blockPc = r.function; }, "scratch/bin/testa/TEST_001.01", true,
         "'decomp' '--image' 'testa' '--file' 'scratch/bin/testa/TEST_001.01' '--function' '0x80010000' '--out' "
         "'scratch/decomp/testa'"},
        {"a block with no function", [](auto& r) { r.function = 0; }, "scratch/bin/testa/TEST_001.01", true,
         "'decomp' '--image' 'testa' '--file' 'scratch/bin/testa/TEST_001.01' '--function' '0x80011000' '--out' "
         "'scratch/decomp/testa'"},
        {"an absolute path under the working directory", [](auto&) {},
         (std::filesystem::current_path() / "bin/T.EXE").string(), true,
         "'decomp' '--image' 'testa' '--file' 'bin/T.EXE' '--function' '0x80010000' '--block' '0x80011000' '--out' "
         "'scratch/decomp/testa'"},
        {"a blank in the path", [](auto&) {}, "my games/TEST_001.01", false, ""},
        {"a quote in the path", [](auto&) {}, "it's/TEST_001.01", false, ""},
        {"a semicolon in the path", [](auto&) {}, "a;rm -rf x", false, ""},
        {"no code", [](auto& r) { r.function = r.blockPc = 0; }, "scratch/bin/testa/TEST_001.01", false, ""},
        {"no image", [](auto& r) { r.image = {}; }, "scratch/bin/testa/TEST_001.01", false, ""},
        {"no executable", [](auto&) {}, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::present::OwnerRow changed = row;
        c.change(changed);
        // The path belongs to the Game and not to the row, so it is set anew for each case.
        game->executablePath = c.path;
        const std::optional<std::string> command = journal.decompCommand(core(), changed);
        // Fatal, because the command is dereferenced below and an empty optional must not be.
        ASSERT_EQ(command.has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(*command, c.command);
        } else {
            // The closing brace in the pattern also pins `decomp` as the last member of the
            // object.
            EXPECT_NE(journal.rowJson(core(), changed).find("\"decomp\":null}"), std::string::npos);
        }
    }
    game->title = nullptr;
    // The last case left the path empty; a good one is put back so that the missing title is the
    // sole reason for no command.
    game->executablePath = "scratch/bin/testa/TEST_001.01";
    EXPECT_FALSE(journal.decompCommand(core(), row).has_value());
}

TEST_F(OwnerJournalTest, WritesItsFileUnderTheOwnersDirectoryOnlyWhenThereIsOne) {
    LogCapture log;
    // Neither this flush nor the one without a directory may write; the single count of "written
    // to" below covers both.
    journal.flush(core()); // no rows
    journal.record(core(), finding(), false);
    journal.flush(core()); // no directory
    EXPECT_EQ(journal.path(core()), "");
    EXPECT_EQ(log.count("written to"), 0u);

    ownersDir(temp.str());
    // The stamp stays the same for the life of a journal, so repeated flushes go to one file. Only
    // the prefix follows the title: its slug, or `selector` when there is none.
    EXPECT_EQ(journal.path(core()), temp.str() + "/testa-" + journal.stamp() + ".jsonl");
    EXPECT_EQ(journal.stamp().size(), 15u);
    journal.flush(core());
    EXPECT_EQ(lines(journal.path(core())).size(), 1u);
    game->title = nullptr;
    EXPECT_EQ(journal.path(core()), temp.str() + "/selector-" + journal.stamp() + ".jsonl");

    // A plain file stands where the directory should be, so no file can be created beneath it. The
    // failed write costs a warning and the row is kept.
    std::ofstream(temp / "file") << "x";
    ownersDir((temp / "file").string());
    journal.flush(core());
    EXPECT_EQ(log.count("[owners:warn] could not write " + (temp / "file").string() + "/selector-"), 1u);
    EXPECT_EQ(journal.rows().size(), 1u);
}

// This uses the journal inside the machine's own Game, which is the one the report flushes. The
// file name starts with `selector` because that Game has no title.
TEST(OwnerJournalAtTheEndOfARun, TheRunEndReportFlushesTheJournal) {
    zentrix::test::TempDir temp{"zentrix-owners"};
    tallow::cvar::VarBase* var = tallow::cvar::find("ZENTRIX_OWNERS_DIR");
    ASSERT_TRUE(var->apply(temp.str(), tallow::cvar::Layer::runtime));
    {
        zentrix::test::GuestMachine m;
        LogCapture log;
        psx::RunEndReport{m.game()}.emit(0); // nothing recorded: nothing written
        EXPECT_EQ(log.count("written to"), 0u);
        // No screen was observed beforehand; recording lists one by itself, which is why the
        // report speaks of 1 screen.
        m.game().ownerJournal.record(
            m.core(), {OwnerReason::Moving, HeldCause::none, 0, 0x80010000, 0xFFFF, 0, 0, 1, 0, 0x20}, true);
        psx::RunEndReport{m.game()}.emit(3);
        EXPECT_EQ(log.count("[owners] 1 row(s) across 1 screen(s) written to " + temp.str() + "/selector-"), 1u);
    }
    // The machine is gone by now, so the count of files below also shows that tearing it down
    // wrote no second journal.
    var->clear(tallow::cvar::Layer::runtime);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        files.push_back(entry.path());
    // Fatal, since `files[0]` is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines(files[0]).size(), 1u);
}

} // namespace
