// The memory card: its host file (creation, formatting, padding, frame access, snapshots), the BIOS file
// and sector calls on it with their completion events, and the card syscall log. Card files live in a
// temporary directory named through ZENTRIX_CARD.
#include "executor_fixture.h"
#include "temp_dir.h"

#include "psx/game/game.h"
#include "psx/hle/memcard.h"
#include "tallow/log.h"
#include "tallow/sha.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutableWriteSource;

// The three areas lie 0x10000 bytes apart, so the longest text used here, 5000 letters and its
// zero byte, stays inside its own area. Log expectations below spell out 0x80110000 and
// 0x80120000, so moving kBuffer or kDirent means changing those strings too.
constexpr std::uint32_t kNameText = 0x80100000;   // guest strings
constexpr std::uint32_t kBuffer = 0x80110000; // guest transfer buffers
constexpr std::uint32_t kDirent = 0x80120000;

// A file that is missing or may not be read yields an empty vector, just as an empty file does.
// Tests that must tell these apart ask the file system for existence or size instead.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening this way cuts an existing file to nothing first, so each call sets the whole content. It
// does not make folders and reports no failure, which is why callers create the parent directory
// beforehand.
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The captured lines from their "[channel]" on, without the time stamp.
std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    // The cut is made after the first "] ", which closes the time stamp: "[stamp] [card] text"
    // becomes "[card] text". Every captured line must therefore carry a stamp in front of its
    // channel.
    for (const std::string& line : log.snapshot())
        out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// Points the card setting at a file in a fresh temporary directory and drives the emulated BIOS by
// register values, as guest code would. The machine belongs to the base class and so exists before
// the setting is made; this works because the card looks its path up at first use.
class MemcardTest : public ExecutorTest {
protected:
    // The saves folder is named here but not created. A test that plants a file must make the
    // folder itself, while a test that only uses the card relies on the card making it.
    MemcardTest() : cardPath_((dir_ / "saves/kr.mcr").string()), card_("ZENTRIX_CARD", cardPath_) {
        tallow::enable_channel("card", true);
    }
    // The channel is switched off whatever its state was before the test, so the "[card]" lines
    // expected by these tests depend on the constructor having switched it on.
    ~MemcardTest() override { tallow::enable_channel("card", false); }

    Memcard& card() { return machine.game().memcard; }
    Hle& hle() { return machine.game().hle; }
    const std::string& cardPath() const { return cardPath_; }

    void text(std::uint32_t address, const std::string& s) {
        // The loop runs one step past the last character to store the terminating zero, so a
        // string of five characters takes six bytes of guest memory.
        for (std::size_t i = 0; i <= s.size(); ++i)
            core().mem_w8(address + static_cast<std::uint32_t>(i), i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0,
                          ExecutableWriteSource::native);
    }
    // Performs one BIOS call the way a guest would: arguments go into a0 to a2, the dispatcher
    // runs, and the result is read back from v0. The table letter and number select the call, and
    // served is the answer expected from the dispatcher, true when it handles that number.
    std::uint32_t call(char table, std::uint32_t number, std::uint32_t a0v = 0, std::uint32_t a1v = 0,
                       std::uint32_t a2v = 0, bool served = true) {
        std::uint32_t* r = core().regs.r;
        r[a0] = a0v;
        r[a1] = a1v;
        r[a2] = a2v;
        // A marker that no expected result of a served call equals. If it is still in v0
        // afterwards, the call left the register alone, which is what the tests of unserved
        // numbers check.
        r[v0] = 0xA5A5A5A5;
        EXPECT_EQ(hle().dispatchBios(table, number), served) << table << "0:" << number;
        return r[v0];
    }
    // Overwrites the text at kNameText on each call, so a name or pattern needed by a later call
    // has to be written again after an open.
    std::int32_t open(const std::string& name, std::uint32_t mode) {
        text(kNameText, name);
        return static_cast<std::int32_t>(call('B', 0x32, kNameText, mode));
    }
    // Copies the bytes to kBuffer and issues the guest write. For a card file the returned 0 says
    // only that the request was accepted; whether it succeeded shows in the completion event, so
    // callers check both.
    std::uint32_t write(std::uint32_t fd, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            core().mem_w8(kBuffer + static_cast<std::uint32_t>(i), bytes[i], ExecutableWriteSource::native);
        return call('B', 0x35, fd, kBuffer, static_cast<std::uint32_t>(bytes.size()));
    }
    // Reads through the card object, so it opens the card and, where no file exists yet, creates
    // and formats one. Use fileBytes to look at the host file without that effect.
    std::vector<std::uint8_t> frame(unsigned n) {
        std::vector<std::uint8_t> bytes(128);
        EXPECT_TRUE(card().readFrame(n, bytes.data()));
        return bytes;
    }
    // Records each completion delivered to the card's two event classes, in order.
    void watchEvents() {
        // Four events are opened, one for each pairing of class and outcome, so a completion with
        // the wrong outcome is recorded as well and makes the comparison with completions() fail.
        for (std::uint32_t eventClass : {Memcard::kSoftwareEvents, Memcard::kHardwareEvents})
            for (std::uint32_t spec : {Memcard::kSpecIoEnd, Memcard::kSpecError}) {
                // The host routine gets an address that can stand in an event's handler field, so
                // delivery runs this lambda instead of guest code. The class and outcome are
                // captured by value because the loop variables are gone by the time it runs.
                const std::uint32_t handler = machine.hostRoutine(
                    [this, eventClass, spec](Core&) { events.emplace_back(eventClass, spec); });
                const std::uint32_t handle = call('B', 0x08, eventClass, spec, 0x1000);
                core().regs.r[a3] = 0;
                // The handle is the slot's index plus 0xF1000000, so subtracting that base finds
                // the event to which the host routine is attached.
                hle().events[handle - 0xF1000000u].handler = handler;
                call('B', 0x0C, handle);
            }
    }
    using Event = std::pair<std::uint32_t, std::uint32_t>;
    // The full expected record of one finished operation: the software class first, then the
    // hardware class, once each. Comparing whole vectors also catches a doubled delivery, a
    // swapped order or a stray event.
    std::vector<Event> completions(std::uint32_t spec) {
        return {{Memcard::kSoftwareEvents, spec}, {Memcard::kHardwareEvents, spec}};
    }

