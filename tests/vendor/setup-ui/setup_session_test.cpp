// The setup session in temporary directories: what each choice places, what the screen is told, when the
// validator is asked, and where the staging directories go.
#include "setup_session.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using setup_ui::Status;

// The character class of staging suffixes: no i, l, o, 0 or 1.
const std::string kSuffix = "[a-hjkmnp-z2-9]{8}";

// A path that cannot be opened gives an empty string, not an error, so a comparison with expected
// text also fails when the file is missing.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first because opening a stream does not create them: a name such as
// elsewhere/a needs its folder before the text can be written.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Lists one level only. The error code keeps a root that was never created from throwing: the
// iterator is then at its end and the list is empty, so a case that never stages anything passes
// the same final test as one whose staging was removed.
std::vector<fs::path> entriesUnder(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        found.push_back(it->path());
    return found;
}

// What the validator was given, call by call.
struct Verdicts {
    // Each call's list is copied here, so a check can inspect it after the validator has returned.
    std::vector<std::vector<setup_ui::StagedFile>> calls;
    std::vector<std::string> answers; // one per call; missing = accept
};

// The chosen files and the staging root are siblings in one temporary directory. The root is only
// named here, not created, which lets a case assert that a session left it absent.
struct World {
    zentrix::test::TempDir dir{"zentrix-setup-session"};
    fs::path chosen(const std::string& name) const { return dir.path() / "chosen" / name; }
    fs::path root() const { return dir.path() / "staging"; }
};

// One call of add_selected and what must hold afterwards.
struct Step {
    std::vector<std::string> choose; // names under chosen/
    // The expected return of add_selected: how many files this call newly placed. A refused choice
    // gives 0, and so does a name that is already staged.
    std::size_t placed;
    // An empty string means the call must clear the caller's error, since the test passes in a
    // filled one.
    std::string error;
    Status status;
    // The session's own message, which is separate from the error of the call: a refused choice
    // can set the error and leave this empty, or leave it saying what is still needed.
    std::string message;
    bool validate = false;       // then validate_if_ready
    Status after = Status::ready; // the status after validating
};

