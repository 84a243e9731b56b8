// The one rule for files written beneath scratch/: no link below scratch/ is followed, neither a folder
// nor the file, by the shared routine or by any writer that goes through it; scratch/ itself may be a link;
// paths outside scratch/ are opened as given; a replacement takes the name only when it is whole.
#include "temp_dir.h"

#include "psx/audio/wav_writer.h"
#include "psx/debug/image_write.h"
#include "psx/input/card_snapshot.h"
#include "psx/input/pad_recording.h"
#include "psx/platform/fs_util.h"
#include "psx/platform/scratch_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zentrix::test::TempDir;

// The common tail of the refusals for links; the tests compare whole messages, so a change of
// wording in the routine has to be made here too.
constexpr std::string_view kRule = "a path under scratch/ must not go through a link";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything below a folder, as "name=content" for files and "name/" for folders, sorted.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not descend into linked folders by default, and its order is unspecified,
    // hence the sort. For the untouched outside folder the result is the single entry
    // "victim=keep".
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        out.push_back(entry.is_directory() ? name + "/" : name + "=" + slurp(entry.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A working directory of its own with scratch/ and a folder outside it that links beneath scratch/ point
// at; the folder outside holds one file the writes must never touch.
class ScratchPath : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the move, because the working directory belongs to the whole process and
        // later tests inherit it.
        home = fs::current_path();
        fs::current_path(dir.path());
        fs::create_directories("scratch/sub");
        fs::create_directories("outside");
        std::ofstream("outside/victim") << "keep";
        // The link targets are built from the temporary directory's path; a relative target would
        // be resolved from the folder holding the link, not from the working directory.
        fs::create_directory_symlink(dir.path() / "outside", "scratch/linkdir");
        fs::create_directory_symlink(dir.path() / "outside", "scratch/sub/deeper");
        fs::create_symlink(dir.path() / "outside/victim", "scratch/sub/leaf.bin");
        // The target does not exist, so a writer that followed this link could create it, and the
        // new entry would show in the listing.
        fs::create_symlink(dir.path() / "outside/absent", "scratch/sub/dangling");
        // Taken last, once the outside folder is complete, as the state that later listings are
        // compared with.
        before = listing("outside");
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time that object goes.
    void TearDown() override { fs::current_path(home); }

    TempDir dir{"scratch-path"};
    fs::path home;
    std::vector<std::string> before;
};

// Paths that pass a link below scratch/, or climb out of it with '..', with the refusal each must give.
struct LinkedPath {
    const char* path;
    std::string refusal;
};
// A refusal quotes the path as given but names the first link met, without a leading "./". For
// scratch/linkdir/new/f.bin that is scratch/linkdir, although new does not exist either. The last
// path has its own wording: its '..' parts lead to outside/f.bin without passing a link.
std::vector<LinkedPath> linkedPaths() {
    const std::string rule(kRule);
    return {
        {"scratch/linkdir/f.bin", "'scratch/linkdir/f.bin' goes through 'scratch/linkdir', which is a link; " + rule},
        {"scratch/linkdir/new/f.bin",
         "'scratch/linkdir/new/f.bin' goes through 'scratch/linkdir', which is a link; " + rule},
        {"scratch/sub/deeper/f.bin",
         "'scratch/sub/deeper/f.bin' goes through 'scratch/sub/deeper', which is a link; " + rule},
        {"./scratch/sub/deeper/f.bin",
         "'./scratch/sub/deeper/f.bin' goes through 'scratch/sub/deeper', which is a link; " + rule},
        {"scratch/sub/dangling/f.bin",
         "'scratch/sub/dangling/f.bin' goes through 'scratch/sub/dangling', which is a link; " + rule},
        {"scratch/sub/leaf.bin", "'scratch/sub/leaf.bin' is a link; " + rule},
        {"scratch/sub/../../outside/f.bin",
         "'scratch/sub/../../outside/f.bin' has a '..' part; a path under scratch/ must stay beneath it"},
    };
}

// Runs seven paths through nine operations. Of the 63 pairs just one may succeed: making the
// parent folders of scratch/sub/leaf.bin, since only the last part of that path is a link.
TEST_F(ScratchPath, TheRoutineRefusesEveryLinkBeneathScratchAndWritesNothingThroughIt) {
    struct Operation {
        const char* name;
        std::function<bool(const std::string&, std::string&)> run;
    };
    // Each entry reduces its call to success or failure and closes what it opened, so an
    // unexpected success leaks no descriptor into the following rounds.
    const Operation operations[] = {
        {"openForWriting",
         [](const std::string& p, std::string& e) {
             const int fd = psx::platform::openForWriting(p, false, e);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"openForWriting to append",
         [](const std::string& p, std::string& e) {
             const int fd = psx::platform::openForWriting(p, true, e);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"openFile to read and write",
         [](const std::string& p, std::string& e) {
             // Opened without O_CREAT, so this covers access to an existing file as well as the
             // writers that create one.
             const int fd = psx::platform::openFile(p, O_RDWR, 0, e);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"openStreamForWriting",
         [](const std::string& p, std::string& e) {
             std::FILE* f = psx::platform::openStreamForWriting(p, false, e);
             if (f != nullptr) std::fclose(f);
             return f != nullptr;
         }},
        {"replaceFile", [](const std::string& p, std::string& e) { return psx::platform::replaceFile(p, "new", e); }},
        {"Replacement", [](const std::string& p, std::string& e) {
             // The chain stops at the first failing step, so the error text checked afterwards is
             // the one that step left.
             psx::platform::Replacement r;
             return r.open(p, e) && r.write("new", e) && r.commit(e);
         }},
        {"makeParentFolders", [](const std::string& p, std::string& e) { return psx::platform::makeParentFolders(p, e); }},
        {"makeFolders", [](const std::string& p, std::string& e) { return psx::platform::makeFolders(p, e); }},
        {"reachableWithoutLinks",
         [](const std::string& p, std::string& e) { return psx::platform::reachableWithoutLinks(p, e); }},
    };
    for (const LinkedPath& linked : linkedPaths()) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " " + linked.path);
            const bool leafOnly = std::string_view(linked.path).ends_with("leaf.bin");
            // Making the folders above a linked file passes no link.
            const bool passes = leafOnly && std::string_view(op.name) == "makeParentFolders";
            // Both values are deliberately wrong beforehand: the refusal has to overwrite the text
            // and set errno to 0 itself, not merely leave them alone.
            std::string error = "stale";
            errno = EBADF;
            const bool done = op.run(linked.path, error);
            if (passes) {
                EXPECT_TRUE(done) << error;
                continue;
            }
            EXPECT_FALSE(done);
            EXPECT_EQ(errno, 0) << "a refusal by the rule is no system error";
            EXPECT_EQ(error, linked.refusal);
            // Compared after each operation, so the trace names the pair that wrote something and
            // not a later one.
            EXPECT_EQ(listing("outside"), before) << "something was written through the link";
        }
    }
}

TEST_F(ScratchPath, ScratchItselfMayBeALinkAndOtherPathsAreTheirOwn) {
    // Removing the tree deletes the links in it without following them, so the outside folder and
    // its file stay.
    fs::remove_all("scratch");
    fs::create_directories("chosen");
    fs::create_directory_symlink(dir.path() / "chosen", "scratch");
    std::string error;
    // Neither new nor deeper exists, so the call also has to make folders through the linked root.
    ASSERT_TRUE(psx::platform::replaceFile("scratch/new/deeper/a.bin", "root link", error)) << error;
    EXPECT_EQ(slurp("chosen/new/deeper/a.bin"), "root link");

    // Outside scratch/ a link is the developer's own choice: it is followed.
    fs::create_directory_symlink(dir.path() / "outside", "elsewhere");
    const int fd = psx::platform::openForWriting("elsewhere/out.bin", false, error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(slurp("outside/out.bin"), "x");
    const std::string absolute = (dir.path() / "outside/abs.bin").string();
    ASSERT_TRUE(psx::platform::replaceFile(absolute, "abs", error)) << error;
    EXPECT_EQ(slurp(absolute), "abs");
    // Being beneath means having a part below scratch/: the folder's own name does not count,
    // while a leading "./" and a doubled slash make no difference.
    EXPECT_FALSE(psx::platform::beneathScratch(absolute));
    EXPECT_FALSE(psx::platform::beneathScratch("scratch"));
    EXPECT_TRUE(psx::platform::beneathScratch("./scratch//a"));
}

TEST_F(ScratchPath, AFileOpenedBeneathScratchIsARegularFileOrNothing) {
    // No one reads from this pipe. A write-only open then fails at once with ENXIO, the first
    // expected text, only in non-blocking mode; a blocking open would hang the test waiting for a
    // reader.
    ASSERT_EQ(::mkfifo("scratch/sub/pipe", 0600), 0);
    fs::create_directory("scratch/sub/folder");
    std::ofstream("scratch/sub/plainfile") << "x";
    struct Case {
        const char* path;
        std::string error;
    };
    const Case cases[] = {
        {"scratch/sub/pipe", "cannot open 'scratch/sub/pipe': No such device or address"},
        {"scratch/sub/folder", "cannot open 'scratch/sub/folder': Is a directory"},
        {"scratch/sub/plainfile/x", "'scratch/sub/plainfile/x' goes through 'scratch/sub/plainfile', which is not a folder"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(psx::platform::openForWriting(c.path, false, error), -1) << c.path;
        EXPECT_EQ(error, c.error);
        // These are system errors, so errno stays set, unlike the refusals by the link rule, which
        // leave it at 0.
        EXPECT_NE(errno, 0);
    }
    // A plain file is opened, emptied or appended to.
    std::string error;
    // The first round creates the file with "ab" and the two appending rounds add two bytes each,
    // giving "ababab"; an append that truncated would leave just "ab".
    for (const bool append : {false, true, true}) {
        const int fd = psx::platform::openForWriting("scratch/sub/plain.txt", append, error);
        ASSERT_GE(fd, 0) << error;
        ASSERT_EQ(::write(fd, "ab", 2), 2);
        ::close(fd);
    }
    EXPECT_EQ(slurp("scratch/sub/plain.txt"), "ababab");
}

TEST_F(ScratchPath, AReplacementTakesTheNameOnlyWhenWhole) {
    std::ofstream("scratch/sub/file.bin") << "old";
    std::string error;
    {
        psx::platform::Replacement r;
        ASSERT_TRUE(r.open("scratch/sub/file.bin", error)) << error;
        ASSERT_TRUE(r.write("new bytes", error));
        // Until the commit the new bytes are not visible under the name, so a reader still gets
        // the old contents whole.
        EXPECT_EQ(slurp("scratch/sub/file.bin"), "old");
    } // given up: the temporary goes
    EXPECT_EQ(slurp("scratch/sub/file.bin"), "old");
    {
        psx::platform::Replacement r;
        ASSERT_TRUE(r.open("scratch/sub/file.bin", error)) << error;
        ASSERT_TRUE(r.write("kept ", error));
        // The file already has its final name when this returns, and the descriptor passes to the
        // caller: the replacement object then holds -1, and the caller closes the file. What is
        // written afterwards lands in the named file, so "kept " becomes "kept open".
        const int fd = r.commitKeepingOpen(error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_EQ(r.fd(), -1);
        ASSERT_EQ(::write(fd, "open", 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(slurp("scratch/sub/file.bin"), "kept open");
    // A name the rename cannot take (a folder) keeps what it was, and no temporary is left.
    fs::create_directory("scratch/sub/taken");
    // A file cannot be renamed over a folder, so this fails at the last step, when the temporary
    // already exists and has to be removed.
    EXPECT_FALSE(psx::platform::replaceFile("scratch/sub/taken", "x", error));
    EXPECT_EQ(error, "could not replace scratch/sub/taken");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("scratch/sub"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Three names come from the fixture and two from this test. A temporary left by the abandoned,
    // the committed or the failed replacement would appear as a sixth.
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "deeper", "file.bin", "leaf.bin", "taken"}));
}

// Every writer of files under scratch/ goes through the routine: each refuses a path through a linked
// folder or onto a linked file, and nothing lands outside.
TEST_F(ScratchPath, EveryWriterRefusesALinkedComponent) {
    // Sized for a picture of 2 by 2 pixels: 12 bytes at three per pixel, and 16 at four per pixel
    // below, which is one frame and so needs one delay.
    const std::vector<std::uint8_t> rgb(2 * 2 * 3, 0x7F);
    const std::vector<std::uint8_t> rgba(2 * 2 * 4, 0x7F);
    const std::uint16_t delays[] = {40};
    struct Writer {
        const char* what;
        const char* file; // the file name the writer is given beneath the linked place
        std::function<bool(const std::string&)> write;
    };
    // Each writer is reduced to true when it wrote and false when it refused. Their error texts
    // are dropped, since this test is about whether they go through the rule and not about its
    // wording.
    const Writer writers[] = {
        {"snapshots, RAM dumps, probes' dumps and reports (whole files)", "ram.bin",
         [](const std::string& p) {
             std::string e;
             return Fs::writeFile(p, "ram", 3, e);
         }},
        {"the executable extracted from the disc", "KESTRAVA.EXE",
         [](const std::string& p) {
             std::string e;
             return Fs::replaceFile(p, "exe", 3, e);
         }},
        {"folders made for captures", "shots/x.png", [](const std::string& p) { return Fs::ensureParentDirs(p); }},
        {"shots and pad-frame shots (PPM)", "padshot_30.ppm",
         [&](const std::string& p) { return psx::debug::writeImageRgb24(p.c_str(), rgb, 2, 2); }},
        {"shots and captures (PNG)", "dbg.png",
         [&](const std::string& p) { return psx::debug::writeImageRgb24(p.c_str(), rgb, 2, 2); }},
        {"present clips", "motion.png",
         [&](const std::string& p) { return psx::debug::writeAnimationRgba(p.c_str(), rgba, 2, 2, delays); }},
        {"sound captures", "a.wav",
         [](const std::string& p) { return psx::audio::WavWriter(p, 44100).isOpen(); }},
        {"pad recordings", "pad_session.pad",
         [](const std::string& p) {
             // The writer is returned as a pointer, and null is its refusal; a recording that did
             // open is closed again when the temporary result goes.
             std::string e;
             return psx::input::PadRecordingWriter::open(p.c_str(), psx::input::CardIdentity{}, e) != nullptr;
         }},
        {"state files and reports (replaced whole)", "a.state",
         [](const std::string& p) {
             std::string e;
             return psx::platform::replaceFile(p, "state", e);
         }},
        {"text probes (scene listings)", "padscene_30.txt",
         [](const std::string& p) {
             std::string e;
             // Either step can refuse. Below a linked folder it is this one; for
             // scratch/sub/leaf.bin the folders pass and the open that follows has to refuse.
             if (!psx::platform::makeParentFolders(p, e)) return false;
             std::FILE* f = psx::platform::openStreamForWriting(p, false, e);
             if (f != nullptr) std::fclose(f);
             return f != nullptr;
         }},
        {"nested folders", "seq", [](const std::string& p) {
             std::string e;
             return psx::platform::makeFolders(p, e);
         }},
    };
    for (const Writer& w : writers) {
        // One link sits directly under scratch/ and the other a level deeper, so checking only the
        // first part of the path would not be enough.
        for (const std::string& place : {std::string("scratch/linkdir/"), std::string("scratch/sub/deeper/")}) {
            SCOPED_TRACE(std::string(w.what) + " at " + place + w.file);
            EXPECT_FALSE(w.write(place + w.file));
            EXPECT_EQ(listing("outside"), before);
        }
        // The same writer onto a linked file (the two folder writers have no file to refuse).
        if (std::string_view(w.what) != "folders made for captures" && std::string_view(w.what) != "nested folders") {
            SCOPED_TRACE(std::string(w.what) + " onto scratch/sub/leaf.bin");
            EXPECT_FALSE(w.write("scratch/sub/leaf.bin"));
            EXPECT_EQ(slurp("outside/victim"), "keep");
            // A rename onto the name would replace the link and leave the victim unchanged, so the
            // contents alone would not reveal it; the link has to be there still.
            EXPECT_TRUE(fs::is_symlink("scratch/sub/leaf.bin"));
        }
        // And where no link is passed, it writes.
        SCOPED_TRACE(std::string(w.what) + " at scratch/plain/");
        // The counterpart to the refusals: a writer that failed for some other reason, such as bad
        // arguments, would pass the checks above but not this one.
        EXPECT_TRUE(w.write(std::string("scratch/plain/") + w.file));
    }
    // The plain writes have to leave the outside folder unchanged as well.
    EXPECT_EQ(listing("outside"), before);
}

} // namespace