    std::vector<Event> events;

private:
    // The declaration order matters: the path is built from the directory and the override from
    // the path, and members are initialised in this order whatever the constructor's list says.
    TempDir dir_;
    std::string cardPath_;
    CvarOverride card_;
};

// --- The card file ----------------------------------------------------------------------------------------

TEST_F(MemcardTest, TheFirstUseCreatesAndFormatsTheCardFile) {
    LogCapture log;
    EXPECT_FALSE(std::filesystem::exists(cardPath()));
    // This read is the first use that makes the file; the returned bytes are not needed. The saves
    // folder does not exist either, so the card has to create it on the way.
    std::vector<std::uint8_t> f = frame(0);
    const std::vector<std::uint8_t> bytes = fileBytes(cardPath());
    ASSERT_EQ(bytes.size(), 131072u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'C');
    // The last byte of a directory frame is the XOR of the 127 before it. In the header only the
    // two letters are not zero: 0x4D ^ 0x43 = 0x0E.
    EXPECT_EQ(bytes[127], 0x0E);
    for (unsigned b = 1; b < 16; ++b) {
        EXPECT_EQ(bytes[128 * b], 0xA0);
        EXPECT_EQ(bytes[128 * b + 8], 0xFF);
        EXPECT_EQ(bytes[128 * b + 9], 0xFF);
        // The two 0xFF bytes cancel each other in the XOR, so the checksum of a free entry equals
        // its first byte, 0xA0.
        EXPECT_EQ(bytes[128 * b + 127], 0xA0);
    }
    std::vector<std::uint8_t> expected = Memcard::formattedDirectory();
    expected.resize(131072, 0);
    EXPECT_TRUE(bytes == expected);
    EXPECT_TRUE(log.contains("[card] formatted blank card image (MC header + 15 free dir entries)"));
    EXPECT_TRUE(log.contains("[card] " + cardPath() + " (1024 frames / 128 KB)"));
}

TEST_F(MemcardTest, ThePathComesFromTheSettingThenTheTitle) {
    const psx::game::HostIdentity title{"scratch/saves/kestrava.mcr", "kestrava"};
    EXPECT_EQ(Memcard::resolvePath(title), cardPath());
    // This override hides the one made by the fixture. A setting made of blanks counts as not set,
    // so the title's own path is used, and an identity without a path falls back to the common
    // default.
    CvarOverride blanks("ZENTRIX_CARD", "   ");
    EXPECT_EQ(Memcard::resolvePath(title), "scratch/saves/kestrava.mcr");
    EXPECT_EQ(Memcard::resolvePath({}), "scratch/saves/card.mcr");
    EXPECT_EQ(Memcard::resolvePath({"", nullptr}), "scratch/saves/card.mcr");
}

// An existing card file is used as it is, a short one padded with 128-byte zero runs from its end; an
// empty one becomes a fresh card. A file that holds bytes but does not start with "MC" is someone's data:
// it is refused whole, left byte for byte as it was, and the run goes on with no card.
TEST_F(MemcardTest, AnExistingFileIsUsedPaddedOrRefusedUntouched) {
    std::filesystem::create_directories(std::filesystem::path(cardPath()).parent_path());
    std::vector<std::uint8_t> kept(131072, 0x33);
    kept[0] = 'M';
    kept[1] = 'C';
    std::vector<std::uint8_t> oneByteOff = kept;
    oneByteOff[1] = 'D';
    std::vector<std::uint8_t> longer = kept;
    longer.push_back(0x33);
    std::vector<std::uint8_t> shorter = kept;
    shorter.resize(131072 - 128);
    std::vector<std::uint8_t> hundred(100, 0x77);
    // These two letters are all that separates this file from the refused "100 bytes" case below:
    // the check looks at the header, not at the length.
    hundred[0] = 'M';
    hundred[1] = 'C';
    std::vector<std::uint8_t> formatted = Memcard::formattedDirectory();
    formatted.resize(131072, 0);
    auto padded = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        // Models the padding for the expected content: the old bytes stay in front and zeros
        // follow. Padding adds whole 128-byte runs, so 100 bytes grow to 100 + 1024 * 128 =
        // 131172; 1023 runs would give 131044, still short of 131072.
        bytes.resize(size, 0);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> after; // empty when the file is refused
    };
    const Case cases[] = {
        {"empty", {}, formatted},
        {"a card", kept, kept},
        {"a frame short", shorter, padded(shorter, 131072)},
        {"a byte long", longer, longer},
        {"100 bytes of a card", hundred, padded(hundred, 100 + 1024 * 128)},
        {"one header byte off", oneByteOff, {}},
        {"100 bytes", std::vector<std::uint8_t>(100, 0x77), {}},
        {"one byte", {'M'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(cardPath(), c.bytes);
        LogCapture log;
        // A new object for every case, because a refusal is remembered by the object that met it.
        // All of them find the same path through the setting.
        Memcard fresh;
        fresh.init();
        const std::vector<std::uint8_t> after = fileBytes(cardPath());
        if (!c.after.empty()) {
            ASSERT_TRUE(fresh.isOpen());
            EXPECT_FALSE(fresh.refused());
            EXPECT_EQ(after.size(), c.after.size());
            EXPECT_TRUE(after == c.after);
            // Only the empty file is formatted. Padding a short card must not report a format,
            // since that would mean that its directory had been replaced.
            EXPECT_EQ(log.count("[card] formatted blank card image"), c.bytes.empty() ? 1u : 0u);
            EXPECT_EQ(log.count("[card] " + cardPath() + " (1024 frames / 128 KB)"), 1u);
            continue;
        }
        EXPECT_FALSE(fresh.isOpen());
        EXPECT_TRUE(fresh.refused());
        EXPECT_TRUE(after == c.bytes) << "the refused file is left as it was";
        const std::string refusal = "[card:error] " + cardPath() +
                                    " is not a memory card image (it does not start with \"MC\"): it is left as it "
                                    "is, and the game goes on with no memory card";
        EXPECT_EQ(log.count(refusal), 1u) << (log.lines.empty() ? "" : log.lines.back());
        EXPECT_FALSE(log.contains("formatted blank card image"));
        // The game goes on with no card: frames fail, the refusal is not said again, the file stays.
        std::vector<std::uint8_t> bytes(128, 0xEE);
        // The buffer starts as 0xEE so that the next check can see the failed read clear it. A
        // caller that ignores the result then gets zeros and not stale bytes.
        EXPECT_FALSE(fresh.readFrame(0, bytes.data()));
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(128, 0));
        EXPECT_FALSE(fresh.writeFrame(0, bytes.data()));
        // A second init must neither repeat the message nor try the file again. This differs from
        // a file that could not be opened, which is tried anew at each access.
        fresh.init();
        EXPECT_EQ(log.count(refusal), 1u);
        EXPECT_TRUE(log.contains("[card:error] read frame 0: no card image is open (" + cardPath() + ")"));
        EXPECT_TRUE(fileBytes(cardPath()) == c.bytes);
    }
}

