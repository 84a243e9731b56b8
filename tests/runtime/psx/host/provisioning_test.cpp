// Provisioning from test CHD images through every disc source, the saved disc, title availability and
// the first-run judgement.
#include "host_fixture.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/provisioning.h"
#include "psx/host/title_availability.h"
#include "psx/platform/fs_util.h"

#include <fstream>
#include <sstream>

namespace zentrix::test {
namespace {

using psx::host::ProvisionResult;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::string error;
    return Fs::readFile(path.string(), error).value_or(std::vector<std::uint8_t>{});
}

class Provisioning : public HostFixture {
protected:
    std::filesystem::path exePath() const { return identity_.defaultExecutable(dir_ / "root"); }
};

TEST_F(Provisioning, ExtractsFromEachDiscSourceInTurn) {
    const auto image = dir_ / "game.chd";
    writeTitleDisc(image, exe_);
    const std::vector<std::pair<const char*, std::function<void()>>> sources = {
        {"title variable", [&] { setenv(kTitleDiscVar, image.c_str(), 1); }},
        {"ZENTRIX_DISC", [&] { setenv("ZENTRIX_DISC", image.c_str(), 1); }},
        {"./.env",
         [&] {
             writeFile("./.env", std::vector<std::uint8_t>([&] {
                           std::string l = "ZENTRIX_DISC=" + image.string() + "\n";
                           return std::vector<std::uint8_t>(l.begin(), l.end());
                       }()));
         }},
        {"saved choice", [&] { ASSERT_TRUE(psx::host::SavedDisc(identity_).save(image)); }},
        {"drop-in", [&] { std::filesystem::copy_file(image, "./Game.CHD"); }},
    };
    for (const auto& [name, arrange] : sources) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(dir_ / "root");
        std::filesystem::remove("./.env");
        std::filesystem::remove("./Game.CHD");
        std::filesystem::remove(userDir() / "disc-path");
        unsetenv(kTitleDiscVar);
        unsetenv("ZENTRIX_DISC");
        arrange();
        settingsChanged();
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::extracted);
        EXPECT_EQ(readBytes(exePath()), exe_);
        EXPECT_TRUE(log_.contains("extracted TEST_001.01;1 from Testgame's disc to " + exePath().string()));
        // Once there it is left alone, whatever the disc now says.
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);
    }
}

