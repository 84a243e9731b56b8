// State files on a test machine: saves written whole or not at all (the old file kept), loads refused
// with one sentence and the machine as it was (at start-up the card alone), the log lines of both, the
// start-up setting, and the path rule of the console's state verb.
#include "psx/state/state_command.h"

#include "log_capture.h"
#include "machine_state_fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;
using psx::state::applyConfiguredState;
using psx::state::consoleStatePath;
using psx::state::loadFromFile;
using psx::state::saveToFile;

// A file that cannot be opened gives an empty vector, the same as an empty file, so a comparison
// with known bytes fails in both cases without a separate check.
Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that truncates what was there and closes at the end of the statement,
// so the bytes are in the file before the next line runs. Parent folders must already exist.
void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class StateFileTest : public MachineStateFixture {
protected:
    void SetUp() override {
        MachineStateFixture::SetUp();
        loadState = tallow::cvar::find("ZENTRIX_LOAD_STATE");
        ASSERT_NE(loadState, nullptr);
    }
    // The runtime layer outlives one test, so a path left in it would be seen by the next call of
    // applyConfiguredState in the same process.
    void TearDown() override {
        loadState->clear(tallow::cvar::Layer::runtime);
        MachineStateFixture::TearDown();
    }
    // The flag counts as 0 or 1: a machine with a title port has one more section than
    // kMachineSections lists.
    std::string sectionCount(bool withTitle) const {
        return std::to_string(kMachineSections.size() + withTitle);
    }

    // The image with one device core's state stream damaged: the first entry of its chunk, which begins
    // `at` bytes into the section's payload, loses its name to one no entry has and claims more bytes than
    // the stream holds, so that skipping it runs past the stream's end. Also hands back the length of the
    // stream the section carries, which the refusal names.
    static Bytes withDamagedEntry(const Bytes& image, const std::string& section, std::size_t at,
                                  std::string_view chunk, std::uint32_t& streamLength) {
        psx::state::StateFile::OpenError openError;
        std::optional<psx::state::StateFile> file = psx::state::StateFile::open(image, openError);
        EXPECT_TRUE(file) << openError;
        const auto payload = file->section(section);
        EXPECT_TRUE(payload) << section;
        Bytes bytes(payload->begin(), payload->end());
        // These checks are EXPECT and not ASSERT because the function returns a value, and a fatal
        // assertion needs a void function. A failure here is reported, but the code below still
        // runs.
        EXPECT_GT(bytes.size(), at + 40) << section;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), chunk.size()), chunk) << section;
        // The entry is a length byte at `at` + 36, the name from `at` + 37, then four bytes of
        // size. With `at` 5 and a name of 4 characters, the name fills bytes 42 to 45 and the size
        // starts at 46.
        const std::size_t nameLength = bytes[at + 36];
        EXPECT_NE(nameLength, 0u) << section << ": the first entry has a name";
        bytes[at + 37] = '~';
        putU32(bytes, at + 37 + nameLength, 0x7FFFFFFF);
        // A stream at 0 is the whole payload. Otherwise one byte comes first and then the length,
        // low byte first, in bytes 1 to 4, which is why such a stream begins at 5: 34 12 00 00 in
        // hex reads as 0x1234, or 4660. The top byte is widened to unsigned before the shift so
        // that it cannot land in the sign bit of an int.
        streamLength = at == 0 ? static_cast<std::uint32_t>(bytes.size())
                               : bytes[1] | bytes[2] << 8 | bytes[3] << 16 | std::uint32_t{bytes[4]} << 24;
        return rebuilt(image, {}, std::pair{section, bytes});
    }

    tallow::cvar::VarBase* loadState = nullptr;
};

TEST_F(StateFileTest, AnEmptyPathIsRefusedByBoth) {
    const Bytes before = capture();
    // The old text shows that the call replaces the message instead of leaving or extending it.
    std::string error = "stale";
    EXPECT_FALSE(saveToFile(game->core, "", error));
    EXPECT_EQ(error, "no path given");
    error = "stale";
    EXPECT_FALSE(loadFromFile(game->core, "", error));
    EXPECT_EQ(error, "no path given");
    EXPECT_EQ(differingSections(capture(), before), std::vector<std::string>{});
}