// A file that exists but cannot be opened for reading and writing (here: write-only) is not replaced by a
// fresh card, though creating it anew would succeed.
TEST_F(MemcardTest, AFileThatCannotBeOpenedIsNeverReplaced) {
    // File permissions do not hold back the superuser: the open would succeed and the case under
    // test would not arise.
    if (geteuid() == 0) GTEST_SKIP() << "root opens every file";
    std::filesystem::create_directories(std::filesystem::path(cardPath()).parent_path());
    const std::vector<std::uint8_t> bytes(64, 0x42);
    writeBytes(cardPath(), bytes);
    std::filesystem::permissions(cardPath(), std::filesystem::perms::owner_write);
    LogCapture log;
    std::vector<std::uint8_t> out(128);
    EXPECT_FALSE(card().readFrame(0, out.data()));
    EXPECT_EQ(messages(log), std::vector<std::string>({"[card:error] FAILED to open/create card image: " + cardPath(),
                                                   "[card:error] read frame 0: no card image is open (" + cardPath() +
                                                       ")"}));
    // The permissions have to come back before the comparison, as fileBytes would otherwise be
    // unable to read the file and return nothing.
    std::filesystem::permissions(cardPath(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(fileBytes(cardPath()) == bytes);
}

// The card path is opened as given, also beneath scratch/: a saves folder or a card file that is a link
// the player made leads to the card it names.
TEST_F(MemcardTest, ACardBehindALinkIsTheCardItLeadsTo) {
    TempDir work;
    // Changes the working directory of the whole process for the length of the test, so that the
    // relative paths below resolve inside the temporary directory. It is declared after that
    // directory and is therefore destroyed first, so the process has left the directory before it
    // goes.
    struct InDirectory {
        explicit InDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~InDirectory() { std::filesystem::current_path(was); }
        // The default initialiser runs before the constructor's body, so this holds the directory
        // from before the change although it is written below it.
        std::filesystem::path was = std::filesystem::current_path();
    } inDirectory(work.path());
    const CvarOverride relative("ZENTRIX_CARD", "scratch/saves/kr.mcr");
    std::vector<std::uint8_t> theirs(131072, 0x42);
    theirs[0] = 'M';
    theirs[1] = 'C';
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool there; // the card the link leads to is there already
    };
    auto cardLink = [] {
        std::filesystem::create_directories("scratch/saves");
        // A link's relative target is resolved from the folder that holds the link, not from the
        // working directory: from scratch/saves, two steps up reach the folder in which outside
        // lies.
        std::filesystem::create_symlink("../../outside/kr.mcr", "scratch/saves/kr.mcr");
    };
    const Case cases[] = {
        {"the saves folder a link", [] { std::filesystem::create_directory_symlink("../outside", "scratch/saves"); },
         true},
        {"the card file a link", cardLink, true},
        {"a link to a card not made yet", cardLink, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the tree deletes a link itself and not what it points to, so outside has to be
        // cleared separately. The saves folder is left for plant to make, as one case needs a link
        // in its place.
        std::filesystem::remove_all("scratch");
        std::filesystem::remove_all("outside");
        std::filesystem::create_directories("scratch");
        std::filesystem::create_directories("outside");
        if (c.there) writeBytes("outside/kr.mcr", theirs);
        c.plant();
        LogCapture log;
        Memcard linked;
        std::vector<std::uint8_t> out(128);
        ASSERT_TRUE(linked.readFrame(1, out.data()));
        const std::vector<std::uint8_t> fresh = Memcard::formattedDirectory();
        // Frame 1 tells the two origins apart. The planted card holds 0x42 there, as only its
        // first two bytes differ, while a new card holds a free directory entry, bytes 128 to 255
        // of the formatted image.
        EXPECT_EQ(out, c.there ? std::vector<std::uint8_t>(128, 0x42)
                               : std::vector<std::uint8_t>(fresh.begin() + 128, fresh.begin() + 256));
        EXPECT_TRUE(log.contains("[card] scratch/saves/kr.mcr (1024 frames / 128 KB)"));
        std::vector<std::uint8_t> bytes(128, 0x5A);
        ASSERT_TRUE(linked.writeFrame(2, bytes.data()));
        // Frame 2 starts at byte 2 * 128 = 256. The card object is still open here, so a frame
        // write must have reached the file by the time writeFrame returns.
        EXPECT_EQ(fileBytes("outside/kr.mcr")[256], 0x5A);
        EXPECT_EQ(log.count(":error]"), 0u);
    }
}

// A path that cannot be opened or created (here its folder is a file) is said in the card's one line,
// naming the path, and tried again, with that line, at every later frame access.
TEST_F(MemcardTest, ACardThatCannotBeMadeIsTriedAgainAtEveryAccess) {
    const std::filesystem::path folder = std::filesystem::path(cardPath()).parent_path();
    writeBytes(folder, {1, 2, 3});
    LogCapture log;
    std::vector<std::uint8_t> out(128, 0xEE);
    EXPECT_FALSE(card().readFrame(0, out.data()));
    EXPECT_EQ(out, std::vector<std::uint8_t>(128, 0));
    EXPECT_FALSE(card().writeFrame(0, out.data()));
    EXPECT_EQ(messages(log), std::vector<std::string>({
                             "[card:error] FAILED to open/create card image: " + cardPath(),
                             "[card:error] read frame 0: no card image is open (" + cardPath() + ")",
                             "[card:error] FAILED to open/create card image: " + cardPath(),
                             "[card:error] write frame 0: no card image is open (" + cardPath() + ")",
                         }));
    // The same card object is used again after the obstacle is gone. A failure to open must not be
    // remembered, or the read that follows would fail too.
    std::filesystem::remove(folder);
    EXPECT_EQ(frame(0)[0], 'M') << "once the way is clear the card is made";
}

TEST_F(MemcardTest, FramesPastTheEndAreRefused) {
    std::vector<std::uint8_t> bytes(128, 0x5A);
    // Frames are numbered from 0, so 1023 is the last one that fits in 1024 * 128 bytes and 1024
    // the first that must fail.
    EXPECT_TRUE(card().writeFrame(1023, bytes.data()));
    EXPECT_EQ(frame(1023), bytes);
    LogCapture log;
    std::vector<std::uint8_t> out(128, 0xEE);
    EXPECT_FALSE(card().readFrame(1024, out.data()));
    EXPECT_EQ(out, std::vector<std::uint8_t>(128, 0));
    EXPECT_FALSE(card().writeFrame(1024, bytes.data()));
    EXPECT_TRUE(log.contains("[card:error] read frame 1024 is past the end of a 1024-frame card — refusing"));
    EXPECT_TRUE(log.contains("[card:error] write frame 1024 is past the end of a 1024-frame card — refusing"));
}

TEST_F(MemcardTest, SnapshotsReadTheFileWithoutOpeningTheCard) {
    // With no file present the snapshot supplies the image that a new card would have, and the
    // digest is taken over that same image. Creating the file here would change the state the
    // snapshot is meant to describe.
    psx::input::CardSnapshot fresh = card().snapshot();
    std::vector<std::uint8_t> image = Memcard::formattedDirectory();
    image.resize(131072, 0);
    EXPECT_EQ(fresh.identity.kind, 2);
    EXPECT_TRUE(fresh.image == image);
    EXPECT_EQ(fresh.identity.digest, tallow::content::sha256(image));
    EXPECT_FALSE(std::filesystem::exists(cardPath()));

    std::filesystem::create_directories(std::filesystem::path(cardPath()).parent_path());
    const std::vector<std::uint8_t> shortFile(300, 0x42);
    writeBytes(cardPath(), shortFile);
    const psx::input::CardSnapshot read = card().snapshot();
    // The 300 bytes come back without padding and without a header check, although they do not
    // start with "MC". Both belong to opening the card, which a snapshot must not do.
    EXPECT_TRUE(read.image == shortFile);
    EXPECT_EQ(read.identity.digest, tallow::content::sha256(shortFile));
    EXPECT_FALSE(card().isOpen());
}

TEST_F(MemcardTest, AnEmptyFileIsANewCardFormattedOnceQuietly) {
    std::filesystem::create_directories(std::filesystem::path(cardPath()).parent_path());
    writeBytes(cardPath(), {});
    LogCapture log;
    std::vector<std::uint8_t> image = Memcard::formattedDirectory();
    image.resize(131072, 0);
    // Snapshots (every run takes one for its recording) read it as the blank card it will become.
    for (int i = 0; i < 2; ++i) {
        const psx::input::CardSnapshot snap = card().snapshot();
        EXPECT_TRUE(snap.image == image) << i;
        EXPECT_EQ(std::filesystem::file_size(cardPath()), 0u) << "a snapshot writes nothing";
    }
    // The first frame access turns the empty file into the image that the snapshots already
    // reported, so a snapshot and the card in use agree.
    frame(0);
    EXPECT_TRUE(fileBytes(cardPath()) == image);
    EXPECT_EQ(log.count("[card] formatted blank card image"), 1u);
    EXPECT_EQ(log.count(":error]"), 0u);
}

// --- The syscall log -------------------------------------------------------------------------------------------

TEST(CardSyscallLog, CountsAndReports) {
    LogCapture log;
    psx::platform::card::SyscallLog empty;
    empty.report("at shutdown");
    EXPECT_TRUE(log.contains(
        "[card] BIOS card syscalls (at shutdown): 0 call(s), 0 unhandled. called: none. unhandled: none"));

    psx::platform::card::SyscallLog counts;
    counts.record(psx::platform::card::Vector::b0, 0x34, true);
    counts.record(psx::platform::card::Vector::b0, 0x34, true);
    counts.record(psx::platform::card::Vector::a0, 0xA0, false);
    counts.record(psx::platform::card::Vector::b0, 0x4F, true);
    // A number beyond the byte range is dropped altogether: it adds to neither total, which is why
    // four calls and one unhandled are expected after five records.
    counts.record(psx::platform::card::Vector::b0, 256, false);
    EXPECT_EQ(counts.total(), 4u);
    EXPECT_EQ(counts.unhandledTotal(), 1u);
    counts.report("x");
    // The report is ordered by table and then by number, not by time: A0:0xA0 was recorded third
    // but comes first. An unhandled call appears in both lists.
    EXPECT_TRUE(log.contains("BIOS card syscalls (x): 4 call(s), 1 unhandled. called: A0:0xA0=1, B0:0x34=2, "
                             "B0:0x4F=1. unhandled: A0:0xA0=1"));
}

TEST_F(MemcardTest, TheGameReportsItsCardCallsWhenItGoes) {
    call('A', 0xAB);
    call('A', 0x12, 0, 0, 0, false);
    LogCapture log;
    {
        // The inner block ends this machine's life, and its destruction writes the report. The
        // counts are kept per machine: the report shows its single call, while the fixture's own
        // card still counts two.
        GuestMachine other;
        other.game().hle.dispatchBios('B', 0x50);
    }
    EXPECT_TRUE(log.contains("BIOS card syscalls (at shutdown): 1 call(s), 0 unhandled. called: B0:0x50=1."));
    EXPECT_EQ(card().syscallLog().total(), 2u);
    EXPECT_EQ(card().syscallLog().unhandledTotal(), 1u);
}

// --- Open, seek, read, write, close ----------------------------------------------------------------------

TEST_F(MemcardTest, OpenCreatesOneDirectoryFrameAndEveryDeviceNameReachesIt) {
    watchEvents();
    EXPECT_EQ(open("bu00:BASLUS-00001SAVE", 0x200), 3);
    std::vector<std::uint8_t> dir = frame(1);
    EXPECT_EQ(dir[0], 0x51);
    // The size is stored with its low byte first. One block of a save counts as 8064 bytes, which
    // is 63 frames of 128.
    EXPECT_EQ(dir[4] | dir[5] << 8, 8064);
    EXPECT_EQ(dir[8], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.data() + 10)), "BASLUS-00001SAVE");
    std::uint8_t x = 0;
    for (int i = 0; i < 127; ++i)
        x ^= dir[static_cast<std::size_t>(i)];
    // Recomputes the checksum over bytes 0 to 126, since the entry was changed from its free form
    // and the old checksum would no longer fit.
    EXPECT_EQ(dir[127], x);
    EXPECT_EQ(open("bu10:BASLUS-00001SAVE", 0), 4);
    EXPECT_EQ(open("BASLUS-00001SAVE", 0), 5);
    EXPECT_EQ(card().descriptors[5].block, 1);
    EXPECT_TRUE(events.empty()) << "open delivers no event";

    // The upper half of the mode carries the number of blocks and 0x200 asks for creation: 0x20200
    // means two blocks, so the size is 2 * 8064 = 16128.
    EXPECT_EQ(open("bu00:BIG", 0x20200), 6);
    EXPECT_EQ(frame(2)[4] | frame(2)[5] << 8, 16128);
    EXPECT_EQ(frame(3)[0], 0xA0) << "one directory frame, whatever the size";
    EXPECT_EQ(open("bu00:MISSING", 0), -1);
}