TEST_F(Provisioning, NoDiscAnywhereIsMissingWithBothNotes) {
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(log_.contains("no disc image: tried ZTEST_HOST_DISC, ZENTRIX_DISC (env and ./.env)"));
    // With no disc named at all, nothing claims a disc failed to supply the executable.
    EXPECT_TRUE(log_.contains(exePath().string() + " is missing and no disc image was found to extract it from"));
    EXPECT_FALSE(log_.contains("did not supply it"));
    EXPECT_FALSE(std::filesystem::exists(exePath()));

    psx::host::TitleIdentity nameless = identity_;
    nameless.discBootFile = "";
    EXPECT_EQ(psx::host::provisionExecutable(nameless, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(
        log_.contains(exePath().string() + " is missing and Testgame names no executable on its disc"));
}

TEST_F(Provisioning, WrongExecutableOnTheDiscIsNotWritten) {
    const auto image = dir_ / "other.chd";
    writeTitleDisc(image, testExecutable(0x22));
    setenv("ZENTRIX_DISC", image.c_str(), 1);
    settingsChanged();
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(
        log_.contains("did not supply it: TEST_001.01 identity mismatch: SHA-256 expected " + digest_));
    EXPECT_FALSE(std::filesystem::exists(exePath()));
}

TEST_F(Provisioning, ExistingDirectoryCountsAsPresent) {
    std::filesystem::create_directories(exePath());
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(Provisioning, AnExtractionThatDiffersFromTheNamedDiscIsReplaced) {
    const auto image = dir_ / "game.chd";
    writeTitleDisc(image, exe_);
    // A copy cut short, as an interrupted extraction used to leave it.
    std::filesystem::create_directories(exePath().parent_path());
    writeFile(exePath(), std::vector<std::uint8_t>(exe_.begin(), exe_.begin() + 100));
    // With no disc named, selection judges what is there.
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);
    EXPECT_EQ(readBytes(exePath()).size(), 100u);

    setenv(kTitleDiscVar, image.c_str(), 1);
    settingsChanged();
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::extracted);
    EXPECT_EQ(readBytes(exePath()), exe_);
    EXPECT_EQ(
        log_.count(exePath().string() +
                   " differed from Testgame's disc (TEST_001.01 identity mismatch: expected 4096 bytes, got "
                   "100): extracted TEST_001.01;1 again from " +
                   image.string()),
        1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exePath().parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the write leaves nothing beside the executable";
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);

    // A disc that cannot supply its copy leaves the file as it is, and the report says why the disc cannot
    // serve: the run ends on it rather than playing without its disc.
    const auto gone = dir_ / "gone.chd";
    setenv(kTitleDiscVar, gone.c_str(), 1);
    settingsChanged();
    psx::host::ProvisionReport report;
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::present);
    EXPECT_EQ(readBytes(exePath()), exe_);
    EXPECT_EQ(report.reason, psx::host::MissingReason::discUnreadable);
    EXPECT_EQ(report.origin, psx::cd::DiscOrigin::setting);
    EXPECT_FALSE(report.choosable()) << "a disc variable would win over any new choice";
    EXPECT_EQ(report.text, "Testgame cannot start: the disc image " + gone.string() +
                               " (from ZTEST_HOST_DISC) could not be read: No such file or directory");
    EXPECT_TRUE(log_.contains("kept " + exePath().string() +
                              ": Testgame's disc did not supply TEST_001.01;1: cannot "
                              "read 'TEST_001.01;1' from the disc: " +
                              gone.string() + ": No such file or directory"));
}

TEST_F(Provisioning, AMissingExecutableSaysWhyTheDiscDidNotSupplyIt) {
    using psx::host::MissingReason;
    writeTitleDisc(dir_ / "other.chd", testExecutable(0x22));
    std::ofstream(dir_ / "notes.txt") << "notes";
    struct Case {
        const char* name;
        std::string disc; // the title variable; empty for none
        MissingReason reason;
        std::string text;
    };
    const Case cases[] = {
        {"none named", "", MissingReason::noDisc, ""},
        {"gone", (dir_ / "gone.chd").string(), MissingReason::discUnreadable,
         "Testgame cannot start: the disc image " + (dir_ / "gone.chd").string() +
             " (from ZTEST_HOST_DISC) could not be read: No such file or directory"},
        {"not an image", (dir_ / "notes.txt").string(), MissingReason::discUnreadable,
         "Testgame cannot start: the disc image " + (dir_ / "notes.txt").string() +
             " (from ZTEST_HOST_DISC) could not be read: it is not a CHD image"},
        {"another executable", (dir_ / "other.chd").string(), MissingReason::wrongDisc,
         "other.chd is not a Testgame disc image: choose a disc image made from your own Testgame disc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disc.empty())
            unsetenv(kTitleDiscVar);
        else
            setenv(kTitleDiscVar, c.disc.c_str(), 1);
        settingsChanged();
        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::missing);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.text.substr(0, c.text.size()), c.text);
        EXPECT_FALSE(std::filesystem::exists(exePath()));
    }
    // What the other disc held is the log's.
    EXPECT_TRUE(log_.contains("other.chd is not Testgame (TEST_001.01): TEST_001.01 identity mismatch: SHA-256 "
                              "expected " +
                              digest_));

    // A good disc and a place that cannot take the executable.
    writeTitleDisc(dir_ / "game.chd", exe_);
    setenv(kTitleDiscVar, (dir_ / "game.chd").c_str(), 1);
    settingsChanged();
    std::ofstream(dir_ / "root") << "a file where the directory goes";
    psx::host::ProvisionReport report;
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::missing);
    EXPECT_EQ(report.reason, MissingReason::notWritten);
    EXPECT_TRUE(
        log_.contains("[provision:error] cannot create the directory for '" + exePath().string() + "': "));
}