TEST_F(StateFileTest, ASaveCreatesItsDirectoryAndALoadPutsTheMachineBack) {
    // The order matters to the directory count below: the plain file is checked while it is alone
    // in new/, and the second pass then makes new/deeper/. The other way round, new/ would hold
    // two entries.
    for (const bool withTitle : {false, true}) {
        SCOPED_TRACE(withTitle ? "with a title port" : "without a title port");
        runtime.port = withTitle ? &port : nullptr;
        stir(withTitle ? 1 : 2);
        // Saved at a field of its own and loaded at a later one: the load's line names the saved field.
        advanceToField(game->timing.displayField().field + 2);
        const fs::path path = dir / (withTitle ? "new/deeper/with.state" : "new/plain.state");
        LogCapture logs;
        std::string error;
        ASSERT_TRUE(saveToFile(game->core, path.string(), error)) << error;
        // Nothing runs between the save and this capture that moves the machine, so the file has
        // to match it byte for byte, and the field read below is still the saved one.
        const Bytes image = capture();
        EXPECT_EQ(fileBytes(path), image);
        const std::string field = std::to_string(game->timing.displayField().field);
        EXPECT_TRUE(logs.contains("saved " + path.string() + ": " + std::to_string(image.size()) +
                                  " bytes, " + sectionCount(withTitle) + " sections, field " + field));
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
            << "no temporary is left beside the file";

        // Without this change the load would have nothing to undo, and a load that did nothing
        // would pass the comparison with the image.
        stir(7);
        advanceToField(game->timing.displayField().field + 3);
        const std::optional<psx::state::StateOutcome> outcome =
            loadFromFile(game->core, path.string(), error);
        ASSERT_TRUE(outcome) << error;
        // The outcome has to agree with the saved field and not with the one the machine had
        // reached: saved at 5 and moved on to 8, it must say 5.
        EXPECT_EQ(std::to_string(outcome->field), field);
        EXPECT_EQ(outcome->sections.size(), kMachineSections.size() + withTitle);
        EXPECT_EQ(outcome->invalidationRanges, 2u);
        EXPECT_EQ(differingSections(capture(), image), std::vector<std::string>{});
        EXPECT_TRUE(logs.contains("loaded " + path.string() + ": " + std::to_string(image.size()) +
                                  " bytes, " + sectionCount(withTitle) + " sections, field " + field +
                                  ", 2 invalidation ranges"));
    }
}

TEST_F(StateFileTest, AFailedSaveKeepsTheFileThatWasThere) {
    runtime.port = &port;
    // The temporary's name (the file's plus a suffix) is longer than a name may be: the write fails
    // before anything is renamed.
    const fs::path longName = dir / std::string(250, 's');
    const fs::path refused = dir / "refused.state";
    const Bytes old{'o', 'l', 'd'};
    // A name of 250 bytes fits the usual limit of 255, so this file can be made. The .tmp. in a
    // temporary's name brings it to 255 by itself, and whatever follows goes over.
    writeBytes(longName, old);
    writeBytes(refused, old);

    std::string error;
    EXPECT_FALSE(saveToFile(game->core, longName.string(), error));
    // The message names the file the caller asked for, not the temporary that could not be opened.
    EXPECT_EQ(error, "cannot open '" + longName.string() + "' for writing");
    EXPECT_EQ(fileBytes(longName), old);

    // The second failure comes from the title port while the machine is being captured, so this
    // path has a usable name and the port's own sentence has to reach the caller behind the
    // prefix.
    port.refusal = "fake.port: busy";
    EXPECT_FALSE(saveToFile(game->core, refused.string(), error));
    EXPECT_EQ(error, "the title's native state refused to save: fake.port: busy");
    EXPECT_EQ(fileBytes(refused), old);
    // Both failures are covered by one pass over the directory. The search is for .tmp. anywhere
    // in the name, so it does not depend on what a temporary's name ends with.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << "a temporary is left";
}