TEST_F(MemcardTest, FullDirectoryAndFullDescriptorTable) {
    LogCapture log;
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(card().dirCreate(("F" + std::to_string(i)).c_str(), 8064), i + 1);
    EXPECT_EQ(open("bu00:NEW", 0x200), -1);
    EXPECT_TRUE(log.contains("[card] open 'bu00:NEW' mode=200 -> FAIL"));
    // Card files get descriptors 3 to 10, eight in all. The ninth open does find its entry, as
    // block=2 in the log shows, and fails only for lack of a descriptor; the failure above comes
    // from the full directory.
    for (int fd = 3; fd <= 10; ++fd)
        EXPECT_EQ(open("F0", 0), fd);
    EXPECT_EQ(open("F1", 0), -1);
    EXPECT_TRUE(log.contains("[card] open 'F1' mode=0 -> fd=-1 block=2"));
}

TEST_F(MemcardTest, ReadAndWriteGoFrameByFrameAndCompleteWithEvents) {
    watchEvents();
    const std::int32_t fd = open("bu00:S", 0x200);
    ASSERT_EQ(fd, 3);
    std::vector<std::uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The arguments of the seek are descriptor, offset and origin; origin 0 counts from the start
    // and 2 from the end, so -1 with origin 2 gives 8064 - 1 = 8063.
    EXPECT_EQ(call('B', 0x33, 3, 100, 0), 100u);
    EXPECT_EQ(write(3, bytes), 0u);
    EXPECT_EQ(events, completions(Memcard::kSpecIoEnd));
    // A position maps to frame 64 * block + 1 + position / 128. Block 1 at position 100 is frame
    // 65, byte 100; that frame takes 28 bytes, the next 128, and frame 67 the last 44. Its byte 44
    // stays zero because a partly covered frame keeps the rest of its content.
    EXPECT_EQ(frame(65)[100], bytes[0]);
    EXPECT_EQ(frame(66)[0], bytes[28]);
    EXPECT_EQ(frame(67)[43], bytes[199]);
    EXPECT_EQ(frame(67)[44], 0);

    events.clear();
    EXPECT_EQ(call('B', 0x33, 3, 100, 0), 100u);
    // Reads into another part of the buffer area, as the bytes just written still lie at kBuffer
    // and would make a read that does nothing look correct.
    EXPECT_EQ(call('B', 0x34, 3, kBuffer + 0x1000, 200), 0u);
    EXPECT_EQ(card().descriptors[3].position, 300u);
    EXPECT_EQ(events, completions(Memcard::kSpecIoEnd));
    for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(core().mem_r8(kBuffer + 0x1000 + i), bytes[i]) << i;

    EXPECT_EQ(call('B', 0x33, 3, static_cast<std::uint32_t>(-1), 2), 8063u);
    EXPECT_EQ(call('B', 0x33, 0, 5, 0), 0u);
    EXPECT_EQ(call('B', 0x33, 9, 5, 0), 0xFFFFFFFFu);
    EXPECT_EQ(call('B', 0x34, 2, kBuffer, 4), 0u);
    EXPECT_EQ(call('B', 0x34, 7, kBuffer, 4), 0xFFFFFFFFu);

    EXPECT_EQ(call('B', 0x36, 2), 2u);
    EXPECT_EQ(call('B', 0x36, 5), 0xFFFFFFFFu);
    // Number 11 lies just past the descriptor table, while 5 is inside it but not open. Both must
    // give -1, as must any read after the close of 3 below.
    EXPECT_EQ(call('B', 0x36, 11), 0xFFFFFFFFu);
    EXPECT_EQ(call('B', 0x36, 3), 3u);
    EXPECT_EQ(call('B', 0x34, 3, kBuffer, 4), 0xFFFFFFFFu);
}