struct Case {
    const char* name;
    setup_ui::Config config;
    std::vector<std::pair<std::string, std::string>> files; // name under chosen/ (ending in / = folder), text
    std::vector<std::string> answers;                       // the validator's answers in turn
    std::vector<Step> steps;
    // Runs after the last step while the session still lives; an empty function is skipped.
    std::function<void(const World&, const setup_ui::Session&, const Verdicts&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// One entry with an empty file name, which takes a file or folder of any name: disc-folder and
// game.chd both fill it. With adopt set, the choice is used where it lies instead of being copied.
setup_ui::Config anyOne(bool adopt) {
    setup_ui::Config config;
    config.files = {{"disc", "", "Game disc"}};
    config.adopt_in_place = adopt;
    return config;
}

// Key, file name and label are made to differ so that a check shows which one the session used:
// "c" becomes key-c, c and Label c, and the message "Still needed: c" therefore carries the file
// name.
setup_ui::Config named(std::vector<std::string> names, bool archive = false) {
    setup_ui::Config config;
    for (const std::string& name : names)
        config.files.push_back({"key-" + name, name, "Label " + name});
    config.accept_archive = archive;
    return config;
}

std::vector<Case> cases() {
    return {
        {"FolderIsAdoptedInPlace",
         anyOne(true),
         {{"disc-folder/", ""}},
         {},
         {{{"disc-folder"}, 1, "", Status::ready, "", true, Status::accepted}},
         [](const World& w, const setup_ui::Session& s, const Verdicts& v) {
             // Adopting needs no copy, so the session has no staging directory, and even the root
             // above it is not created.
             EXPECT_TRUE(s.staging_directory().empty());
             EXPECT_FALSE(fs::exists(w.root()));
             ASSERT_EQ(v.calls.size(), 1u);
             ASSERT_EQ(v.calls[0].size(), 1u);
             EXPECT_EQ(v.calls[0][0].path, w.chosen("disc-folder"));
             EXPECT_EQ(v.calls[0][0].size, 0u);
             EXPECT_FALSE(v.calls[0][0].archive);
             EXPECT_EQ(s.message(), "Files accepted.");
             EXPECT_TRUE(s.entries().at(0).provided);
         }},
        {"AdoptedFileKeepsItsPathAndSize",
         anyOne(true),
         {{"game.chd", "twelve bytes"}},
         {"not the game"},
         {{{"game.chd"}, 1, "", Status::ready, "", true, Status::rejected}},
         [](const World& w, const setup_ui::Session& s, const Verdicts& v) {
             ASSERT_EQ(v.calls.size(), 1u);
             EXPECT_EQ(v.calls[0].at(0).path, w.chosen("game.chd"));
             // The text "twelve bytes" is itself 12 characters long, so the size must come from
             // the file on disk.
             EXPECT_EQ(v.calls[0].at(0).size, 12u);
             EXPECT_EQ(s.entries().at(0).size, 12u);
             EXPECT_EQ(s.message(), "not the game");
         }},
        {"AdoptingNothingThereIsRefused",
         anyOne(true),
         {},
         {},
         {{{"absent.chd"}, 0, "the selected location could not be read", Status::collecting, ""}},
         {}},
        {"TwoPathsForOneAnyFileAreRefused",
         anyOne(true),
         {{"a.chd", "a"}, {"b.chd", "b"}},
         {},
         {{{"a.chd", "b.chd"}, 0, "choose a single file or folder", Status::collecting, ""}},
         [](const World&, const setup_ui::Session& s, const Verdicts& v) {
             // The refusal covers the whole choice: neither path is taken. The step does not
             // validate, so the empty call list also shows that add_selected does not ask the
             // validator by itself.
             EXPECT_FALSE(s.entries().at(0).provided);
             EXPECT_TRUE(v.calls.empty());
         }},
        {"NothingChosen", anyOne(true), {}, {}, {{{}, 0, "no files were selected", Status::collecting, ""}}, {}},
        {"StillNeededThenReady",
         named({"a", "b", "c"}),
         {{"a", "aa"}, {"b", "bbb"}, {"c", "c"}},
         {},
         {{{"a", "b"}, 2, "Still needed: c", Status::collecting, "Still needed: c"},
          {{"c"}, 1, "", Status::ready, "", true, Status::accepted}},
         [](const World&, const setup_ui::Session& s, const Verdicts& v) {
             // Two adds lead to a single call that carries all three files: a and b from the first
             // step and c from the second.
             ASSERT_EQ(v.calls.size(), 1u);
             ASSERT_EQ(v.calls[0].size(), 3u);
             EXPECT_EQ(v.calls[0][2].spec.key, "key-c");
             EXPECT_EQ(slurp(v.calls[0][1].path), "bbb");
             // Copies lie directly in the session's staging directory, not in subfolders of it.
             EXPECT_EQ(v.calls[0][1].path.parent_path(), s.staging_directory());
             EXPECT_EQ(s.entries().at(0).size, 2u);
             EXPECT_EQ(s.entries().at(1).size, 3u);
         }},
        {"ReChosenStagedNameKeepsTheFirst",
         named({"a", "b"}),
         {{"a", "first"}, {"b", "b"}, {"elsewhere/a", "second"}},
         {},
         {{{"a", "b"}, 2, "", Status::ready, ""}, {{"elsewhere/a"}, 0, "", Status::ready, "", true, Status::accepted}},
         [](const World&, const setup_ui::Session&, const Verdicts& v) {
             // The path elsewhere/a matches the entry by its last component. The entry is already
             // filled, so the step places 0 files without an error and the validator still reads
             // the first text.
             ASSERT_EQ(v.calls.size(), 1u);
             ASSERT_EQ(v.calls[0].size(), 2u);
             EXPECT_EQ(slurp(v.calls[0][0].path), "first");
         }},
        {"UnknownNameIsNamed",
         named({"a", "b"}),
         {{"a", "a"}, {"z", "z"}},
         {},
         {{{"z", "a"}, 1, "the selection contains a file that is not part of the set: z", Status::collecting,
           "Still needed: b"}},
         {}},
        {"ZipBecomesTheArchive",
         named({"a", "b"}, true),
         {{"bundle.zip", "PK"}},
         {},
         {{{"bundle.zip"}, 1, "", Status::ready, "", true, Status::accepted}},
         [](const World&, const setup_ui::Session& s, const Verdicts& v) {
             // The archive stands for the whole set: the session becomes ready although no named
             // entry is marked as provided.
             for (const setup_ui::Entry& entry : s.entries())
                 EXPECT_FALSE(entry.provided) << entry.key;
             ASSERT_EQ(v.calls.size(), 1u);
             ASSERT_EQ(v.calls[0].size(), 1u);
             const setup_ui::StagedFile& file = v.calls[0][0];
             EXPECT_TRUE(file.archive);
             // The archive has no entry in the configuration, so its spec is built from the
             // choice: a fixed key, with the chosen file's name as both file name and label.
             EXPECT_EQ(file.spec.key, "archive");
             EXPECT_EQ(file.spec.file_name, "bundle.zip");
             EXPECT_EQ(file.spec.label, "bundle.zip");
             // The copy on disk gets a generated name; the name the user chose survives only in
             // the spec.
             EXPECT_TRUE(std::regex_match(file.path.filename().string(), std::regex("archive-" + kSuffix + "\\.zip")))
                 << file.path;
             EXPECT_EQ(slurp(file.path), "PK");
         }},
        {"UpperCaseZipIsMatchedByName",
         named({"a", "bundle.ZIP"}, true),
         {{"bundle.ZIP", "PK"}},
         {},
         {{{"bundle.ZIP"}, 1, "Still needed: a", Status::collecting, "Still needed: a"}},
         [](const World&, const setup_ui::Session& s, const Verdicts&) { EXPECT_TRUE(s.entries().at(1).provided); }},
        {"UpperCaseZipOutsideTheSetIsNotPartOfIt",
         named({"a"}, true),
         {{"bundle.ZIP", "PK"}},
         {},
         {{{"bundle.ZIP"}, 0, "the selection contains a file that is not part of the set: bundle.ZIP",
           Status::collecting, ""}},
         {}},
        {"RejectedSetIsJudgedAgainOnlyAfterANewAdd",
         named({"a"}),
         {{"a", "a"}},
         {"wrong a", "still wrong"},
         {{{"a"}, 1, "", Status::ready, "", true, Status::rejected},
          {{"a"}, 0, "", Status::ready, "", true, Status::rejected}},
         [](const World&, const setup_ui::Session& s, const Verdicts& v) {
             // Each of the two steps asks for validation twice, yet there are only two calls. The
             // second add places 0 files but makes the rejected set ready again, which allows one
             // more verdict.
             EXPECT_EQ(v.calls.size(), 2u);
             EXPECT_EQ(s.message(), "still wrong");
         }},
        {"TooLargeToCopy",
         named({"a"}),
         {{"a", std::string(2000, 'x')}},
         {},
         {{{"a"}, 0, "the selected file is larger than this setup accepts", Status::collecting, ""}},
         {}},
        {"CopyingAFolderIsRefused",
         named({"a"}),
         {{"a/", ""}},
         {},
         {{{"a"}, 0, "the selected file could not be read", Status::collecting, ""}},
         {}},
    };
}

class SessionEdges : public ::testing::TestWithParam<Case> {};

// Builds the case's files, plays its steps against one session and compares the return value,
// error, status and message after each. The inner block ends the session before the staging root
// is examined.
TEST_P(SessionEdges, Hold) {
    const Case& c = GetParam();
    World world;
    for (const auto& [name, text] : c.files) {
        // The trailing slash decides the kind: "a/" makes a folder and "a" a file. Names must not
        // be empty, as back() needs a character.
        if (name.back() == '/')
            fs::create_directories(world.chosen(name));
        else
            put(world.chosen(name), text);
    }
    Verdicts verdicts;
    verdicts.answers = c.answers;
    setup_ui::SessionOptions options;
    options.staging_root = world.root();
    // Among the cases only the file of 2000 characters exceeds this limit.
    options.max_file_size = 1000;
    {
        // The validator captures the verdicts by reference, so they are declared outside the block
        // and outlive the session.
        setup_ui::Session session(c.config, options, [&](const std::vector<setup_ui::StagedFile>& files) {
            verdicts.calls.push_back(files);
            // The call is already recorded, so its index is the size less one: on the second call
            // the size is 2 and answers[1] is returned. Past the end of the answers an empty
            // string accepts the set.
            const std::size_t at = verdicts.calls.size() - 1;
            return at < verdicts.answers.size() ? verdicts.answers[at] : std::string();
        });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            std::vector<fs::path> paths;
            for (const std::string& name : step.choose)
                paths.push_back(world.chosen(name));
            // Filled beforehand so that a successful add must empty it; a string that began empty
            // could not show that.
            std::string error = "stale";
            EXPECT_EQ(session.add_selected(paths, error), step.placed);
            EXPECT_EQ(error, step.error);
            EXPECT_EQ(session.status(), step.status);
            EXPECT_EQ(session.message(), step.message);
            if (step.validate) {
                session.validate_if_ready();
                EXPECT_EQ(session.status(), step.after);
                // Judged once per complete set: asking again changes nothing.
                const std::size_t calls = verdicts.calls.size();
                session.validate_if_ready();
                EXPECT_EQ(verdicts.calls.size(), calls);
                EXPECT_EQ(session.status(), step.after);
            }
        }
        // Must come before the block ends, because checks read staged copies that are removed with
        // the session. Calling an empty std::function would throw, hence the test.
        if (c.check) c.check(world, session, verdicts);
    }
    // Whatever was staged went with the session.
    EXPECT_TRUE(entriesUnder(world.root()).empty());
}

// The generator gives each test its case's name instead of an index. GoogleTest requires these
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SessionEdges, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SetupSession, StagingDirectoriesComeAndGo) {
    zentrix::test::TempDir dir{"zentrix-setup-staging"};
    // Neither level exists yet, so the session has to create the root together with its parent.
    const fs::path root = dir.path() / "deep" / "root";
    put(dir.path() / "a", "a");
    put(dir.path() / "bundle.zip", "PK");
    setup_ui::SessionOptions options;
    options.staging_root = root;
    setup_ui::Config config = named({"a", "b"}, true);

    fs::path first, second;
    {
        setup_ui::Session session(config, options, {});
        std::string error;
        EXPECT_EQ(session.add_selected({dir.path() / "a"}, error), 1u);
        // Kept as a copy because the session moves on to another directory, and the old path is
        // needed to see that it is gone.
        first = session.staging_directory();
        EXPECT_EQ(first.parent_path(), root);
        EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex("setup-" + kSuffix))) << first;
        EXPECT_TRUE(fs::is_regular_file(first / "a"));
        // An archive choice starts over in a directory of a new name.
        EXPECT_EQ(session.add_selected({dir.path() / "bundle.zip"}, error), 1u);
        second = session.staging_directory();
        EXPECT_NE(second, first);
        EXPECT_FALSE(fs::exists(first));
        EXPECT_TRUE(fs::is_directory(second));
        session.validate_if_ready(); // no validator: accepted, message kept
        EXPECT_EQ(session.status(), Status::accepted);
        EXPECT_EQ(session.message(), "");
        // A value above the range is held at 1, which leaves something for the reset to bring back
        // to 0.
        session.set_progress(3);
        EXPECT_EQ(session.progress(), 1.0);
        session.reset();
        EXPECT_EQ(session.progress(), 0.0);
        EXPECT_EQ(session.status(), Status::collecting);
        EXPECT_TRUE(session.staging_directory().empty());
        EXPECT_FALSE(fs::exists(second));
        // The session works again after a reset. Staging once more gives it a live directory, so
        // the test after the block concerns removal by the destructor and not by the reset.
        EXPECT_EQ(session.add_selected({dir.path() / "a"}, error), 1u);
        second = session.staging_directory();
    }
    EXPECT_FALSE(fs::exists(second));

    // Leftovers of sessions that did not end go; other entries stay.
    fs::create_directories(root / "setup-abcdefgh" / "inner");
    put(root / "setup-23456789" / "a", "a");
    // A plain file with the prefix goes too, although "file" does not fit the suffix class:
    // neither its kind nor its suffix keeps it.
    put(root / "setup-file", "x");
    fs::create_directories(root / "keep-me");
    put(root / "notes.txt", "x");
    setup_ui::Session::discard_stale_staging(root);
    std::vector<std::string> left;
    for (const fs::path& path : entriesUnder(root))
        left.push_back(path.filename().string());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep-me", "notes.txt"}));
    setup_ui::Session::discard_stale_staging(root / "absent"); // quietly nothing
}