TEST_F(StateFileTest, ARefusedFileLeavesTheMachineAsItWasAndSaysOneSentence) {
    runtime.port = &port;
    stir(1);
    const Bytes good = capture();
    const fs::path oversize = dir / "oversize.state";
    {
        // The file starts as a good state and is then stretched with zeros to one byte over the
        // cap, 1073741824 + 1, so that the size is the reason for the refusal. Stretching writes
        // no data, which keeps a file of a gigabyte cheap on file systems with sparse files.
        writeBytes(oversize, good);
        ASSERT_EQ(::truncate(oversize.c_str(), static_cast<off_t>(psx::state::kMaxStateFileBytes) + 1), 0);
    }
    const fs::path fifo = dir / "fifo.state";
    // Nothing here opens the FIFO for writing. A plain blocking open for reading would wait for a
    // writer, so this case ends only if the load does not wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        // An empty name stands for the test directory itself.
        std::string name;
        std::optional<Bytes> bytes; // none: nothing is written; the path is as the test set it up
        std::string error;          // with {path} for the path
    };
    // The cases run in this order on one machine, so each refusal must leave it fit for the next.
    // The contents are picked to reach one check each: 64 bytes of x are past the 16-byte header
    // and fail on the magic, while cutting the last byte leaves 8 of the 9 bytes the title section
    // claims. The dma and title payloads sit in rebuilt files, so the refusal comes from the
    // section's reader and not from the file's layout.
    const Case cases[] = {
        {"a missing file", "missing.state", std::nullopt,
         "cannot open '{path}' for reading"},
        // What is not a regular file is read like any other: a directory fails the read, a FIFO holds
        // no bytes.
        {"a directory", "", std::nullopt, "read of '{path}' failed part way through"},
        {"a FIFO", "fifo.state", std::nullopt, "shorter than the 16-byte header"},
        {"above the cap", "oversize.state", std::nullopt,
         "'{path}' is 1073741825 bytes, more than the 1073741824 a state file may hold"},
        {"an empty file", "empty.state", Bytes{}, "shorter than the 16-byte header"},
        {"bad magic", "magic.state", Bytes(64, 'x'), "magic is not PSXSTATE"},
        {"truncated", "cut.state", Bytes(good.begin(), good.end() - 1),
         "section 'title' claims 9 bytes but only 8 remain"},
        {"a section refused after the title and cd were applied", "dma.state",
         rebuilt(good, {}, std::pair{std::string("dma"), Bytes{8}}),
         "the dma section is 1 bytes and did not decode (1 consumed)"},
        {"the title refusing its payload", "title.state",
         rebuilt(good, {}, std::pair{std::string("title"), Bytes{1, 2, 0, 0, 0}}),
         "the title's native state refused to load: fake.port: short"},
    };
    // A device core's stream that runs past its own end is refused by the core, and the machine stays as
    // it was, as with any other damaged section.
    std::vector<Case> damaged;
    // `at` is where the core's chunk begins in the section: 5 behind the leading byte and the
    // length, 0 where the payload is the stream alone. {n} becomes the stream's length, which is
    // known once the image has been captured.
    const struct {
        const char* section;
        std::size_t at;
        const char* chunk;
        const char* refusal;
    } cores[] = {
        {"gpu", 5, "GPU", "the GPU device did not accept its {n}-byte state stream"},
        {"emu.spu", 5, "SPU", "Emu SPU_StateAction could not read its section ({n} bytes offered)"},
        {"emu.mdec", 0, "MDEC", "Emu MDEC_StateAction could not read its section ({n} bytes offered)"},
    };
    for (const auto& core : cores) {
        std::uint32_t length = 0;
        // The call fills in `length`, so it has to come before the refusal text is completed.
        Bytes bytes = withDamagedEntry(good, core.section, core.at, core.chunk, length);
        std::string refusal = core.refusal;
        refusal.replace(refusal.find("{n}"), 3, std::to_string(length));
        // The ending -name.state is also what the loop below looks for to tell that the machine
        // had to be put back.
        damaged.push_back({"a damaged entry", std::string(core.section) + "-name.state", std::move(bytes),
                           std::move(refusal)});
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), damaged.begin(), damaged.end());
    // The machine is moved away from the state that the damaged files were made from. If part of a
    // refused file stayed behind, it would show as a difference.
    stir(2);
    port.value = 44;
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.name + ")");
        const fs::path path = c.name.empty() ? dir.path() : dir / c.name;
        if (c.bytes) writeBytes(path, *c.bytes);
        // Taken anew for each case, so that a change let through by one case is not reported again
        // by those after it.
        const Bytes before = capture();
        // The counter keeps growing over the cases, so the check below is on the difference.
        const int restoredBefore = port.restoredCalls;
        std::string error;
        EXPECT_FALSE(loadFromFile(game->core, path.string(), error));
        std::string expected = c.error;
        // Some refusals, such as those about the header or the magic, do not name the path and are
        // compared as they stand.
        if (const auto at = expected.find("{path}"); at != std::string::npos)
            expected.replace(at, 6, path.string());
        EXPECT_EQ(error, expected);
        EXPECT_EQ(differingSections(capture(), before), std::vector<std::string>{}) << "the machine changed";
        EXPECT_EQ(port.value, 44u);
        // A file refused after the restore began changing the machine: the capture taken first is put
        // back whole, which tells the title once.
        const bool putBack = c.bytes && (c.name == "dma.state" || c.name == "title.state" ||
                                         c.name.find("-name.state") != std::string::npos);
        // A file turned down before the restore starts, such as cut.state, adds no call. With
        // title.state the port refuses the file's payload, and the one call comes from putting the
        // earlier capture back.
        EXPECT_EQ(port.restoredCalls, restoredBefore + (putBack ? 1 : 0));
    }
}

