// Drafts and report files in temporary directories: names on disk, slugs, refusals, the two report files
// (against golden files), discarding and pruning, and the claims that keep two drafts or two reports
// from ever sharing a directory.
#include "bug_report/report.h"

#include "case_name.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using bug_report::AttachmentRole;
using bug_report::Draft;
using zentrix::test::TempDir;

// sys_days plus hours gives 2026-01-01 12:00:00 UTC whatever the local time zone is, so the names
// and the created time derived from it are the same on every machine.
const system_clock::time_point kNoon = sys_days{year{2026} / 1 / 1} + hours{12};
// kNoon as it stands at the front of draft and report directory names. It has to change together
// with kNoon and with the "2026-01-01T12:00:00Z" strings below; the golden files hold that time
// too.
constexpr const char* kStamp = "20260101-120000";

// Reads in binary so that comparisons with golden files are byte for byte, line ends included. A
// file that cannot be opened gives an empty string, so a missing file shows up as a mismatch
// against non-empty text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held, and creates the file even for empty bytes, which is how the tests
// below make a marker. The parent directory has to exist already.
void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Opens at a fixed time by default, so tests can spell out the directory name they expect. Two
// calls with the same root and time collide on purpose and exercise the numbering.
Draft openDraft(const fs::path& root, system_clock::time_point now = kNoon) {
    std::string error;
    std::optional<Draft> draft = Draft::open(root, "kestrava", now, error);
    EXPECT_TRUE(draft) << error;
    // The draft left behind in the local optional is destroyed on return. This works because a
    // moved-from draft owns no directory; otherwise its destructor would delete the one just
    // handed to the caller.
    return std::move(*draft);
}

// Writes the attachment where the draft says and attaches it.
void attachFile(Draft& draft, const char* name, AttachmentRole role, const char* label) {
    // The ASSERT lines return from this helper alone: the failure is recorded, but the calling
    // test carries on with its next line.
    std::string error;
    // Asked before anything is written, because pathFor applies the same name rules as attach and
    // so turns a bad name away before a file exists under it.
    const auto path = draft.pathFor(name, error);
    ASSERT_TRUE(path) << error;
    writeFile(*path, "bytes of " + std::string(name));
    // Comes after the write because attach refuses a name whose file is not in the draft directory
    // yet.
    ASSERT_TRUE(draft.attach(name, role, label, error)) << error;
}

