// Provisioning from test CHD images through every disc source, the saved disc, title availability and
// the first-run judgement.
#include "host_fixture.h"
#include "environment.h"
#include "../platform/child_process.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/provisioning.h"
#include "psx/host/title_availability.h"
#include "psx/platform/fs_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
        {"title variable", [&] { zentrix::test::setEnv(kTitleDiscVar, image.c_str()); }},
        {"ZENTRIX_DISC", [&] { zentrix::test::setEnv("ZENTRIX_DISC", image.c_str()); }},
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
        zentrix::test::unsetEnv(kTitleDiscVar);
        zentrix::test::unsetEnv("ZENTRIX_DISC");
        arrange();
        settingsChanged();
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::extracted);
        EXPECT_EQ(readBytes(exePath()), exe_);
        EXPECT_TRUE(log_.contains("extracted TEST_001.01;1 from Testgame's disc to " + exePath().string()));
        // Once there it is left alone, whatever the disc now says: a file changed since is neither compared
        // with the disc nor written again, and nothing is logged.
        writeFile(exePath(), testExecutable(0x22));
        const std::size_t lines = log_.snapshot().size();
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);
        EXPECT_EQ(readBytes(exePath()), testExecutable(0x22));
        EXPECT_EQ(log_.snapshot().size(), lines);
    }
}

TEST_F(Provisioning, NoDiscAnywhereIsMissingWithBothNotes) {
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(log_.contains("no disc image: tried ZTEST_HOST_DISC, ZENTRIX_DISC (env and ./.env)"));
    EXPECT_EQ(log_.count("[provision:warn] " + exePath().string() +
                         " is missing and Testgame's disc did not supply it: cannot read 'TEST_001.01;1' from the disc"),
              1u)
        << ::testing::PrintToString(log_.snapshot());
    EXPECT_FALSE(std::filesystem::exists(exePath()));

    psx::host::TitleIdentity nameless = identity_;
    nameless.discBootFile = "";
    EXPECT_EQ(psx::host::provisionExecutable(nameless, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(log_.contains("[provision:warn] " + exePath().string() +
                              " is missing and Testgame names no executable on its disc"));
}

TEST_F(Provisioning, WrongExecutableOnTheDiscIsNotWritten) {
    const auto image = dir_ / "other.chd";
    writeTitleDisc(image, testExecutable(0x22));
    zentrix::test::setEnv("ZENTRIX_DISC", image.c_str());
    settingsChanged();
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::missing);
    EXPECT_TRUE(log_.contains("[provision:warn] " + exePath().string() +
                              " is missing and Testgame's disc did not supply it: TEST_001.01 identity mismatch: "
                              "SHA-256 expected " +
                              digest_));
    EXPECT_FALSE(std::filesystem::exists(exePath()));
}

// An existing entry is never rewritten, so a copy cut short under the executable's name would be kept for
// good: a run ended in the middle of the write (here by the file-size limit's signal) leaves nothing under
// the name, and the next run extracts the whole executable.
TEST_F(Provisioning, AWriteEndedMidwayLeavesNoExecutableBehind) {
    const auto image = dir_ / "game.chd";
    writeTitleDisc(image, exe_);
    zentrix::test::setEnv(kTitleDiscVar, image.c_str());
    settingsChanged();
    ASSERT_GT(exe_.size(), 2u);
    const ChildOutcome child = runInChild([&] {
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = exe_.size() / 2;
        setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        psx::host::provisionExecutable(identity_, exePath());
    });
    EXPECT_FALSE(child.exited) << child.stderr_text;
    EXPECT_EQ(child.status, SIGXFSZ);
    EXPECT_FALSE(std::filesystem::exists(exePath()));

    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::extracted);
    EXPECT_EQ(readBytes(exePath()), exe_);
}

TEST_F(Provisioning, ExistingDirectoryCountsAsPresent) {
    std::filesystem::create_directories(exePath());
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath()), ProvisionResult::present);
    EXPECT_TRUE(log_.lines.empty());
}