// A file refused after its card was written: putting the machine back writes the player's card again, and
// the card kept by the last accepted load (or its absence) must be what it was, not the refused file's card.
TEST_F(StateFileTest, ARefusedLoadLeavesTheKeptCardAsTheLastAcceptedLoadLeftIt) {
    runtime.port = &port;
    const fs::path cardPath = dir / "card.mcr";
    const fs::path keptPath = dir / "card.mcr.before-state";
    // Opening for both reading and writing neither creates nor truncates the file, so it must
    // exist already and just the byte at 0x2000 changes. The stream closes when the lambda
    // returns, before the next capture or read of the file.
    auto writeCardByte = [&](std::uint8_t value) {
        std::fstream card(cardPath, std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(card);
        card.seekp(0x2000);
        card.put(static_cast<char>(value));
    };
    stir(1);
    static_cast<void>(capture()); // makes the card file
    // The refused state is made while the card holds 0x11, and the player's card then gets 0x22.
    // The two differ in that byte, so the comparisons below can tell which card is in the file.
    writeCardByte(0x11);
    const fs::path refused = dir / "refused.state";
    writeBytes(refused, rebuilt(capture(), {}, std::pair{std::string("dma"), Bytes{8}}));
    writeCardByte(0x22);
    const Bytes player = fileBytes(cardPath);

    // As long as a whole card, 131072 bytes, and filled with a value that makes it unlike both the
    // player's card and the refused one, so that any overwriting shows.
    const Bytes keptBefore(128 * 1024, 0x4B);
    // The setting is read by applyConfiguredState; loadFromFile is handed the same path as an
    // argument. Both ways therefore meet the same refused file.
    ASSERT_TRUE(loadState->apply(refused.string(), tallow::cvar::Layer::runtime));
    for (const bool atStartUp : {false, true}) {
        for (const bool earlierLoad : {true, false}) {
            SCOPED_TRACE(std::string(atStartUp ? "at start-up, " : "in a run, ") +
                         (earlierLoad ? "a card kept by an earlier load" : "no card kept yet"));
            // The kept card is set up again on each of the four passes, so no pass depends on what
            // the one before it left. Removing a file that is not there is not an error.
            if (earlierLoad)
                writeBytes(keptPath, keptBefore);
            else
                fs::remove(keptPath);
            std::string error;
            const std::string refusal = "the dma section is 1 bytes and did not decode (1 consumed)";
            if (atStartUp) {
                // The refusal ends the process: the machine is not put back, but the player's card is.
                EXPECT_FALSE(applyConfiguredState(game->core, error));
                // At start-up the same refusal is given with the setting and its value in front,
                // so the user can see where the path came from.
                EXPECT_EQ(error, "ZENTRIX_LOAD_STATE=" + refused.string() + ": " + refusal);
            } else {
                EXPECT_FALSE(loadFromFile(game->core, refused.string(), error));
                EXPECT_EQ(error, refusal);
            }
            EXPECT_EQ(fileBytes(cardPath), player) << "the player's card is put back";
            if (earlierLoad)
                EXPECT_EQ(fileBytes(keptPath), keptBefore);
            else
                EXPECT_FALSE(fs::exists(keptPath));
        }
    }
}

TEST_F(StateFileTest, AMachineThatRefusesTheCaptureRefusesTheLoadBeforeAnythingChanges) {
    runtime.port = &port;
    const fs::path path = dir / "good.state";
    std::string error;
    // Saved while the port still agrees, so the file is good and the later refusal can come only
    // from the running machine.
    ASSERT_TRUE(saveToFile(game->core, path.string(), error)) << error;
    stir(3);
    port.refusal = "fake.port: busy";
    EXPECT_FALSE(loadFromFile(game->core, path.string(), error));
    EXPECT_EQ(error,
              "the running machine could not be captured, so nothing was loaded: the title's native state "
              "refused to save: fake.port: busy");
    // The port was not asked to load at all: the capture to fall back on is taken before the file
    // is applied, and without it the load stops.
    EXPECT_EQ(port.loads, 0);
    port.refusal.clear();
    // 1003 is the position stir(3) left. Loading the file would have replaced it with the one from
    // the time of the save.
    EXPECT_EQ(game->stockCd.position, 1003);
}

TEST_F(StateFileTest, TheStartUpSettingLoadsItsFileOrSaysWhichSettingFailed) {
    stir(1);
    const Bytes image = capture();
    const fs::path path = dir / "start.state";
    writeBytes(path, image);
    stir(2);
    const Bytes changed = capture();

    std::string error = "stale";
    // Having nothing to load counts as success, and the old message must be cleared too, since the
    // caller would otherwise find an error beside a true result.
    EXPECT_TRUE(applyConfiguredState(game->core, error)) << "an empty setting loads nothing";
    EXPECT_EQ(error, "");
    EXPECT_EQ(differingSections(capture(), changed), std::vector<std::string>{});

    const fs::path missing = dir / "missing.state";
    ASSERT_TRUE(loadState->apply(missing.string(), tallow::cvar::Layer::runtime));
    EXPECT_FALSE(applyConfiguredState(game->core, error));
    EXPECT_EQ(error, "ZENTRIX_LOAD_STATE=" + missing.string() + ": cannot open '" + missing.string() +
                         "' for reading");
    EXPECT_EQ(differingSections(capture(), changed), std::vector<std::string>{});

    // This replaces the missing path in the same layer, so the call below sees the good file.
    ASSERT_TRUE(loadState->apply(path.string(), tallow::cvar::Layer::runtime));
    LogCapture logs;
    EXPECT_TRUE(applyConfiguredState(game->core, error)) << error;
    EXPECT_EQ(differingSections(capture(), image), std::vector<std::string>{});
    // Just the start of the line is checked here, enough to show that a start-up load is logged
    // like any other; the sizes and counts are checked in the save and load test above.
    EXPECT_TRUE(logs.contains("loaded " + path.string() + ": "));
}

TEST_F(StateFileTest, TheConsolePathRuleKeepsToScratchAndToStateFiles) {
    const fs::path cwd = fs::current_path();
    // The rule works on paths relative to the current directory, so the test makes the temporary
    // directory current and builds its own scratch/ there.
    fs::current_path(dir.path());
    fs::create_directories("scratch/sub");
    writeBytes("scratch/notes.txt", Bytes{'h', 'i'});
    writeBytes("scratch/short.state", Bytes{'P', 'S', 'X'});
    // The eight bytes of the magic and two more, less than the 16-byte header. It could not be
    // loaded, yet it may be overwritten, because the rule for saving looks at the magic and not at
    // the rest.
    writeBytes("scratch/old.state", Bytes{'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E', 1, 0});
    // A player's files longer than the magic, one of them sharing all of it but its last byte: only the
    // magic tells them from a state file.
    const std::string notes = "Boss on floor 3: bring the ice charm.\n";
    Bytes card(128 * 1024, 0);
    card[0] = 'M';
    card[1] = 'C';
    card[0x2000] = 0x51;
    // Sixteen bytes, as many as the header has, so its length cannot be what gives it away.
    const Bytes nearly{'P', 'S', 'X', 'S', 'T', 'A', 'T', 'X', 1, 0, 0, 0, 0, 0, 0, 0};
    const std::pair<const char*, Bytes> players[] = {
        {"scratch/long-notes.txt", Bytes(notes.begin(), notes.end())},
        {"scratch/sub/card.mcr", card},
        {"scratch/nearly.state", nearly},
    };
    for (const auto& [path, bytes] : players)
        writeBytes(path, bytes);
    // Links beneath scratch/: to a folder and a file outside it, and to a folder inside it.
    fs::create_directories("outside");
    writeBytes("outside/old.state", Bytes{'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E', 1, 0});
    fs::create_directory_symlink(dir.path() / "outside", "scratch/linkdir");
    fs::create_symlink(dir.path() / "outside/old.state", "scratch/sub/link.state");
    // A relative target is taken from the link's own folder, so this one leads to scratch/sub. It
    // stays inside scratch/ and is refused all the same: the rule is about links, not about where
    // they lead.
    fs::create_directory_symlink("sub", "scratch/inner");
    struct Link {
        std::string path;
        bool forSave;
        std::string error;
    };
    // The first link on the way is the one named, even when what lies behind it does not exist, as
    // with x.png and new/. Loads are held to this as well as saves. A plain file used as a folder
    // is refused with a sentence of its own.
    const Link links[] = {
        {"scratch/linkdir/x.png", false, "'scratch/linkdir/x.png' goes through 'scratch/linkdir', which is a link"},
        {"scratch/linkdir/old.state", true, "'scratch/linkdir/old.state' goes through 'scratch/linkdir', which is a link"},
        {"scratch/linkdir/new/deeper.state", true,
         "'scratch/linkdir/new/deeper.state' goes through 'scratch/linkdir', which is a link"},
        {"scratch/sub/link.state", false, "'scratch/sub/link.state' is a link"},
        {"scratch/sub/link.state", true, "'scratch/sub/link.state' is a link"},
        {"scratch/inner/b.state", true, "'scratch/inner/b.state' goes through 'scratch/inner', which is a link"},
        {"scratch/notes.txt/x.state", true,
         "'scratch/notes.txt/x.state' goes through 'scratch/notes.txt', which is not a folder"},
    };
    for (const Link& c : links) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(consoleStatePath(c.path, c.forSave, error));
        const std::string rest = c.error.find("not a folder") != std::string::npos
                                     ? ""
                                     : "; a path under scratch/ must not go through a link";
        EXPECT_EQ(error, c.error + rest);
    }
    std::string fresh;
    // A save makes its folders itself, so a part of the path that does not exist yet is no reason
    // to refuse it.
    EXPECT_TRUE(consoleStatePath("scratch/new/deeper/c.state", true, fresh)) << "folders not made yet: " << fresh;
    // A single dot leads nowhere else and is accepted; two dots are refused below even when the
    // path would end up inside scratch/ again.
    EXPECT_TRUE(consoleStatePath("scratch/./sub/./b.state", true, fresh)) << fresh;
    struct Case {
        std::string path;
        bool forSave;
        bool ok;
    };
    // The same file can give different answers for the two uses: notes.txt may be named for a
    // load, where its contents are judged later, but not for a save, which would overwrite it. The
    // folder scratch/sub exists and is not a state file, so a save to it is refused on the same
    // ground.
    const Case cases[] = {
        {"scratch/a.state", true, true},
        {"scratch/sub/b.state", true, true},
        {"scratch/old.state", true, true},
        {"scratch/notes.txt", false, true},
        {"scratch/notes.txt", true, false},
        {"scratch/short.state", true, false},
        {"scratch/long-notes.txt", true, false},
        {"scratch/sub/card.mcr", true, false},
        {"scratch/nearly.state", true, false},
        {"scratch/sub/card.mcr", false, true},
        {"scratch/sub", true, false},
        {"scratch", true, false},
        {"scratch/", false, false},
        {"/tmp/a.state", false, false},
        {"scratch/../a.state", false, false},
        {"scratch/sub/../../a.state", true, false},
        {"other/a.state", false, false},
        {"a.state", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.forSave ? " (save)" : " (load)"));
        std::string error = "stale";
        EXPECT_EQ(consoleStatePath(c.path, c.forSave, error), c.ok) << error;
        // An accepted path must clear the message. For a refused one the branches pick the
        // sentence: a save to scratch/sub/card.mcr has a proper form and fails on what exists
        // there, while scratch without its slash fails on the form.
        if (c.ok)
            EXPECT_EQ(error, "");
        else if (c.forSave && c.path.starts_with("scratch/") && c.path.find("..") == std::string::npos &&
                 c.path != "scratch/")
            EXPECT_EQ(error, "'" + c.path + "' exists and is not a state file; it is not overwritten");
        else
            EXPECT_EQ(error, "'" + c.path + "' is refused: a console path must start with scratch/, name a file and have no ..");
    }
    // Asking about a path must not touch the file it names, whatever the answer.
    for (const auto& [path, bytes] : players)
        EXPECT_EQ(fileBytes(path), bytes) << path << " was changed by a refusal";
    // The checks since the directory was changed are all of the kind that carries on after a
    // failure, so this line is reached and later tests start from the directory they expect.
    fs::current_path(cwd);
}

} // namespace
} // namespace zentrix::test