// A disc the player chose before, or one found in the working directory, that cannot serve is reported
// with what named it and in the player's words for the setup screen.
TEST_F(Provisioning, AChosenOrFoundDiscThatCannotServeIsSaidInThePlayersWords) {
    using psx::cd::DiscOrigin;
    using psx::host::MissingReason;
    writeTitleDisc(dir_ / "other.chd", testExecutable(0x22));
    std::ofstream(dir_ / "notes.chd") << "notes";
    struct Case {
        const char* name;
        std::filesystem::path saved; // the saved choice; empty: a drop-in copy of `dropped`
        std::filesystem::path dropped;
        MissingReason reason;
        DiscOrigin origin;
        std::string screen;
    };
    const Case cases[] = {
        {"saved, moved away", dir_ / "moved.chd", {}, MissingReason::discUnreadable, DiscOrigin::savedChoice,
         "The disc image chosen before (moved.chd) is not there any more. Choose the Testgame disc image again."},
        {"saved, not an image", dir_ / "notes.chd", {}, MissingReason::discUnreadable, DiscOrigin::savedChoice,
         "The disc image chosen before (notes.chd) could not be read as a disc image. Choose the Testgame disc "
         "image."},
        {"saved, another game", dir_ / "other.chd", {}, MissingReason::wrongDisc, DiscOrigin::savedChoice,
         "The disc image chosen before (other.chd) is not a Testgame disc image. Choose the Testgame disc image."},
        {"drop-in, another game", {}, dir_ / "other.chd", MissingReason::wrongDisc, DiscOrigin::dropIn,
         "The disc image in the working folder (other.chd) is not a Testgame disc image. Choose the Testgame disc "
         "image."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(userDir() / "disc-path");
        std::filesystem::remove("./other.chd");
        if (!c.saved.empty()) {
            ASSERT_TRUE(psx::host::SavedDisc(identity_).save(c.saved));
        }
        if (!c.dropped.empty()) std::filesystem::copy_file(c.dropped, "./other.chd");
        for (const bool onFile : {false, true}) {
            SCOPED_TRACE(onFile ? "executable on file" : "executable missing");
            std::filesystem::remove_all(dir_ / "root");
            if (onFile) {
                std::filesystem::create_directories(exePath().parent_path());
                writeFile(exePath(), exe_);
            }
            psx::host::ProvisionReport report;
            EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report),
                      onFile ? ProvisionResult::present : ProvisionResult::missing);
            EXPECT_EQ(report.reason, c.reason);
            EXPECT_EQ(report.origin, c.origin);
            EXPECT_TRUE(report.choosable());
            EXPECT_EQ(report.screen, c.screen);
            EXPECT_FALSE(report.text.empty());
            if (onFile) {
                EXPECT_EQ(readBytes(exePath()), exe_) << "the file on hand is kept";
            }
        }
    }
}

