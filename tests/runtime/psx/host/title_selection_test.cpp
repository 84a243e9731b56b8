// Title selection: the check's order and its exact texts, the file and disc variants.
#include "host_fixture.h"
#include "environment.h"
#include "psx/cd/disc.h"
#include "psx/host/title_selection.h"

#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::host::SelectionKind;
using psx::host::TitleIdentity;

TEST(Hexadecimal, UpperCaseWithoutPadding) {
    EXPECT_EQ(psx::host::hexadecimal(0), "0x0");
    EXPECT_EQ(psx::host::hexadecimal(31), "0x1F");
    EXPECT_EQ(psx::host::hexadecimal(0x80010000u), "0x80010000");
    EXPECT_EQ(psx::host::hexadecimal(0xFFFFFFFFu), "0xFFFFFFFF");
}

struct CheckCase {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> alter;
    SelectionKind kind;
    std::string text; // with the computed digest of the altered bytes in place of "{sha}"
};

TEST(SelectExecutable, EachCheckInOrderWithItsText) {
    const std::vector<std::uint8_t> base = testExecutable();
    const std::string digest = digestOf(base);
    const TitleIdentity identity = testIdentity(digest);
    const std::vector<CheckCase> cases = {
        {"exact", [](auto&) {}, SelectionKind::selected, "TEST_001.01 selected Testgame"},
        {"short", [](auto& b) { b.resize(0x800); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: expected 4096 bytes, got 2048"},
        {"magic", [](auto& b) { b[0] = 'X'; }, SelectionKind::notPsxExe,
         "TEST_001.01 is not a PS-X EXE: invalid PS-X EXE magic"},
        {"entry and size",
         [](auto& b) {
             putLe32(b, 0x10, 0x80010004);
             putLe32(b, 0x1C, 0x400);
         },
         SelectionKind::mismatch, "TEST_001.01 identity mismatch: entry expected 0x80010000, got 0x80010004"},
        {"gp", [](auto& b) { putLe32(b, 0x14, 0); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: global pointer expected 0x80010100, got 0x0"},
        {"text address", [](auto& b) { putLe32(b, 0x18, 0x8000FC00); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: text address expected 0x80010000, got 0x8000FC00"},
        {"text size", [](auto& b) { putLe32(b, 0x1C, 0x400); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: text size expected 0x800, got 0x400"},
        {"stack address", [](auto& b) { putLe32(b, 0x30, 0x801FFE00); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: stack address expected 0x801FFF00, got 0x801FFE00"},
        {"stack offset", [](auto& b) { putLe32(b, 0x34, 0x20); }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: stack offset expected 0x10, got 0x20"},
        {"text byte", [](auto& b) { b[0x900] ^= 1; }, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: SHA-256 expected " + digest + ", got {sha}"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = base;
        c.alter(bytes);
        const auto result = psx::host::selectExecutable("TEST_001.01", bytes, std::span(&identity, 1));
        EXPECT_EQ(result.kind, c.kind);
        std::string text = c.text;
        if (auto at = text.find("{sha}"); at != std::string::npos) text.replace(at, 5, digestOf(bytes));
        EXPECT_EQ(result.text, text);
        EXPECT_EQ(result.identity, &identity);
        EXPECT_EQ(result.index, 0u);
        EXPECT_TRUE(result.bytes.empty());
    }
}

TEST(SelectExecutable, SerialMatchesExactlyAndOnlyTheFirstIdentity) {
    const std::vector<std::uint8_t> exe = testExecutable();
    const std::string digest = digestOf(exe);
    const std::string wrong(64, '0');
    TitleIdentity identities[3] = {testIdentity(digest), testIdentity(wrong), testIdentity(digest)};
    identities[0].serial = "OTHER_001.01";

    auto lower = psx::host::selectExecutable("test_001.01", exe, identities);
    EXPECT_EQ(lower.kind, SelectionKind::unsupported);
    EXPECT_EQ(lower.text, "unsupported executable serial test_001.01");
    EXPECT_EQ(lower.identity, nullptr);
    EXPECT_EQ(lower.index, 0u);

    // The second identity has the serial first; the third, which would match, is never tried.
    auto first = psx::host::selectExecutable("TEST_001.01", exe, identities);
    EXPECT_EQ(first.kind, SelectionKind::mismatch);
    EXPECT_EQ(first.identity, &identities[1]);
    EXPECT_EQ(first.index, 1u);
}

TEST(SelectExecutable, UpperCaseDigestNeverMatches) {
    const std::vector<std::uint8_t> exe = testExecutable();
    std::string upper = digestOf(exe);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const TitleIdentity identity = testIdentity(upper);
    EXPECT_EQ(psx::host::selectExecutable("TEST_001.01", exe, std::span(&identity, 1)).kind,
              SelectionKind::mismatch);
}

TEST(SelectExecutable, UnpinnedDigestChecksTheRestAndLogsNothing) {
    LogCapture log;
    const std::vector<std::uint8_t> exe = testExecutable();
    const TitleIdentity identity = testIdentity("");
    auto result = psx::host::selectExecutable("TEST_001.01", exe, std::span(&identity, 1));
    EXPECT_EQ(result.kind, SelectionKind::selected);
    EXPECT_EQ(result.text, "TEST_001.01 selected Testgame");

    std::vector<std::uint8_t> bad = exe;
    putLe32(bad, 0x34, 0);
    EXPECT_EQ(psx::host::selectExecutable("TEST_001.01", bad, std::span(&identity, 1)).kind,
              SelectionKind::mismatch);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

// The title's start-up judgement: an executable whose byte at 0x900 is 0x5A has start-up code the title
// cannot start.
std::string refuseMarkedStartUp(std::span<const std::uint8_t> executable) {
    return executable.size() > 0x900 && executable[0x900] == 0x5A ? "its start-up code is not one this title can start"
                                                                  : std::string();
}

// While no digest is pinned, selection asks the title's start-up judgement after every other check, so that
// whoever selects (setup, provisioning, the run) refuses what the start would refuse. A pinned digest
// decides alone: the executable it names is selected, and one that differs is refused for its digest.
TEST(SelectExecutable, TheTitlesStartUpJudgementStandsInForAnUnpinnedDigest) {
    LogCapture log;
    std::vector<std::uint8_t> marked = testExecutable(0x33);
    marked[0x900] = 0x5A;
    const std::vector<std::uint8_t> unmarked = testExecutable(0x33);
    static const std::string kUnpinned;
    const std::string markedDigest = digestOf(marked);
    const std::string unmarkedDigest = digestOf(unmarked);
    struct Case {
        const char* name;
        const std::string& pinned;
        const std::vector<std::uint8_t>& bytes;
        SelectionKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"startable, pinned", unmarkedDigest, unmarked, SelectionKind::selected, "TEST_001.01 selected Testgame"},
        {"startable, unpinned", kUnpinned, unmarked, SelectionKind::selected, "TEST_001.01 selected Testgame"},
        {"not startable, pinned to it", markedDigest, marked, SelectionKind::selected,
         "TEST_001.01 selected Testgame"},
        {"not startable, unpinned", kUnpinned, marked, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: its start-up code is not one this title can start"},
        {"not startable, pinned to another", unmarkedDigest, marked, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: SHA-256 expected " + unmarkedDigest + ", got " + markedDigest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleIdentity identity = testIdentity(c.pinned);
        identity.startUpRefusal = refuseMarkedStartUp;
        const auto result = psx::host::selectExecutable("TEST_001.01", c.bytes, std::span(&identity, 1));
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.text, c.text);
    }
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

// Selection logs nothing of its own, whatever it answers and however often the same executable is judged:
// the caller decides what to log (a title's start-up judgement, none here, logs its own lines).
TEST(SelectExecutable, LogsNothingHoweverOftenItJudges) {
    LogCapture log;
    static const std::string kUnpinned;
    const TitleIdentity unpinned = testIdentity(kUnpinned);
    const std::vector<std::uint8_t> first = testExecutable(0x44);
    const std::vector<std::uint8_t> second = testExecutable(0x45);
    const std::string otherDigest(64, '0');
    const TitleIdentity pinned = testIdentity(otherDigest);
    for (int judged = 0; judged < 3; ++judged) {
        EXPECT_TRUE(psx::host::selectExecutable("TEST_001.01", first, std::span(&unpinned, 1)).ok());
        EXPECT_TRUE(psx::host::selectExecutable("TEST_001.01", second, std::span(&unpinned, 1)).ok());
        EXPECT_EQ(psx::host::selectExecutable("TEST_001.01", first, std::span(&pinned, 1)).kind,
                  SelectionKind::mismatch);
        EXPECT_EQ(psx::host::selectExecutable("OTHER_001.01", first, std::span(&pinned, 1)).kind,
                  SelectionKind::unsupported);
    }
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

class SelectFile : public HostFixture {};

TEST_F(SelectFile, ReadsOnlyAFileOfTheRightSize) {
    const auto path = dir_ / "TEST_001.01";
    auto missing = psx::host::selectExecutableFile(path, std::span(&identity_, 1));
    EXPECT_EQ(missing.kind, SelectionKind::unreadable);
    EXPECT_EQ(missing.text.rfind("cannot read " + path.string() + ": ", 0), 0u) << missing.text;

    writeFile(path, exe_);
    auto ok = psx::host::selectExecutableFile(path, std::span(&identity_, 1));
    EXPECT_EQ(ok.kind, SelectionKind::selected);
    EXPECT_EQ(ok.bytes, exe_);

    std::vector<std::uint8_t> longer = exe_;
    longer.push_back(0);
    writeFile(path, longer);
    // Unreadable content would be reported as such if the file were read; the size refuses it first. Root
    // reads the file whatever its permissions, so run as root the case cannot tell the two apart.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    auto sized = psx::host::selectExecutableFile(path, std::span(&identity_, 1));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    EXPECT_EQ(sized.kind, SelectionKind::mismatch);
    EXPECT_EQ(sized.text, "TEST_001.01 identity mismatch: expected 4096 bytes, got 4097");

    const auto other = dir_ / "Test_001.01";
    writeFile(other, exe_);
    auto unsupported = psx::host::selectExecutableFile(other, std::span(&identity_, 1));
    EXPECT_EQ(unsupported.kind, SelectionKind::unsupported);
    EXPECT_EQ(unsupported.text, "unsupported executable serial Test_001.01");
}

class SelectDisc : public HostFixture {};

// A compressed title disc holding `exe` whose later hunks are garbled, its header and map left whole: the
// file's later sectors no longer decode. The file system's (LBA 16 on, in the third hunk) still decode
// ahead of a large file; a file of a few sectors shares their hunk, and both are spoiled.
void writeDamagedTitleDisc(const std::filesystem::path& path, const std::vector<std::uint8_t>& exe) {
    Iso9660Writer writer;
    writer.addFile("TEST_001.01", exe);
    std::vector<std::uint8_t> image = buildChd(dataDiscImage(writer.build(), ChdHunks::compressed));
    garbleLaterHunks(image);
    writeFile(path, image);
}

TEST_F(SelectDisc, ReadsTheBootFileFromTheImage) {
    const auto image = dir_ / "disc.chd";
    writeTitleDisc(image, exe_);
    TitleIdentity catalog[2] = {testIdentity(digest_), testIdentity(digest_)};
    catalog[0].serial = "OTHER_001.01";
    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(image));
    auto result = psx::host::selectDiscExecutable(disc, catalog[1]);
    EXPECT_EQ(result.kind, SelectionKind::selected);
    EXPECT_EQ(result.index, 0u);
    EXPECT_EQ(result.identity, &catalog[1]);
    EXPECT_EQ(result.bytes, exe_);

    TitleIdentity absent = identity_;
    absent.discBootFile = "NOPE.EXE";
    auto missing = psx::host::selectDiscExecutable(disc, absent);
    EXPECT_EQ(missing.kind, SelectionKind::unreadable);
    EXPECT_EQ(missing.text, "cannot read 'NOPE.EXE' from the disc");

    absent.discBootFile = "";
    EXPECT_EQ(psx::host::selectDiscExecutable(disc, absent).text, "cannot read '' from the disc");
}

// A disc that cannot deliver the boot file is named in the same words whatever failed: nothing opened,
// the image gone or not an image, or sectors that do not decode; what failed is the disc layer's to say.
TEST_F(SelectDisc, ADiscThatCannotDeliverTheFileGivesTheSameText) {
    const auto damagedImage = dir_ / "damaged.chd";
    writeDamagedTitleDisc(damagedImage, exe_);
    std::ofstream(dir_ / "notes.txt") << "notes";
    struct Case {
        const char* name;
        std::filesystem::path image; // the title variable; empty for none
    };
    const Case cases[] = {
        {"nothing names a disc", {}},
        {"a gone image", dir_ / "gone.chd"},
        {"not an image", dir_ / "notes.txt"},
        {"sectors that do not decode", damagedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.image.empty())
            zentrix::test::unsetEnv(kTitleDiscVar);
        else
            zentrix::test::setEnv(kTitleDiscVar, c.image.c_str());
        settingsChanged();
        psx::cd::Disc disc;
        disc.titleDiscVar = kTitleDiscVar;
        const auto result = psx::host::selectDiscExecutable(disc, identity_);
        EXPECT_EQ(result.kind, SelectionKind::unreadable);
        EXPECT_EQ(result.text, "cannot read 'TEST_001.01;1' from the disc");
        EXPECT_EQ(result.identity, &identity_);
        if (c.image == damagedImage) {
            EXPECT_NE(disc.readFault(), "") << "the image opened, and a hunk did not decode";
        }
    }
}

// The disc must deliver the file before anything of it is checked: a file of the wrong size that cannot be
// delivered (too large to read, empty, sectors that do not decode) is unreadable; one that is delivered is
// refused by the check for its size.
TEST_F(SelectDisc, ADiscThatCannotDeliverTheFileIsUnreadableWhateverItsSize) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        bool damaged;
        SelectionKind kind;
        std::string text;
    };
    const std::string cannot = "cannot read 'TEST_001.01;1' from the disc";
    const std::size_t huge = psx::cd::kMaxDiscFileBytes + 2048;
    const Case cases[] = {
        {"too large to read", std::vector<std::uint8_t>(huge, 0), false, SelectionKind::unreadable, cannot},
        {"empty", {}, false, SelectionKind::unreadable, cannot},
        {"sectors that do not decode", std::vector<std::uint8_t>(0x40000, 0x33), true, SelectionKind::unreadable,
         cannot},
        {"delivered, of the wrong size", std::vector<std::uint8_t>(0x800, 0x33), false, SelectionKind::mismatch,
         "TEST_001.01 identity mismatch: expected 4096 bytes, got 2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = dir_ / "wrong-size.chd";
        if (c.damaged)
            writeDamagedTitleDisc(image, c.file);
        else
            writeTitleDisc(image, c.file);
        psx::cd::Disc disc;
        ASSERT_TRUE(disc.openImage(image));
        const auto result = psx::host::selectDiscExecutable(disc, identity_);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.identity, &identity_);
        EXPECT_EQ(result.index, 0u);
        EXPECT_TRUE(result.bytes.empty());
        if (c.damaged) {
            EXPECT_NE(disc.readFault(), "") << "the image opened, and a hunk did not decode";
        }
    }
}

} // namespace
} // namespace zentrix::test