// Lists one level, files, directories and links alike, without descending. The sort is needed
// because directory_iterator promises no order, and the tests compare against a fixed list.
std::vector<std::string> namesUnder(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One row of the slug table. The text in what becomes the instance name through caseName, and
// gtest wants those names distinct, so no two rows may come out alike.
struct SlugCase {
    const char* what;
    std::string summary;
    std::string slug;
};

class SlugTest : public ::testing::TestWithParam<SlugCase> {};

TEST_P(SlugTest, IsMadeOfTheSummarysLettersAndDigits) {
    EXPECT_EQ(Draft::slug(GetParam().summary), GetParam().slug);
}

// A run of other bytes becomes one dash, and none is left at either end: the two bytes of the
// umlaut count as separators, so the word starts at "rger". With no letter or digit at all the
// slug is "report". The length is limited at 48, but a dash and the letter after it go in as one
// step: 47 b's still leave room, "-c" makes 49, and the d is dropped.
const SlugCase kSlugCases[] = {
    {"punctuation between words", "Boss door stays shut!!", "boss-door-stays-shut"},
    {"two-byte letter and dashes at the ends", "  --\xC3\x84rger mit Tor--  ", "rger-mit-tor"},
    {"punctuation only", "?!... --", "report"},
    {"empty", "", "report"},
    {"digits kept", "Crash at 0x8001 on CD 2", "crash-at-0x8001-on-cd-2"},
    {"sixty letters", std::string(60, 'A'), std::string(48, 'a')},
    {"the last step adds a dash and a letter", std::string(47, 'b') + " c d", std::string(47, 'b') + "-c"},
    {"control bytes separate", "a\x01\tb", "a-b"},
};

INSTANTIATE_TEST_SUITE_P(Summaries, SlugTest, ::testing::ValuesIn(kSlugCases),
                         [](const auto& info) { return zentrix::test::caseName(info.param.what); });

// Draft names and report names are numbered separately. Two drafts opened in the same second
// differ by "-2" before the ".draft" ending, and two reports with the same slug differ by "-2"
// after the slug.
TEST(DraftTest, SameSecondDraftsAndReportsTakeTheNextNumber) {
    TempDir dir("bug-report");
    const fs::path root = dir / "reports";
    Draft first = openDraft(root);
    Draft second = openDraft(root);
    EXPECT_EQ(first.directory(), root / (std::string(kStamp) + ".draft"));
    EXPECT_EQ(second.directory(), root / (std::string(kStamp) + "-2.draft"));
    // The marker tells a draft from any other directory ending in ".draft"; pruning leaves a
    // directory without it alone.
    EXPECT_TRUE(fs::is_regular_file(first.directory() / ".bug-report-draft"));
    EXPECT_EQ(first.report().created, "2026-01-01T12:00:00Z");
    EXPECT_EQ(first.report().application, "kestrava");

    std::string error;
    const auto a = first.commit({"Boss door stays shut!!", ""}, error);
    ASSERT_TRUE(a) << error;
    // The colon and the space after it collapse into one dash, so this different summary gives the
    // same slug as the first and the two reports compete for one name.
    const auto b = second.commit({"Boss door: stays shut", ""}, error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(*a, root / (std::string(kStamp) + "-boss-door-stays-shut"));
    EXPECT_EQ(*b, root / (std::string(kStamp) + "-boss-door-stays-shut-2"));
    // A finished report must not keep the marker, which stands for an unfinished draft.
    EXPECT_FALSE(fs::exists(*a / ".bug-report-draft"));
    EXPECT_TRUE(fs::is_regular_file(*b / "report.json"));
    EXPECT_TRUE(fs::is_regular_file(*b / "README.md"));
    EXPECT_FALSE(first.isOpen());
    // Exactly two names remain, so each draft directory has turned into its report and no ".draft"
    // directory is left beside it.
    EXPECT_EQ(namesUnder(root),
              (std::vector<std::string>{std::string(kStamp) + "-boss-door-stays-shut",
                                        std::string(kStamp) + "-boss-door-stays-shut-2"}));
}

// Whatever holds a name already (a plain file, a directory without the marker, a link) is never taken:
// creating the directory claims the name, and a commit passes over a target where anything lies (only a
// file system without a no-replace rename lets an empty directory made there after the look be replaced).
TEST(DraftTest, ANameThatIsTakenIsNeverReusedOrReplaced) {
    TempDir dir("bug-report");
    const fs::path root = dir.path();
    writeFile(root / (std::string(kStamp) + ".draft"), "a file, not a draft");
    fs::create_directory(root / (std::string(kStamp) + "-2.draft"));
    // The link dangles, since "elsewhere" is not created. A check that follows links would report
    // the name as free, so the link itself has to count as taken.
    fs::create_directory_symlink(dir / "elsewhere", root / (std::string(kStamp) + "-3.draft"));
    Draft draft = openDraft(root);
    EXPECT_EQ(draft.directory(), root / (std::string(kStamp) + "-4.draft"));

    // The directory is left empty because a plain POSIX rename replaces an empty directory without
    // complaint; a full one would make the rename fail and prove less.
    fs::create_directory(root / (std::string(kStamp) + "-door"));
    std::string error;
    const auto target = draft.commit({"door", ""}, error);
    ASSERT_TRUE(target) << error;
    // The "-2" comes from the taken "-door" name. The draft's own number, 4, does not carry over
    // into the report's name.
    EXPECT_EQ(*target, root / (std::string(kStamp) + "-door-2"));
    EXPECT_EQ(readFile(root / (std::string(kStamp) + ".draft")), "a file, not a draft");
}

TEST(DraftTest, ABlankSummaryIsRefusedAndARealOneThenCommits) {
    TempDir dir("bug-report");
    Draft draft = openDraft(dir.path());
    std::string error;
    // Spaces, tabs and line ends count as blank, and a description does not make up for them. The
    // refusal must change nothing: the draft stays open, its report keeps the empty summary and no
    // report file appears, so the caller can ask again with the same draft.
    EXPECT_FALSE(draft.commit({" \t\r\n \n", "what happened"}, error));
    EXPECT_EQ(error, "write a one-line summary first");
    EXPECT_TRUE(draft.isOpen());
    EXPECT_EQ(draft.report().summary, "");
    EXPECT_FALSE(fs::exists(draft.directory() / "report.json"));

    const auto target = draft.commit({"  Real one ", "what happened"}, error);
    ASSERT_TRUE(target) << error;
    EXPECT_EQ(target->filename(), std::string(kStamp) + "-real-one");
    // Blanks at the ends disappear from the directory name, but the report records the summary
    // exactly as given.
    EXPECT_NE(readFile(*target / "report.json").find("\"summary\": \"  Real one \","), std::string::npos);

    // The summary is good here, so the refusal comes from the state of the draft alone.
    EXPECT_FALSE(draft.commit({"again", ""}, error));
    EXPECT_EQ(error, "this draft was already committed or discarded");
}

struct AttachCase {
    const char* what;
    // Every name in attachedBefore has to be listed here as well, since attaching needs the file
    // to exist.
    std::vector<const char*> written; // files written into the draft before the attach
    std::vector<const char*> attachedBefore;
    // A std::string rather than a C string, so that a row can hold a name with a NUL inside.
    std::string name;
    bool ok;
    std::string error; // "{dir}" stands for the draft directory
};

class AttachTest : public ::testing::TestWithParam<AttachCase> {};

// Each row tries one attach and checks the result, the error text and the number of attachments,
// then asks pathFor about the same name to see that both apply the same name rules.
TEST_P(AttachTest, TakesOnePlainWrittenUnreservedNameOnce) {
    const AttachCase& c = GetParam();
    TempDir dir("bug-report");
    Draft draft = openDraft(dir.path());
    for (const char* name : c.written) writeFile(draft.directory() / name, "x");
    std::string error;
    for (const char* name : c.attachedBefore)
        ASSERT_TRUE(draft.attach(name, AttachmentRole::screenshot, "before", error)) << error;
    // Counted after the preparing attaches, so the comparison below sees the effect of the tested
    // attach alone: one more on success, no change on refusal.
    const std::size_t before = draft.report().attachments.size();

    error.clear();
    EXPECT_EQ(draft.attach(c.name, AttachmentRole::context, "label", error), c.ok);
    std::string expected = c.error;
    // The temporary directory is known only while the test runs, so the table holds a placeholder;
    // 5 is the length of "{dir}".
    if (const auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, draft.directory().string());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(draft.report().attachments.size(), before + (c.ok ? 1 : 0));

    // pathFor refuses exactly what attach refuses for its name.
    std::string pathError;
    const auto path = draft.pathFor(c.name, pathError);
    // "already attached" and "attachment was not written" are about the state of the draft, not
    // about the name. For those rows pathFor still has to return a path, or a caller could not
    // learn where to write the file.
    const bool nameRefused = expected.starts_with("attachment name");
    EXPECT_EQ(!path, nameRefused);
    if (nameRefused) {
        EXPECT_EQ(pathError, expected);
    }
}

// Separators of both kinds, the dot names, the empty name and an embedded NUL are refused because
// the name must stay one entry inside the draft directory. Other control bytes, blanks and
// non-ASCII bytes are accepted, and the reserved names are matched with their exact case. The NUL
// rows give the length 9 explicitly: without it the string would end after "shot".
const AttachCase kAttachCases[] = {
    {"written file", {"screen.png"}, {}, "screen.png", true, ""},
    {"second attach", {"screen.png"}, {"screen.png"}, "screen.png", false, "already attached: screen.png"},
    {"report json reserved", {}, {}, "report.json", false, "attachment name is reserved for the report itself: report.json"},
    {"readme reserved", {}, {}, "README.md", false, "attachment name is reserved for the report itself: README.md"},
    {"marker reserved", {}, {}, ".bug-report-draft", false,
     "attachment name is reserved for the report itself: .bug-report-draft"},
    {"reserved is case sensitive", {"readme.md"}, {}, "readme.md", true, ""},
    {"sub directory", {}, {}, "sub/x.png", false, "attachment name must be one plain file name: 'sub/x.png'"},
    {"backslash", {}, {}, "sub\\x.png", false, "attachment name must be one plain file name: 'sub\\x.png'"},
    {"absolute", {}, {}, "/etc/passwd", false, "attachment name must be one plain file name: '/etc/passwd'"},
    {"dot", {}, {}, ".", false, "attachment name must be one plain file name: '.'"},
    {"dot dot", {}, {}, "..", false, "attachment name must be one plain file name: '..'"},
    {"empty", {}, {}, "", false, "attachment name must be one plain file name: ''"},
    // A NUL would cut the name on disk short of the one the report records.
    {"NUL inside", {}, {}, std::string("shot\0.png", 9), false,
     "attachment name must be one plain file name: '" + std::string("shot\0.png", 9) + "'"},
    {"line feed", {"a\nb.png"}, {}, "a\nb.png", true, ""},
    {"escape", {"\x1b[2J.png"}, {}, "\x1b[2J.png", true, ""},
    {"delete", {"a\x7f.png"}, {}, "a\x7f.png", true, ""},
    {"inner blank and non-ASCII", {"my shot \xC3\xA9.png"}, {}, "my shot \xC3\xA9.png", true, ""},
    {"never written", {}, {}, "state.bin", false, "attachment was not written: {dir}/state.bin"},
};

INSTANTIATE_TEST_SUITE_P(Names, AttachTest, ::testing::ValuesIn(kAttachCases),
                         [](const auto& info) { return zentrix::test::caseName(info.param.what); });

// The report the golden files were written for, so a change here needs both files changed. The
// quotes and the line feed in the description make the JSON escape something, while application
// and created equal what openDraft produces with its defaults.
bug_report::Report oneOfEach() {
    bug_report::Report r;
    r.application = "kestrava";
    r.created = "2026-01-01T12:00:00Z";
    r.summary = "Boss door stays shut";
    r.description = "After the key, the door in the east hall \"stays\" shut.\nTried twice.";
    r.facts = {{"pad frame", "1234"}};
    r.attachments = {{"screen.png", AttachmentRole::screenshot, "On screen"}};
    r.reproduction = {"Load the state and run on.", {"Run the title with the variables below."},
                      "ZENTRIX_LOAD_STATE=<report>/state.bin"};
    return r;
}

// First checks the two writers on a report filled in by hand, then builds the same report through
// a draft and expects the same bytes on disk. A difference in the second half alone points at the
// draft, not at the writers.
TEST(ReportFilesTest, OneFactOneAttachmentOneStepMatchTheGoldenFiles) {
    const std::string golden = ZENTRIX_BUG_REPORT_GOLDEN;
    EXPECT_EQ(bug_report::toJson(oneOfEach()), readFile(golden + "/one_of_each.json"));
    EXPECT_EQ(bug_report::toMarkdown(oneOfEach()), readFile(golden + "/one_of_each.md"));

    // The same files come out of a committed draft.
    TempDir dir("bug-report");
    // The application name and the time come from openDraft; the rest has to repeat the values of
    // oneOfEach, label included, for the output to match.
    Draft draft = openDraft(dir.path());
    attachFile(draft, "screen.png", AttachmentRole::screenshot, "On screen");
    draft.addFact("pad frame", "1234");
    draft.setReproduction(oneOfEach().reproduction);
    std::string error;
    const auto target = draft.commit({oneOfEach().summary, oneOfEach().description}, error);
    ASSERT_TRUE(target) << error;
    EXPECT_EQ(readFile(*target / "report.json"), readFile(golden + "/one_of_each.json"));
    EXPECT_EQ(readFile(*target / "README.md"), readFile(golden + "/one_of_each.md"));
    // The attachment travels with the commit and can be read under the report's final directory.
    EXPECT_EQ(readFile(*target / "screen.png"), "bytes of screen.png");
}

TEST(ReportFilesTest, AnEmptyReportHasEmptyArraysAndABareReadme) {
    bug_report::Report r;
    r.application = "zentrix";
    r.created = "2026-01-01T12:00:00Z";
    r.summary = "s";
    // The JSON keeps every member even when it is empty, so a reader need not test for absent
    // ones.
    EXPECT_EQ(bug_report::toJson(r), "{\n"
                                     "  \"format\": \"bug-report/1\",\n"
                                     "  \"application\": \"zentrix\",\n"
                                     "  \"created\": \"2026-01-01T12:00:00Z\",\n"
                                     "  \"summary\": \"s\",\n"
                                     "  \"description\": \"\",\n"
                                     "  \"facts\": [],\n"
                                     "  \"attachments\": [],\n"
                                     "  \"reproduction\": {\n"
                                     "    \"summary\": \"\",\n"
                                     "    \"steps\": [],\n"
                                     "    \"command\": \"\"\n"
                                     "  }\n"
                                     "}\n");
    // The Markdown goes the other way and leaves out sections with nothing to show: what remains
    // is the title and one line with the application, a UTF-8 em dash and the time.
    EXPECT_EQ(bug_report::toMarkdown(r), "# s\n\nzentrix \xE2\x80\x94 2026-01-01T12:00:00Z\n\n");
}

// The pieces are fragments that have to occur somewhere in the output, not the whole of it. An
// empty list checks nothing for that format.
struct EscapeCase {
    const char* what;
    bug_report::Report report;
    std::vector<std::string> inJson;
    std::vector<std::string> inMarkdown;
};

// Builds a small report and lets the row alter just what it is about, so the table shows the one
// value that matters. The created time stays empty, which these rows do not look at.
bug_report::Report with(auto change) {
    bug_report::Report r;
    r.application = "zentrix";
    r.summary = "s";
    change(r);
    return r;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Text that comes from outside must not break the structure around it: a JSON string stays one
// string, a table row one row and a fenced block one block.
TEST_P(EscapeTest, OutsideTextKeepsEachFilesShape) {
    const EscapeCase& c = GetParam();
    const std::string json = bug_report::toJson(c.report);
    const std::string md = bug_report::toMarkdown(c.report);
    for (const std::string& piece : c.inJson) EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
    for (const std::string& piece : c.inMarkdown) EXPECT_NE(md.find(piece), std::string::npos) << piece << "\n" << md;
    // The JSON holds no raw byte below 0x20 but the line feeds of its own layout.
    for (const char b : json) EXPECT_TRUE(static_cast<unsigned char>(b) >= 0x20 || b == '\n') << int(b);
}

// In a table cell a bar gets a backslash, and line feed and carriage return each become a space,
// so "one\ntwo\r" ends in two blanks before the bar. A fence is one backtick longer than the
// longest run in the command, three giving four and four giving five, and a command that ends in a
// line feed gets no second one. The literal "a\x01" "b" is split because b is a hex digit and
// would be read as part of the escape.
const EscapeCase kEscapeCases[] = {
    {"bar in a fact", with([](auto& r) { r.facts = {{"a|b", "a|b"}}; }), {"\"value\": \"a|b\""},
     {"| a\\|b | a\\|b |\n"}},
    {"line feed in a fact stays one row", with([](auto& r) { r.facts = {{"n", "one\ntwo\r"}}; }),
     {"\"value\": \"one\\ntwo\\r\""}, {"| n | one two  |\n"}},
    {"three backticks fenced with four",
     with([](auto& r) { r.reproduction.command = "echo ```x```"; }), {"\"command\": \"echo ```x```\""},
     {"\n````\necho ```x```\n````\n\n"}},
    {"four backticks fenced with five", with([](auto& r) { r.reproduction.command = "````\n"; }), {},
     {"\n`````\n````\n`````\n"}},
    {"control byte in the summary", with([](auto& r) { r.summary = "a\x01" "b"; }), {"\"summary\": \"a\\u0001b\""},
     {"# a\x01" "b\n"}},
    {"quotes and backslashes", with([](auto& r) { r.description = "say \"hi\" \\ \t"; }),
     {"\"description\": \"say \\\"hi\\\" \\\\ \\t\""}, {"say \"hi\" \\ \t\n\n"}},
    {"delete and high bytes unchanged", with([](auto& r) { r.summary = "\x7f\xC3\xA4"; }),
     {"\"summary\": \"\x7f\xC3\xA4\""}, {}},
    {"list then blank line before reproduction",
     with([](auto& r) {
         // Sets both an attachment and steps because the check is on the seam between the two
         // sections: a blank line has to end the list before the next heading. Steps are numbered
         // from 1.
         r.attachments = {{"repro.pad", AttachmentRole::reproduction, "Pad recording from boot"}};
         r.reproduction.steps = {"one", "two"};
     }),
     {"\"role\": \"reproduction\""},
     {"## Attachments\n\n- `repro.pad` (reproduction) Pad recording from boot\n\n## Reproduction\n\n1. one\n2. two\n\n"}},
};

INSTANTIATE_TEST_SUITE_P(Texts, EscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return zentrix::test::caseName(info.param.what); });

// Covers the ways a draft can end: the destructor with the draft still open, the destructor after
// a commit, and being the target of a move assignment.
TEST(DraftTest, DestroyingRemovesAnOpenDraftAndKeepsACommittedReport) {
    TempDir dir("bug-report");
    fs::path open;
    {
        Draft draft = openDraft(dir.path());
        attachFile(draft, "screen.png", AttachmentRole::screenshot, "On screen");
        // Copied out now, because the draft is gone by the time the path is checked.
        open = draft.directory();
    }
    EXPECT_FALSE(fs::exists(open));

    fs::path committed;
    {
        Draft draft = openDraft(dir.path());
        attachFile(draft, "screen.png", AttachmentRole::screenshot, "On screen");
        std::string error;
        // An empty path stands for a refused commit, which the next line turns into a failure that
        // shows the error text.
        committed = draft.commit({"kept", ""}, error).value_or(fs::path());
        ASSERT_FALSE(committed.empty()) << error;
        // On a committed draft this must do nothing, and neither may the destructor that follows:
        // the directory belongs to the user's report from then on.
        draft.discard();
    }
    EXPECT_TRUE(fs::is_regular_file(committed / "screen.png"));
    EXPECT_EQ(namesUnder(dir.path()), std::vector<std::string>{std::string(kStamp) + "-kept"});

    // Move assignment discards the target's own draft and takes the other's.
    Draft a = openDraft(dir.path());
    Draft b = openDraft(dir.path());
    // Both paths are copied before the move, since afterwards a answers with the directory that
    // was b's.
    const fs::path aDir = a.directory(), bDir = b.directory();
    a = std::move(b);
    EXPECT_FALSE(fs::exists(aDir));
    EXPECT_EQ(a.directory(), bDir);
    // The source has to be closed, otherwise its destructor at the end of the test would remove
    // the directory that a now owns.
    EXPECT_FALSE(b.isOpen());
    EXPECT_TRUE(fs::exists(bDir));
}

// A discarded draft takes only its own directory: the root, and the folders open made for it, stay, as
// does a report kept under it.
TEST(DraftTest, ADiscardedDraftRemovesOnlyItsDirectory) {
    TempDir dir("bug-report");
    // None of these three folders exists yet, so open has to create the whole chain.
    const fs::path root = dir.path() / "config" / "game" / "bug-reports";
    fs::path drafted;
    {
        Draft draft = openDraft(root);
        attachFile(draft, "screen.png", AttachmentRole::screenshot, "On screen");
        drafted = draft.directory();
    }
    EXPECT_FALSE(fs::exists(drafted));
    // Asserted rather than expected, because is_empty throws when the directory is missing.
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));

    {
        // Both drafts live until the end of this block, so the listing below is taken after the
        // destructors of a committed and of a discarded draft have run.
        Draft kept = openDraft(root);
        std::string error;
        ASSERT_TRUE(kept.commit({"kept", ""}, error)) << error;
        Draft cancelled = openDraft(root);
        cancelled.discard();
        EXPECT_FALSE(cancelled.isOpen());
    }
    EXPECT_EQ(namesUnder(root), std::vector<std::string>{std::string(kStamp) + "-kept"});
}