// With several *.chd files in the working directory, the same one is taken however the directory lists
// them: the first by name that holds the title, else the first by name; each candidate is judged quietly
// and the choice is said once per run.
TEST_F(Provisioning, SeveralDropInsAreTriedInTurnByName) {
    struct File {
        const char* name;
        char kind; // 'g' the title's disc, 'o' another game's, 't' a text file
    };
    struct Case {
        const char* name;
        std::vector<File> files; // created in this order
        const char* chosen;      // empty: the disc's own single drop-in, nothing said
        const char* said;
        ProvisionResult result;
    };
    const Case cases[] = {
        {"one", {{"only.chd", 'g'}}, "", "", ProvisionResult::extracted},
        {"the usable one after a foreign one",
         {{"b_game.chd", 'g'}, {"a_other.chd", 'o'}},
         "./b_game.chd",
         "several disc images in the working directory (a_other.chd, b_game.chd): using b_game.chd, the first by "
         "name that holds Testgame",
         ProvisionResult::extracted},
        {"the usable one after a broken one",
         {{"z_game.chd", 'g'}, {"m_game.CHD", 'g'}, {"a_notes.chd", 't'}},
         "./m_game.CHD",
         "several disc images in the working directory (a_notes.chd, m_game.CHD, z_game.chd): using m_game.CHD, "
         "the first by name that holds Testgame",
         ProvisionResult::extracted},
        {"none usable",
         {{"b_notes.chd", 't'}, {"a_other.chd", 'o'}},
         "./a_other.chd",
         "several disc images in the working directory (a_other.chd, b_notes.chd): using a_other.chd, none holds "
         "Testgame, so the first by name is tried",
         ProvisionResult::missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path work = dir_ / "work" / c.name;
        std::filesystem::create_directories(work);
        std::filesystem::current_path(work);
        for (const File& f : c.files) {
            if (f.kind == 'g') writeTitleDisc(f.name, exe_);
            if (f.kind == 'o') writeTitleDisc(f.name, testExecutable(0x22));
            if (f.kind == 't') std::ofstream(f.name) << "not a disc";
        }
        const std::size_t errorsBefore = log_.count(":error]");
        for (int bind = 0; bind < 2; ++bind) {
            psx::cd::Disc disc;
            psx::host::SavedDisc(identity_).bind(disc);
            EXPECT_EQ(disc.dropinChoice, c.chosen);
        }
        EXPECT_EQ(log_.count(":error]"), errorsBefore) << "candidates are judged quietly";
        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, work / "root" / "TEST_001.01", &report), c.result);
        if (c.said[0] != '\0') {
            EXPECT_EQ(log_.count(std::string("[disc:warn] ") + c.said), 1u) << ::testing::PrintToString(log_.snapshot());
        }
        if (c.result == ProvisionResult::extracted) {
            EXPECT_TRUE(log_.contains("extracted TEST_001.01;1 from Testgame's disc to " +
                                      (work / "root" / "TEST_001.01").string()));
        } else {
            EXPECT_EQ(report.origin, psx::cd::DiscOrigin::dropIn);
            EXPECT_EQ(report.reason, psx::host::MissingReason::wrongDisc);
        }
    }
}

class SavedDiscTest : public HostFixture {
protected:
    void writeDiscPath(const std::string& text) {
        std::filesystem::create_directories(userDir());
        std::ofstream(userDir() / "disc-path") << text;
    }
};

TEST_F(SavedDiscTest, LoadsTheTrimmedFirstLineOnly) {
    const psx::host::SavedDisc saved(identity_);
    EXPECT_FALSE(saved.load());
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"\n/later/line.chd\n", std::nullopt},
        {"  \t \n/later/line.chd\n", std::nullopt},
        {"  /games/kr.chd \t\n/second.chd\n", "/games/kr.chd"},
        {"/no/line/feed.chd", "/no/line/feed.chd"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        writeDiscPath(text);
        EXPECT_EQ(saved.load(), expected);
    }
}