// Any entry at the path, a link counted by what it leads to, ends provisioning before a disc is consulted: a
// copy cut short, another print, a disc that now fails to open; the file stays as it is and nothing is logged
// (selection refuses a wrong one).
TEST_F(Provisioning, AnyExistingEntryIsPresentAndLeftAlone) {
    const auto image = dir_ / "game.chd";
    writeTitleDisc(image, exe_);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> onFile;
        std::filesystem::path disc; // the title variable; empty for none
    };
    const Case cases[] = {
        {"a copy cut short, its disc named", std::vector<std::uint8_t>(exe_.begin(), exe_.begin() + 100), image},
        {"another print, its disc named", testExecutable(0x22), image},
        {"the title's own, a gone disc named", exe_, dir_ / "gone.chd"},
        {"a copy cut short, no disc named", std::vector<std::uint8_t>(exe_.begin(), exe_.begin() + 100), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(exePath().parent_path());
        writeFile(exePath(), c.onFile);
        if (c.disc.empty())
            zentrix::test::unsetEnv(kTitleDiscVar);
        else
            zentrix::test::setEnv(kTitleDiscVar, c.disc.c_str());
        settingsChanged();
        const std::size_t lines = log_.snapshot().size();
        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::present);
        EXPECT_EQ(readBytes(exePath()), c.onFile);
        EXPECT_EQ(report.text, "");
        EXPECT_EQ(log_.snapshot().size(), lines) << ::testing::PrintToString(log_.snapshot());
    }
}

// A disc that was named and could not serve says so in one sentence, with what named it; with nothing named
// there is no such sentence. Every case is one "did not supply it" warning with selection's text.
TEST_F(Provisioning, AMissingExecutableSaysWhyTheNamedDiscDidNotSupplyIt) {
    using psx::cd::DiscOrigin;
    writeTitleDisc(dir_ / "other.chd", testExecutable(0x22));
    std::ofstream(dir_ / "notes.txt") << "notes";
    struct Case {
        const char* name;
        std::string disc;    // the title variable; empty for none
        std::string saved;   // the saved choice; empty for none
        std::string dropped; // copied into the working directory as a drop-in; empty for none
        DiscOrigin origin;
        std::string text;
        std::string selection; // the warning's detail
    };
    const std::string gone = (dir_ / "gone.chd").string();
    const std::string cannot = "cannot read 'TEST_001.01;1' from the disc";
    const std::string mismatch = "TEST_001.01 identity mismatch: SHA-256 expected " + digest_;
    const Case cases[] = {
        {"none named", "", "", "", DiscOrigin::none, "", cannot},
        {"gone", gone, "", "", DiscOrigin::setting,
         "Testgame cannot start: the disc image " + gone +
             " (from ZTEST_HOST_DISC) could not be read: No such file or directory",
         cannot},
        {"not an image", (dir_ / "notes.txt").string(), "", "", DiscOrigin::setting,
         "Testgame cannot start: the disc image " + (dir_ / "notes.txt").string() +
             " (from ZTEST_HOST_DISC) could not be read: it is not a CHD image",
         cannot},
        {"another executable", (dir_ / "other.chd").string(), "", "", DiscOrigin::setting,
         "other.chd is not a Testgame disc image: choose a disc image made from your own Testgame disc", mismatch},
        {"the saved choice, gone", "", gone, "", DiscOrigin::savedChoice,
         "Testgame cannot start: the disc image " + gone +
             " (from the saved disc choice) could not be read: No such file or directory",
         cannot},
        {"a drop-in of another game", "", "", (dir_ / "other.chd").string(), DiscOrigin::dropIn,
         "other.chd is not a Testgame disc image: choose a disc image made from your own Testgame disc", mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disc.empty())
            zentrix::test::unsetEnv(kTitleDiscVar);
        else
            zentrix::test::setEnv(kTitleDiscVar, c.disc.c_str());
        settingsChanged();
        std::filesystem::remove(userDir() / "disc-path");
        if (!c.saved.empty()) {
            ASSERT_TRUE(psx::host::SavedDisc(identity_).save(c.saved));
        }
        std::filesystem::remove("./other.chd");
        if (!c.dropped.empty()) std::filesystem::copy_file(c.dropped, "./other.chd");
        const std::string warning =
            "[provision:warn] " + exePath().string() + " is missing and Testgame's disc did not supply it: " + c.selection;
        const std::size_t warned = log_.count("[provision:warn] ");
        const std::size_t before = log_.count(warning);
        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::missing);
        EXPECT_EQ(report.text, c.text);
        EXPECT_EQ(report.origin, c.origin);
        EXPECT_FALSE(std::filesystem::exists(exePath()));
        EXPECT_EQ(log_.count(warning), before + 1) << ::testing::PrintToString(log_.snapshot());
        EXPECT_EQ(log_.count("[provision:warn] "), warned + 1) << "no other warning of provisioning's";
    }

    // A good disc and a place that cannot take the executable: the writer's text alone, then the sentence.
    std::filesystem::remove("./other.chd");
    writeTitleDisc(dir_ / "game.chd", exe_);
    zentrix::test::setEnv(kTitleDiscVar, (dir_ / "game.chd").c_str());
    settingsChanged();
    std::ofstream(dir_ / "root") << "a file where the directory goes";
    psx::host::ProvisionReport report;
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exePath(), &report), ProvisionResult::missing);
    EXPECT_EQ(report.text, "Testgame cannot start: its executable could not be written to " + exePath().string());
    EXPECT_TRUE(log_.contains("[provision:error] cannot create the directory for '" + exePath().string() +
                              "': Not a directory"));
}