// An entry is removed when it is a real directory, has something before its ".draft" ending and
// holds the marker. Each other entry under the root misses one of these conditions and has to
// stay.
TEST(DraftTest, PruningRemovesOnlyMarkedDraftsAndNeverFollowsALink) {
    TempDir dir("bug-report");
    const fs::path root = dir / "root";
    // Has both the ending and the marker, so reached through the link it looks just like an
    // abandoned draft. What protects it is that the link itself is recognised.
    const fs::path outside = dir / "outside.draft";
    fs::create_directories(outside);
    writeFile(outside / ".bug-report-draft", "");
    writeFile(outside / "precious", "keep me");

    fs::create_directories(root / "20260101-120000.draft");
    writeFile(root / "20260101-120000.draft" / ".bug-report-draft", "");
    writeFile(root / "20260101-120000.draft" / "screen.png", "x");
    fs::create_directories(root / "20260101-120000-crash");
    writeFile(root / "20260101-120000-crash" / "README.md", "# crash\n");
    fs::create_directories(root / "notes.draft");
    // Holds the marker as well, but its name is the bare ending with nothing in front, so it does
    // not count as a draft.
    fs::create_directories(root / ".draft");
    writeFile(root / ".draft" / ".bug-report-draft", "");
    fs::create_directory_symlink(outside, root / "linked.draft");

    Draft::pruneAbandoned(root);
    EXPECT_EQ(namesUnder(root),
              (std::vector<std::string>{".draft", "20260101-120000-crash", "linked.draft", "notes.draft"}));
    EXPECT_EQ(readFile(outside / "precious"), "keep me");
    // A root that does not exist yet is the normal state before the first report, and pruning it
    // has to pass quietly.
    Draft::pruneAbandoned(dir / "missing");

    // A draft whose directory was swapped for a link is closed without touching the link's target.
    Draft draft = openDraft(root);
    const fs::path path = draft.directory();
    // After the swap the draft's path leads to a directory that also has a marker, so looking for
    // the marker through the path would not notice the change.
    fs::remove_all(path);
    fs::create_directory_symlink(outside, path);
    draft.discard();
    // The draft gives up its claim even though it removed nothing, so its destructor does not try
    // again.
    EXPECT_FALSE(draft.isOpen());
    EXPECT_EQ(readFile(outside / "precious"), "keep me");
}

TEST(DraftTest, ARootThatCannotBeMadeIsRefused) {
    TempDir dir("bug-report");
    // A plain file where a parent directory is needed makes creating the root fail on any system,
    // without relying on permissions.
    writeFile(dir / "plain", "a file");
    std::string error;
    EXPECT_FALSE(Draft::open(dir / "plain" / "reports", "zentrix", kNoon, error));
    // Just the beginning is compared, because the text after the colon is the system's own reason
    // and differs between platforms.
    EXPECT_TRUE(error.starts_with("cannot create " + (dir / "plain" / "reports").string() + ": ")) << error;
}

} // namespace