TEST_F(SavedDiscTest, SaveReplacesTheFileAndBindFillsTheSlot) {
    const psx::host::SavedDisc saved(identity_);
    ASSERT_TRUE(saved.save("/games/first.chd"));
    ASSERT_TRUE(saved.save("/games/kr disc.chd"));
    EXPECT_EQ(readText(userDir() / "disc-path"), "/games/kr disc.chd\n");
    EXPECT_FALSE(std::filesystem::exists(userDir() / "disc-path.pending"));
    EXPECT_TRUE(log_.contains("Testgame will read its disc from /games/kr disc.chd"));
    EXPECT_EQ(std::filesystem::status(userDir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    psx::cd::Disc disc;
    std::strcpy(disc.savedChoice, "stale");
    saved.bind(disc);
    EXPECT_STREQ(disc.titleDiscVar, kTitleDiscVar);
    EXPECT_STREQ(disc.savedChoice, "/games/kr disc.chd");
}

// Whatever path is remembered comes back byte for byte; a path the one-line file cannot hold so is refused
// and the choice remembered before stays.
TEST_F(SavedDiscTest, APathComesBackByteForByteOrIsRefused) {
    const psx::host::SavedDisc saved(identity_);
    const std::string blank = "the disc image's path begins or ends with a blank, so it cannot be remembered; "
                              "rename the file or its folder and choose it again";
    const std::string control = "the disc image's path holds a line break or another control character, so it "
                                "cannot be remembered; rename the file or its folder and choose it again";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/games/a b/kr disc.chd", ""},
        {"/games/%41\\x/\xC3\xA9t\xC3\xA9 #1.chd", ""},
        {"/games/trailing/ kr.chd", ""},
        {" /games/kr.chd", blank},
        {"/games/kr.chd ", blank},
        {"/games/kr.chd\n", control},
        {"/games/two\nlines.chd", control},
        {"/games/carriage\r.chd", control},
        {"/games/tab\t.chd", control},
        {std::string("/games/cut\0tail.chd", 19), control},
    };
    ASSERT_TRUE(saved.save("/games/kept.chd"));
    for (const auto& [path, refusal] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(psx::host::unrememberablePath(path), refusal);
        EXPECT_EQ(saved.save(path), refusal.empty());
        if (refusal.empty()) {
            EXPECT_EQ(saved.load(), path);
            ASSERT_TRUE(saved.save("/games/kept.chd"));
        } else {
            EXPECT_EQ(saved.load(), "/games/kept.chd");
            EXPECT_TRUE(log_.contains("Testgame cannot remember its disc: " + refusal));
        }
    }
}

// One length and byte rule for the saved choice, at choice, at save and at load: a path the disc's slot
// holds (at most 1,023 bytes, no control byte, no blank at either end) is taken everywhere; any other is
// refused everywhere with the same reason, never cut or dropped later.
TEST_F(SavedDiscTest, OneRuleAtChoiceSaveAndLoad) {
    const psx::host::SavedDisc saved(identity_);
    const psx::host::FirstRunSetup setup(identity_);
    const std::string fits = "/" + std::string(1022, 'a');
    const std::string tooLong = fits + "b";
    const std::string longRefusal = "the disc image's path is 1024 bytes long, and a remembered path holds at most "
                                    "1023; move the file to a shorter path and choose it again";
    const std::string control = "the disc image's path holds a line break or another control character, so it "
                                "cannot be remembered; rename the file or its folder and choose it again";
    struct Case {
        const char* name;
        std::string path;
        std::string refusal; // empty: taken
    };
    const Case cases[] = {
        {"1,023 bytes", fits, ""},
        {"1,024 bytes", tooLong, longRefusal},
        {"a NUL byte", std::string("/games/cut\0tail.chd", 19), control},
        {"a tab", "/games/tab\t.chd", control},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At choice: the setup screen's validator refuses it before the disc is read.
        std::optional<std::filesystem::path> accepted;
        const std::vector<std::filesystem::path> chosen = {c.path};
        const std::string verdict = setup.validate(chosen, accepted);
        if (c.refusal.empty()) {
            EXPECT_EQ(verdict,
                      std::filesystem::path(c.path).filename().string() + " is not a CHD disc image");
        } else {
            EXPECT_EQ(verdict, c.refusal);
        }
        EXPECT_FALSE(accepted);
        EXPECT_EQ(psx::host::unrememberablePath(c.path), c.refusal);

        // At save: refused with the same reason, the file left as it was.
        ASSERT_TRUE(saved.save("/games/kept.chd"));
        EXPECT_EQ(saved.save(c.path), c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_TRUE(log_.contains("Testgame cannot remember its disc: " + c.refusal));
        }

        // At load: a file written by hand is refused whole, with the same reason, once per run.
        writeDiscPath(c.path + "\n");
        const psx::host::SavedDisc::Choice read = saved.read();
        EXPECT_EQ(read.refusal, c.refusal);
        EXPECT_EQ(read.path.has_value(), c.refusal.empty());
        if (read.path) {
            EXPECT_EQ(*read.path, c.path);
        }
        psx::cd::Disc disc;
        saved.bind(disc);
        saved.bind(disc);
        EXPECT_EQ(std::string(disc.savedChoice), c.refusal.empty() ? c.path : std::string());
        if (!c.refusal.empty()) {
            EXPECT_EQ(log_.count("[disc:warn] the saved disc path in " + (userDir() / "disc-path").string() +
                                 " is not used: " + c.refusal),
                      1u);
        }
    }

    // A line far longer than anything usable is read only up to a bound, and refused as too long: with its
    // length when the bound reached its end, else as longer than the bound, never as the bound's length.
    const std::pair<std::string, std::string> longLines[] = {
        {"/" + std::string(4094, 'c') + "\n", "the disc image's path is 4095 bytes long"},
        {"/" + std::string(4095, 'c') + "\n", "the disc image's path is 4096 bytes long"},
        {"/" + std::string(4095, 'c'), "the disc image's path is 4096 bytes long"},
        {"/" + std::string(4096, 'c') + "\n", "the disc image's path is longer than 4096 bytes"},
        {"/" + std::string(4999, 'c') + "\n", "the disc image's path is longer than 4096 bytes"},
        {"/" + std::string(1 << 20, 'c'), "the disc image's path is longer than 4096 bytes"},
    };
    for (const auto& [line, refusal] : longLines) {
        SCOPED_TRACE(line.size());
        writeDiscPath(line);
        EXPECT_FALSE(saved.load());
        EXPECT_EQ(saved.read().refusal.rfind(refusal + ", and a remembered path holds at most 1023; ", 0), 0u)
            << saved.read().refusal;
    }
}

// A saved choice the rule refuses leaves the disc's slot empty, and the lookup goes on past it, at binding
// and at provisioning alike: a drop-in in the working directory serves, after one warning that names the
// file and why. Only when nothing after it names a disc is the refused choice what the report gives, as
// the saved choice's, which the player can choose again (with or without the executable on file).
TEST_F(SavedDiscTest, ARefusedSavedChoiceIsPassedOverByTheLookup) {
    const auto dropped = dir_ / "work" / "drop.chd";
    writeDiscPath(std::string("/games/cut\0tail.chd\n", 21));
    const std::string warning = "[disc:warn] the saved disc path in " + (userDir() / "disc-path").string() +
                                " is not used: the disc image's path holds a line break or another control "
                                "character, so it cannot be remembered";
    const std::filesystem::path exe = identity_.defaultExecutable(dir_ / "root");
    struct Case {
        const char* name;
        bool onFile;  // the executable is there before the run
        bool dropIn;  // a drop-in image holds the title
        ProvisionResult result;
        psx::host::MissingReason reason;
    };
    const Case cases[] = {
        {"drop-in, executable missing", false, true, ProvisionResult::extracted, psx::host::MissingReason::none},
        {"drop-in, executable on file", true, true, ProvisionResult::present, psx::host::MissingReason::none},
        {"nothing else, executable missing", false, false, ProvisionResult::missing,
         psx::host::MissingReason::savedUnusable},
        {"nothing else, executable on file", true, false, ProvisionResult::present,
         psx::host::MissingReason::savedUnusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(exe.parent_path());
        std::filesystem::remove(dropped);
        if (c.onFile) {
            std::filesystem::create_directories(exe.parent_path());
            writeFile(exe, exe_);
        }
        if (c.dropIn) writeTitleDisc("./drop.chd", exe_);
        psx::cd::Disc disc;
        psx::host::SavedDisc(identity_).bind(disc);
        EXPECT_STREQ(disc.savedChoice, "");
        EXPECT_EQ(disc.lookup().kind, c.dropIn ? psx::cd::DiscOrigin::dropIn : psx::cd::DiscOrigin::none);

        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exe, &report), c.result);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(std::filesystem::exists(exe), c.onFile || c.dropIn);
        if (c.reason == psx::host::MissingReason::none) {
            EXPECT_EQ(readBytes(exe), exe_);
            continue;
        }
        EXPECT_EQ(report.origin, psx::cd::DiscOrigin::savedChoice);
        EXPECT_TRUE(report.choosable());
        EXPECT_EQ(report.text.rfind("Testgame cannot start: the saved disc choice cannot be used: the disc image's "
                                    "path holds a line break or another control character",
                                    0),
                  0u)
            << report.text;
        EXPECT_EQ(report.screen, "The disc choice saved before cannot be used. Choose the Testgame disc image again.");
    }
    // One warning, naming the file and why, however many times the choice was bound.
    EXPECT_EQ(log_.count(warning), 1u) << ::testing::PrintToString(log_.snapshot());

    // A disc variable comes before the saved choice: then the choice is not consulted at all.
    setenv(kTitleDiscVar, dropped.c_str(), 1);
    settingsChanged();
    writeTitleDisc("./drop.chd", exe_);
    psx::host::ProvisionReport report;
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exe, &report), ProvisionResult::present);
    EXPECT_EQ(report.reason, psx::host::MissingReason::none);
}