// With several *.chd files in the working directory, the drop-in is the one the directory lists first (the
// file helper warns that there are several); the title's disc behind a foreign one or a broken one is not
// tried.
TEST_F(Provisioning, SeveralDropInsTakeTheFirstListedWithoutFallingBack) {
    struct Case {
        const char* name;
        char first;  // what the first listed file holds: 'g' the title's disc, 'o' another game's, 't' text
        char second; // what the other one holds
        ProvisionResult result;
    };
    const Case cases[] = {
        {"the title's disc first", 'g', 'o', ProvisionResult::extracted},
        {"another game's first", 'o', 'g', ProvisionResult::missing},
        {"a text file first", 't', 'g', ProvisionResult::missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path work = dir_ / "work" / c.name;
        std::filesystem::create_directories(work);
        std::filesystem::current_path(work);
        std::ofstream("one.chd") << "placeholder";
        std::ofstream("two.CHD") << "placeholder";
        const std::string first = Fs::findFirstWithExtension(".", ".chd");
        ASSERT_FALSE(first.empty());
        const std::string second = first == "./one.chd" ? "./two.CHD" : "./one.chd";
        for (const auto& [name, kind] : {std::pair{first, c.first}, std::pair{second, c.second}}) {
            if (kind == 'g') writeTitleDisc(name, exe_);
            if (kind == 'o') writeTitleDisc(name, testExecutable(0x22));
            if (kind == 't') std::ofstream(name, std::ios::trunc) << "not a disc";
        }
        const std::size_t warnedBefore = log_.count("[fs:warn] multiple .chd candidates in .; using " + first);
        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, work / "root" / "TEST_001.01", &report), c.result);
        // The disc is looked for once, by the read that opens it.
        EXPECT_EQ(log_.count("[fs:warn] multiple .chd candidates in .; using " + first), warnedBefore + 1);
        EXPECT_FALSE(log_.contains("opened " + second)) << "the other image is never tried";
        if (c.result == ProvisionResult::extracted) {
            EXPECT_TRUE(log_.contains("extracted TEST_001.01;1 from Testgame's disc to " +
                                      (work / "root" / "TEST_001.01").string()));
        } else {
            EXPECT_EQ(report.origin, psx::cd::DiscOrigin::dropIn);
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

// Whatever path is remembered comes back byte for byte, a tab, a carriage return or another control byte
// inside it too; a path the one-line file cannot give back (a line feed or a NUL in it, white space at either
// end) is refused and the choice remembered before stays.
TEST_F(SavedDiscTest, APathComesBackByteForByteOrIsRefused) {
    const psx::host::SavedDisc saved(identity_);
    const std::string blank = "the disc image's path begins or ends with white space, so it cannot be remembered; "
                              "rename the file or its folder and choose it again";
    const std::string cut = "the disc image's path holds a line feed or a NUL byte, so it cannot be remembered; "
                            "rename the file or its folder and choose it again";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/games/a b/kr disc.chd", ""},
        {"/games/%41\\x/\xC3\xA9t\xC3\xA9 #1.chd", ""},
        {"/games/trailing/ kr.chd", ""},
        {"/games/tab\t.chd", ""},
        {"/games/carriage\r.chd", ""},
        {"/games/bell\x07 and escape\x1b.chd", ""},
        {" /games/kr.chd", blank},
        {"/games/kr.chd ", blank},
        {"/games/kr.chd\t", blank},
        {"/games/kr.chd\r", blank},
        {"/games/kr.chd\n", cut},
        {"/games/two\nlines.chd", cut},
        {std::string("/games/cut\0tail.chd", 19), cut},
    };
    ASSERT_TRUE(saved.save("/games/kept.chd"));
    for (const auto& [path, refusal] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(psx::host::unrememberablePath(path), refusal);
        EXPECT_EQ(saved.save(path), refusal.empty());
        if (refusal.empty()) {
            EXPECT_EQ(saved.load(), path);
            psx::cd::Disc disc;
            saved.bind(disc);
            EXPECT_EQ(std::string(disc.savedChoice), path);
            ASSERT_TRUE(saved.save("/games/kept.chd"));
        } else {
            EXPECT_EQ(saved.load(), "/games/kept.chd");
            EXPECT_TRUE(log_.contains("[disc:error] Testgame cannot remember its disc: " + refusal));
        }
    }
}

// The disc's slot holds a saved path of at most 1,023 bytes: a longer one is not saved, and one written by
// hand is refused at every binding with the "too long" warning, leaving the slot empty. A NUL byte in a
// path written by hand would cut it short in the slot: it is refused the same way, with a warning of its own.
TEST_F(SavedDiscTest, TheSlotTakesAtMost1023Bytes) {
    const psx::host::SavedDisc saved(identity_);
    const psx::host::FirstRunSetup setup(identity_);
    const std::string fits = "/" + std::string(1022, 'a');
    const std::string tooLong = fits + "b";
    const std::string longRefusal = "the disc image's path is 1024 bytes long, and a remembered path holds at most "
                                    "1023; move the file to a shorter path and choose it again";
    const std::string nul = std::string("/games/cut\0tail.chd", 19);
    const std::string nulRefusal = "the disc image's path holds a line feed or a NUL byte, so it cannot be "
                                   "remembered; rename the file or its folder and choose it again";
    struct Case {
        const char* name;
        std::string path;
        std::string refusal; // empty: taken
        std::string warning; // at each binding of a file written by hand
    };
    const Case cases[] = {
        {"1,023 bytes", fits, "", ""},
        {"1,024 bytes", tooLong, longRefusal, "[disc:warn] the saved disc path " + tooLong + " is too long to use"},
        // The log shows the NUL escaped.
        {"a NUL byte", nul, nulRefusal, "[disc:warn] the saved disc path /games/cut\\x00tail.chd is not used: it holds a NUL byte"},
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

        // At save: refused with the same reason, the file left as it was.
        ASSERT_TRUE(saved.save("/games/kept.chd"));
        EXPECT_EQ(saved.save(c.path), c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_TRUE(log_.contains("Testgame cannot remember its disc: " + c.refusal));
            EXPECT_EQ(saved.load(), "/games/kept.chd");
        }

        // At binding: a file written by hand.
        writeDiscPath(c.path + "\n");
        const std::size_t warned = c.warning.empty() ? 0 : log_.count(c.warning);
        for (int bind = 0; bind < 2; ++bind) {
            psx::cd::Disc disc;
            std::strcpy(disc.savedChoice, "stale");
            saved.bind(disc);
            EXPECT_EQ(std::string(disc.savedChoice), c.warning.empty() ? c.path : std::string());
        }
        if (!c.warning.empty()) {
            EXPECT_EQ(log_.count(c.warning), warned + 2) << ::testing::PrintToString(log_.snapshot());
        }
    }

    // A first line is read only up to a bound of 4,096 bytes: one that goes on past it gives nothing to load,
    // and the warning shows what was read, marked as cut; one of exactly the bound loads, and only binding
    // finds it too long.
    for (const std::size_t length : {std::size_t(4096), std::size_t(4097), std::size_t(1) << 20}) {
        SCOPED_TRACE(length);
        writeDiscPath("/" + std::string(length - 1, 'c') + (length == 4097 ? "\n" : ""));
        EXPECT_EQ(saved.load().has_value(), length <= 4096);
        psx::cd::Disc disc;
        saved.bind(disc);
        EXPECT_STREQ(disc.savedChoice, "");
        const std::string read = "/" + std::string(std::min<std::size_t>(length, 4096) - 1, 'c');
        EXPECT_TRUE(log_.contains("[disc:warn] the saved disc path " + read + (length > 4096 ? "..." : "") +
                                  " is too long to use"));
    }
}

// A saved choice that is refused leaves the disc's slot empty and the lookup goes on past it: a drop-in in
// the working directory serves; with nothing after it, no disc was named.
TEST_F(SavedDiscTest, ARefusedSavedChoiceIsPassedOverByTheLookup) {
    const std::filesystem::path exe = identity_.defaultExecutable(dir_ / "root");
    writeDiscPath("/games/" + std::string(2000, 'k') + ".chd\n");
    for (const bool dropIn : {true, false}) {
        SCOPED_TRACE(dropIn ? "a drop-in" : "nothing else");
        std::filesystem::remove_all(exe.parent_path());
        std::filesystem::remove("./drop.chd");
        if (dropIn) writeTitleDisc("./drop.chd", exe_);
        psx::cd::Disc disc;
        psx::host::SavedDisc(identity_).bind(disc);
        EXPECT_STREQ(disc.savedChoice, "");
        EXPECT_EQ(disc.lookup().kind, dropIn ? psx::cd::DiscOrigin::dropIn : psx::cd::DiscOrigin::none);

        psx::host::ProvisionReport report;
        EXPECT_EQ(psx::host::provisionExecutable(identity_, exe, &report),
                  dropIn ? ProvisionResult::extracted : ProvisionResult::missing);
        EXPECT_EQ(report.text, "");
        EXPECT_EQ(std::filesystem::exists(exe), dropIn);
    }
    EXPECT_TRUE(log_.contains(" is too long to use"));
}

// The writer is given the stream whether or not the pending file opened; a stream failed either way is
// "cannot write" naming the pending file, and the old file stays.
TEST_F(SavedDiscTest, FailedWriterLeavesTheOldFile) {
    struct Case {
        const char* name;
        bool pendingBlocked; // a directory stands at the pending file's name, so it cannot be opened
        bool writerFails;
    };
    const Case cases[] = {
        {"the writer fails the stream", false, true},
        {"the pending file cannot be opened", true, false},
    };
    const psx::host::SavedDisc saved(identity_);
    const psx::host::TitleUserFile file(identity_, "disc-path");
    const std::filesystem::path pending = userDir() / "disc-path.pending";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(saved.save("/games/old.chd"));
        std::filesystem::remove_all(pending);
        if (c.pendingBlocked) std::filesystem::create_directory(pending);
        int calls = 0;
        auto error = file.replace(std::ios::openmode{}, [&](std::ostream& out) {
            ++calls;
            out << "/games/new.chd";
            if (c.writerFails) out.setstate(std::ios::failbit);
        });
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "cannot write " + pending.string());
        EXPECT_EQ(readText(userDir() / "disc-path"), "/games/old.chd\n");
    }
}

TEST_F(SavedDiscTest, NoUserDirectoryMeansNoSave) {
    zentrix::test::unsetEnv("HOME");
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
    zentrix::test::setEnv("ZENTRIX_DISC", good.c_str());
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