TEST_F(MemcardTest, AWholeBlockFillsItsFramesAndTheLastBlockEndsInAnError) {
    watchEvents();
    const std::vector<std::uint8_t> block(8192, 0x6B);
    // Planted directly as an open flag, block, position and size, so no directory entry is needed.
    // The write of 8192 bytes is longer than the recorded size of 8064, which does not limit it.
    card().descriptors[3] = {1, 3, 0, 8064};
    EXPECT_EQ(write(3, block), 0u);
    EXPECT_EQ(events, completions(Memcard::kSpecIoEnd));
    EXPECT_EQ(frame(193), std::vector<std::uint8_t>(128, 0x6B));
    EXPECT_EQ(frame(256), std::vector<std::uint8_t>(128, 0x6B));
    EXPECT_EQ(frame(257), std::vector<std::uint8_t>(128, 0));

    events.clear();
    // Block 15 begins at frame 64 * 15 + 1 = 961, so 64 frames would end at 1024, one past the
    // card. The 63 frames that exist are still written and the position moves on by the full
    // length, but the completion is an error.
    card().descriptors[4] = {1, 15, 0, 8064};
    LogCapture log;
    EXPECT_EQ(write(4, block), 0u);
    EXPECT_EQ(events, completions(Memcard::kSpecError));
    EXPECT_EQ(frame(961), std::vector<std::uint8_t>(128, 0x6B));
    EXPECT_EQ(frame(1023), std::vector<std::uint8_t>(128, 0x6B));
    EXPECT_EQ(log.count("[card] write fd=4 <- 0x80110000 len=8192 (pos now 8192) -> ERROR"), 1u);
}