TEST_F(SavedDiscTest, FailedWriterLeavesTheOldFile) {
    const psx::host::SavedDisc saved(identity_);
    ASSERT_TRUE(saved.save("/games/old.chd"));
    const psx::host::TitleUserFile file(identity_, "disc-path");
    auto error = file.replace(std::ios::openmode{}, [](std::ostream& out) {
        out << "/games/new.chd";
        out.setstate(std::ios::failbit);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "cannot write " + (userDir() / "disc-path.pending").string());
    EXPECT_EQ(readText(userDir() / "disc-path"), "/games/old.chd\n");
}

TEST_F(SavedDiscTest, NoUserDirectoryMeansNoSave) {
    unsetenv("HOME");
    const psx::host::SavedDisc saved(identity_);
    EXPECT_FALSE(saved.save("/games/kr.chd"));
    EXPECT_TRUE(log_.contains("Testgame cannot remember its disc: the title has no user-data directory"));
    EXPECT_FALSE(saved.load());
}

class Availability : public HostFixture {};

TEST_F(Availability, OneEntryPerTitleInCatalogOrder) {
    const std::string digestB = digestOf(testExecutable(0x22));
    psx::host::TitleIdentity catalog[4] = {testIdentity(digest_), testIdentity(digestB),
                                           testIdentity(digest_), testIdentity(digest_)};
    catalog[1].serial = "TEST_002.01";
    catalog[2].serial = "TEST_003.01";
    catalog[3].serial = "TEST_004.01";
    const auto root = dir_ / "root";
    std::filesystem::create_directories(root / "testgame");
    writeFile(catalog[0].defaultExecutable(root), exe_);
    writeFile(catalog[1].defaultExecutable(root), exe_); // right size, wrong digest
    std::vector<std::uint8_t> notExe = exe_;
    notExe[0] = 'Z';
    writeFile(catalog[2].defaultExecutable(root), notExe);

    const auto entries = psx::host::TitleAvailabilityProbe(root, catalog).probe();
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_EQ(&entries[i].identity, &catalog[i]);
        EXPECT_EQ(entries[i].path, catalog[i].defaultExecutable(root));
    }
    EXPECT_EQ(entries[0].state, psx::host::AvailabilityState::authenticated);
    EXPECT_EQ(entries[0].bytes, exe_);
    EXPECT_EQ(entries[0].text, "");
    EXPECT_EQ(entries[1].state, psx::host::AvailabilityState::identityMismatch);
    EXPECT_EQ(entries[1].text, "Identity mismatch: the provisioned executable is not TEST_002.01");
    EXPECT_TRUE(entries[1].bytes.empty());
    EXPECT_EQ(entries[2].state, psx::host::AvailabilityState::identityMismatch);
    EXPECT_EQ(entries[2].text, "Identity mismatch: the provisioned executable is not TEST_003.01");
    EXPECT_EQ(entries[3].state, psx::host::AvailabilityState::notProvisioned);
    EXPECT_EQ(entries[3].text, "Not provisioned");
    EXPECT_TRUE(log_.lines.empty());
}