// Both roots let the session be constructed; the failure appears at the first add, which has to
// create the staging directory. The first root lies below a regular file, where no directory can
// be made.
TEST(SetupSession, UnusableStagingRootIsTheMessage) {
    zentrix::test::TempDir dir{"zentrix-setup-staging"};
    put(dir.path() / "blocked", "a file where the root should be");
    put(dir.path() / "a", "a");
    struct Root {
        const char* what;
        fs::path root;
    };
    // An empty root names no directory: it is not taken to mean some other place.
    const Root roots[] = {{"under a file", dir.path() / "blocked" / "root"}, {"empty", fs::path()}};
    for (const Root& r : roots) {
        SCOPED_TRACE(r.what);
        setup_ui::SessionOptions options;
        options.staging_root = r.root;
        setup_ui::Session session(named({"a"}), options, {});
        std::string error;
        EXPECT_EQ(session.add_selected({dir.path() / "a"}, error), 0u);
        // Finding the prefix at position 0 is a starts-with test. The reason after it is not
        // compared as text, only required to be there by the length test that follows.
        EXPECT_EQ(error.rfind("The setup area could not be created: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("The setup area could not be created: ").size());
        // Here the session's message repeats the error, unlike a refused choice such as a file
        // that is too large, which leaves the message empty.
        EXPECT_EQ(session.message(), error);
        EXPECT_EQ(session.status(), Status::collecting);
        EXPECT_TRUE(session.staging_directory().empty()) << session.staging_directory();
        EXPECT_FALSE(session.entries().at(0).provided);
    }
}

TEST(SetupSession, ProgressIsHeldToZeroToOne) {
    struct Case {
        double given, held;
    };
    // Not a number is held at 0: the screen turns the progress into a whole percentage, and a cast of
    // NaN to an integer is undefined.
    const Case cases[] = {{3, 1}, {1, 1}, {0.25, 0.25}, {0, 0}, {-2, 0}, {std::nan(""), 0}};
    // Default options suffice because nothing is added, so no staging directory is needed.
    setup_ui::Session session(named({"a"}), {}, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        session.set_progress(c.given);
        // Exact comparison works because 0, 0.25 and 1 are all represented exactly in a double.
        EXPECT_EQ(session.progress(), c.held);
    }
}

} // namespace