TEST_F(MemcardTest, AWriteNeverReachesAnotherSave) {
    watchEvents();
    card().descriptors[3] = {1, 1, 0, 8064};
    card().descriptors[4] = {1, 2, 0, 8064};
    ASSERT_EQ(write(4, std::vector<std::uint8_t>(64, 0x22)), 0u); // the second save's first bytes, frame 129
    events.clear();
    const std::vector<std::uint8_t> before = fileBytes(cardPath());
    LogCapture log;
    // From byte 8192 on, the first save's bytes would land in the second save's frames.
    card().descriptors[3].position = 8100;
    EXPECT_EQ(write(3, std::vector<std::uint8_t>(200, 0x11)), 0u);
    EXPECT_EQ(events, completions(Memcard::kSpecError));
    EXPECT_TRUE(fileBytes(cardPath()) == before) << "nothing was written";
    EXPECT_EQ(log.count("[card:error] write fd=3 <- 0x80110000 len=200 at pos 8100 -> ERROR"), 1u);
    EXPECT_EQ(card().descriptors[3].position, 8100u);

    // An empty write touches nothing and completes, wherever the file's position stands.
    for (const std::uint32_t position : {8100u, 8192u, 9000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(position);
        events.clear();
        LogCapture empty;
        card().descriptors[3].position = position;
        EXPECT_EQ(write(3, {}), 0u);
        EXPECT_EQ(events, completions(Memcard::kSpecIoEnd));
        EXPECT_EQ(card().descriptors[3].position, position);
        EXPECT_EQ(empty.count(tallow::format("[card] write fd=3 <- 0x80110000 len=0 (pos now {}) -> IOEND", position)),
                  1u);
        EXPECT_EQ(empty.count(":error]"), 0u);
        EXPECT_TRUE(fileBytes(cardPath()) == before) << "nothing was written";
    }
}

// Open names a directory frame from 1 to 15 only. A descriptor naming another one (which only a save state
// could carry, and which its section therefore refuses) sends the file's bytes into the card's own header
// and directory frames: frame 0 puts them in frames 1 to 64, and a frame whose 64 frames wrap past 2^32
// reaches the header.
TEST_F(MemcardTest, ADescriptorOutsideTheDirectoryFramesWouldWriteIntoTheDirectory) {
    const struct {
        std::int32_t block;
        std::uint32_t position;
        unsigned frame;
    } cases[] = {{0, 0, 1}, {0, 1792, 15}, {0x3FFFFFF, 8064, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        card().descriptors[3] = {1, c.block, c.position, 8192};
        ASSERT_EQ(write(3, std::vector<std::uint8_t>(128, 0x5E)), 0u);
        EXPECT_EQ(frame(c.frame), std::vector<std::uint8_t>(128, 0x5E));
    }
}

TEST_F(MemcardTest, AFailedFrameLeavesTheCardAsItWasBeforeThatFrame) {
    watchEvents();
    card().descriptors[3] = {1, 1, 0, 8064};
    ASSERT_EQ(write(3, std::vector<std::uint8_t>(256, 0x44)), 0u); // frames 65 and 66
    // The card file is cut short ten bytes into frame 66: that frame can no longer be read whole.
    const std::vector<std::uint8_t> before = fileBytes(cardPath());
    // The file is shortened behind the back of a card that is already open, so the padding done at
    // opening does not repair it.
    std::filesystem::resize_file(cardPath(), 66 * 128 + 10);
    events.clear();
    card().descriptors[3].position = 0;
    LogCapture log;
    EXPECT_EQ(write(3, std::vector<std::uint8_t>(256, 0x55)), 0u);
    EXPECT_EQ(events, completions(Memcard::kSpecError));
    const std::vector<std::uint8_t> after = fileBytes(cardPath());
    ASSERT_EQ(after.size(), 66u * 128 + 10);
    EXPECT_EQ(after[65 * 128], 0x55) << "the frame before the failure was written";
    EXPECT_EQ(after[66 * 128], 0x44) << "the failing frame was left as it was";
    // The position advances over both frames although one failed, unlike a request refused as a
    // whole, which leaves it where it was.
    EXPECT_EQ(log.count("[card] write fd=3 <- 0x80110000 len=256 (pos now 256) -> ERROR"), 1u);
}

TEST_F(MemcardTest, EveryFrameOfAWriteIsTriedOnceWhenOneCannotBeRead) {
    // A file that is not a card image: the card is refused, and no frame can be read.
    std::filesystem::create_directories(std::filesystem::path(cardPath()).parent_path());
    const std::vector<std::uint8_t> foreign(300, 'X');
    writeBytes(cardPath(), foreign);
    watchEvents();
    card().descriptors[3] = {1, 1, 0, 8064};
    LogCapture log;
    EXPECT_EQ(write(3, std::vector<std::uint8_t>(256, 0x55)), 0u); // frames 65 and 66
    EXPECT_EQ(events, completions(Memcard::kSpecError));
    // Both frames would be replaced entirely, yet the failure logged is a read: a write fetches
    // each frame before changing it. One line per frame shows that the loop goes on after the
    // first failure and does not repeat a frame.
    EXPECT_EQ(log.count("[card:error] read frame 65: no card image is open"), 1u);
    EXPECT_EQ(log.count("[card:error] read frame 66: no card image is open"), 1u);
    EXPECT_EQ(log.count("[card] write fd=3 <- 0x80110000 len=256 (pos now 256) -> ERROR"), 1u);
    EXPECT_TRUE(fileBytes(cardPath()) == foreign);
}

TEST_F(MemcardTest, ConsoleOutputGoesToTheLogCapped) {
    LogCapture log;
    text(kBuffer, "hello");
    EXPECT_EQ(call('B', 0x35, 1, kBuffer, 5), 5u);
    EXPECT_TRUE(log.contains("[guest-stdout] hello"));
    EXPECT_EQ(call('B', 0x35, 2, kBuffer, 5), 5u);
    EXPECT_TRUE(log.contains("[guest-stderr:error] hello"));

    std::string longText(5000, 'z');
    text(kBuffer, longText);
    // Only the logged text is cut, to 4096 characters and three dots. The guest is still told that
    // all 5000 bytes were written, so it has no reason to send the rest again.
    EXPECT_EQ(call('B', 0x35, 1, kBuffer, 5000), 5000u);
    EXPECT_TRUE(log.contains("[guest-stdout] " + std::string(4096, 'z') + "..."));
    EXPECT_FALSE(log.contains(std::string(4097, 'z')));

    EXPECT_EQ(call('B', 0x35, 0, kBuffer, 5), 0xFFFFFFFFu);
    EXPECT_TRUE(log.contains("[card:error] write on fd 0, not an open card file: -1"));
}

// --- Directory scan and erase ---------------------------------------------------------------------------------

TEST_F(MemcardTest, TheDirectoryScanFillsEntriesOfMatchingFiles) {
    watchEvents();
    for (int i = 0; i < 5; ++i)
        card().dirCreate(("FILE" + std::to_string(i)).c_str(), 8064);
    text(kNameText, "FILE0");
    EXPECT_EQ(call('B', 0x45, kNameText), 1u);
    text(kNameText, "FILE2");
    EXPECT_EQ(call('B', 0x45, kNameText), 1u);
    text(kNameText, "FILE3");
    EXPECT_EQ(call('B', 0x45, kNameText), 1u);
    EXPECT_EQ(call('B', 0x45, kNameText), 0u) << "already erased";
    // Erasing puts the entry back into the form of a free one, checksum included, so its frame can
    // be told free by its first byte.
    EXPECT_EQ(frame(1)[0], 0xA0);
    EXPECT_EQ(frame(1)[127], 0xA0);
    EXPECT_TRUE(events.empty()) << "erase delivers no event";
    // Left: FILE1 in block 2 and FILE4 in block 5.

    text(kNameText, "bu00:*");
    EXPECT_EQ(call('B', 0x42, kNameText, kDirent), kDirent);
    EXPECT_EQ(machine.cString(kDirent), "FILE1");
    // The entry filled for the guest has the name at its start, the size at offset 24 and the
    // block number at offset 32.
    EXPECT_EQ(machine.ramWord(kDirent + 24), 8064u);
    EXPECT_EQ(machine.ramWord(kDirent + 32), 2u);
    EXPECT_EQ(call('B', 0x43, kDirent), kDirent);
    EXPECT_EQ(machine.ramWord(kDirent + 32), 5u);
    // The scan ends with 0 and still delivers its completion: two finds and this miss, with two
    // classes each, make the six events counted next.
    EXPECT_EQ(call('B', 0x43, kDirent), 0u);
    EXPECT_EQ(events.size(), 6u) << "IOEND to both classes for every scan call";
    EXPECT_EQ(call('B', 0x43, 0), 0u);

    card().dirCreate("ABCDEFGHIJKLMNOPQRSTUVWXY", 8064);
    text(kNameText, "bu00:ABC*");
    EXPECT_EQ(call('B', 0x42, kNameText, kDirent), kDirent);
    // The 25 letters come back as the first 19, which with the terminating zero take 20 bytes of
    // the entry.
    EXPECT_EQ(machine.cString(kDirent), "ABCDEFGHIJKLMNOPQRS");
}

TEST_F(MemcardTest, AScanCallCompletesBeforeItsTraceLine) {
    card().dirCreate("FILE", 8064);
    // The handler writes a log line of its own, so the captured order shows whether delivery
    // happened inside the call and ahead of the trace line.
    const std::uint32_t handler =
        machine.hostRoutine([](Core&) { tallow::info("card-test", "completion handler ran"); });
    const std::uint32_t handle = call('B', 0x08, Memcard::kSoftwareEvents, Memcard::kSpecIoEnd, 0x1000);
    core().regs.r[a3] = 0;
    hle().events[handle - 0xF1000000u].handler = handler;
    call('B', 0x0C, handle);
    text(kNameText, "bu00:*");
    LogCapture log;
    EXPECT_EQ(call('B', 0x42, kNameText, kDirent), kDirent);
    EXPECT_EQ(call('B', 0x43, kDirent), 0u);
    std::vector<std::string> calls;
    // Opening the card may log lines of its own, so only the handler's line and the two scan
    // traces are kept for the exact comparison.
    for (const std::string& line : messages(log))
        if (line.starts_with("[card-test]") || line.starts_with("[card] firstfile") ||
            line.starts_with("[card] nextfile"))
            calls.push_back(line);
    const std::vector<std::string> expected = {
        "[card-test] completion handler ran",
        "[card] firstfile 'bu00:*' dirent=0x80120000 -> 0x80120000",
        "[card-test] completion handler ran",
        "[card] nextfile dirent=0x80120000 -> 0x00000000",
    };
    EXPECT_EQ(calls, expected);
}

TEST(CardGlob, PatternsMatchTheWholeName) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"A?C*", "ABCDEF", true}, {"A?C*", "ABDEF", false}, {"*", "ANY", true},      {"*", "", true},
        {"A*", "A*B", false},     {"A*B", "AxxB", true},    {"A*B", "AxxBx", false}, {"*B*D", "aBcBxD", true},
        {"", "", true},           {"", "A", false},         {"A**", "A", true},      {"?", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx::hle::mc_glob(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

// --- The sector calls and the fixed answers -------------------------------------------------------------------

TEST_F(MemcardTest, SectorCallsAndFixedAnswers) {
    watchEvents();
    for (std::uint32_t i = 0; i < 128; ++i)
        core().mem_w8(kBuffer + i, static_cast<std::uint8_t>(i), ExecutableWriteSource::native);
    EXPECT_EQ(call('B', 0x4E, 0, 0, kBuffer), 1u); // frame 0, the header, is writable too
    EXPECT_EQ(frame(0)[5], 5);
    EXPECT_EQ(call('B', 0x4E, 0x10, 20, 0), 1u); // a probe writes nothing
    // Two calls with two event classes each. The probe with a null buffer completes like a real
    // write.
    EXPECT_EQ(events.size(), 4u);

    // Fills the target with 0xEE so that the zeros checked below must come from the call. Frame
    // 1024 is past the end, yet the call returns 1 because it only reports that the request was
    // taken; the words at 0x200 and 0x27C are the first and last of the 128 bytes.
    for (std::uint32_t i = 0; i < 128; ++i)
        core().mem_w8(kBuffer + 0x200 + i, 0xEE, ExecutableWriteSource::native);
    EXPECT_EQ(call('B', 0x4F, 0, 1024, kBuffer + 0x200), 1u);
    EXPECT_EQ(machine.ramWord(kBuffer + 0x200), 0u);
    EXPECT_EQ(machine.ramWord(kBuffer + 0x27C), 0u);
    events.clear();
    EXPECT_EQ(call('B', 0x4C), 1u);
    EXPECT_EQ(call('B', 0x5C), 1u);
    EXPECT_EQ(call('B', 0x50), 0u);
    EXPECT_EQ(call('A', 0xAB), 1u);
    EXPECT_EQ(events.size(), 4u) << "B0:0x4C and A0:0xAB complete; 0x5C and 0x50 do not";
    // Numbers the dispatcher does not serve must leave v0 as it was, so the marker set by call()
    // is still there.
    EXPECT_EQ(call('A', 0x12, 0, 0, 0, false), 0xA5A5A5A5u);
    EXPECT_EQ(call('B', 0x60, 0, 0, 0, false), 0xA5A5A5A5u);
}

} // namespace
} // namespace zentrix::test