class FirstRun : public HostFixture {};

TEST_F(FirstRun, JudgesOnlyTheChosenFile) {
    const auto good = dir_ / "good.chd";
    const auto wrong = dir_ / "wrong.chd";
    const auto text = dir_ / "notes.txt";
    writeTitleDisc(good, exe_);
    writeTitleDisc(wrong, testExecutable(0x22));
    writeFile(text, std::vector<std::uint8_t>(100, 'n'));
    // A usable disc through the environment and a drop-in must not rescue a bad choice.
    setenv("ZENTRIX_DISC", good.c_str(), 1);
    settingsChanged();
    std::filesystem::copy_file(good, "./drop.chd");

    const psx::host::FirstRunSetup setup(identity_);
    EXPECT_EQ(setup.judge(good), "");
    EXPECT_EQ(setup.judge(text), "notes.txt is not a CHD disc image");
    EXPECT_EQ(setup.judge(dir_ / "absent.chd"), "absent.chd is not a CHD disc image");
    EXPECT_EQ(setup.judge(wrong),
              "wrong.chd is not Testgame (TEST_001.01): TEST_001.01 identity mismatch: SHA-256 "
              "expected " +
                  digest_ + ", got " + digestOf(testExecutable(0x22)));
}

TEST_F(FirstRun, ValidatorAcceptsExactlyOneGoodImage) {
    const auto good = dir_ / "good.chd";
    writeTitleDisc(good, exe_);
    const psx::host::FirstRunSetup setup(identity_);
    std::optional<std::filesystem::path> accepted;

    const std::vector<std::filesystem::path> one = {good};
    EXPECT_EQ(setup.validate(one, accepted), "");
    EXPECT_EQ(accepted, good);

    const std::vector<std::filesystem::path> two = {good, good};
    EXPECT_EQ(setup.validate(two, accepted), "choose one disc image");
    EXPECT_FALSE(accepted);
    EXPECT_EQ(setup.validate({}, accepted), "choose one disc image");
    EXPECT_FALSE(accepted);

    const std::vector<std::filesystem::path> bad = {dir_ / "absent.chd"};
    ASSERT_EQ(setup.validate(one, accepted), "");
    EXPECT_EQ(setup.validate(bad, accepted), "absent.chd is not a CHD disc image");
    EXPECT_FALSE(accepted);

    // A good image at a path that could not be remembered is refused with the reason, before it is read.
    const auto spaced = dir_ / "good.chd ";
    writeTitleDisc(spaced, exe_);
    ASSERT_EQ(setup.validate(one, accepted), "");
    EXPECT_EQ(setup.validate(std::vector<std::filesystem::path>{spaced}, accepted),
              psx::host::unrememberablePath(spaced));
    EXPECT_NE(psx::host::unrememberablePath(spaced), "");
    EXPECT_FALSE(accepted);
}

} // namespace
} // namespace zentrix::test
