/*
 * These tests drive the Fs helpers against the real file system: whole files written and read
 * back, existence checks, folders made on the way to a file, and the search for a file by
 * extension. Each test builds its own temporary directory, so none depends on what another left
 * behind. Helpers report failure through their return value and, for reads and writes, an error
 * string whose exact wording is compared; the search reports ambiguity through the log, so a
 * capture has to stand before the call. The partial-write test forks, because its file-size limit
 * would otherwise bind the test process too.
 */
#include "file_size_limit.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "working_directory.h"

#include "psx/platform/fs_util.h"

#include "tallow/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zentrix::test::TempDir;
using zentrix::test::WorkingDirectory;

// The stream is a temporary, closed at the end of the statement, so the one-byte file is complete
// on return. A missing parent folder is not created and not reported.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

TEST(FsUtil, WriteThenReadRoundTrips) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    // The empty file checks a size of zero, the deep path needs three folders made first, and the
    // last case holds NUL, LF, CR and 0x1A bytes that a text-mode or string-based copy could
    // change or cut short.
    const Case cases[] = {
        {"empty.bin", {}},
        {"a/b/c/deep.bin", {1, 2, 3}},
        {"binary.bin", {0, 0xFF, 0, 0x0A, 0x0D, 0x1A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "stale";
        ASSERT_TRUE(Fs::writeFile(dir / c.name, c.bytes.data(), c.bytes.size(), error)) << error;
        std::optional<std::vector<std::uint8_t>> back = Fs::readFile(dir / c.name, error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, c.bytes);
    }
}

// A path of the developer's own and one beneath scratch/ (where no link is followed) are written alike.
std::vector<std::string> writtenPaths(const TempDir& dir, const std::string& name) {
    // The second path is relative, so a caller has to make the temporary directory its working
    // directory before using it.
    return {(dir / name).string(), "scratch/sub/" + name};
}

// The file is truncated and rewritten in place: another name of the same file reads the new bytes too.
TEST(FsUtil, RewriteTruncatesTheOldContents) {
    TempDir dir;
    WorkingDirectory here(dir.path());
    for (const std::string& path : writtenPaths(dir, "f.bin")) {
        SCOPED_TRACE(path);
        std::string error;
        const char longer[] = "0123456789";
        ASSERT_TRUE(Fs::writeFile(path, longer, 10, error)) << error;
        const std::string other = path + ".other";
        // The second name shares the file itself. If the rewrite made a new file and renamed it
        // into place, this name would still read "0123456789"; if it did not truncate, both would
        // read "ab23456789".
        fs::create_hard_link(path, other);
        ASSERT_TRUE(Fs::writeFile(path, "ab", 2, error)) << error;
        for (const std::string& name : {path, other}) {
            auto back = Fs::readFile(name, error);
            ASSERT_TRUE(back.has_value()) << error;
            EXPECT_EQ(std::string(back->begin(), back->end()), "ab") << name;
        }
    }
}

TEST(FsUtil, FailuresReplaceTheErrorText) {
    TempDir dir;
    touch(dir / "plain");
    // The same string goes through all three failures, so an exact match each time shows that the
    // text is replaced and not appended to.
    std::string error = "previous text";

    // A regular file stands where a folder is needed, so the failure comes from making the parent,
    // before any open.
    const std::string under_file = dir / "plain/child.bin";
    EXPECT_FALSE(Fs::writeFile(under_file, "x", 1, error));
    EXPECT_EQ(error, "cannot create the directory for '" + under_file + "'");

    // Here the parent exists and the target itself is a folder, so the failure moves on to the
    // open.
    fs::create_directory(dir / "adir");
    EXPECT_FALSE(Fs::writeFile(dir / "adir", "x", 1, error));
    EXPECT_EQ(error, "cannot open '" + (dir / "adir").string() + "' for writing");

    const std::string missing = dir / "missing.bin";
    EXPECT_FALSE(Fs::readFile(missing, error).has_value());
    EXPECT_EQ(error, "cannot open '" + missing + "' for reading");
}

// A write that the system refuses part way through leaves no truncated file behind, nor the file that was
// there before (it was truncated when the write began). The file-size limit is per process, so each write
// runs in a child.
TEST(FsUtil, FailedWriteRemovesThePartialFile) {
    TempDir dir;
    fs::create_directories(dir / "scratch/sub");
    for (const std::string& path : writtenPaths(dir, "big.bin")) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(path + (existed ? " over an old file" : " as a new file"));
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Only the child changes directory, so the parent's working directory needs no
                // restoring. Exit status 2 keeps a failed setup apart from a wrong result, which
                // is 1.
                if (chdir(dir.str().c_str()) != 0) _exit(2);
                // The old file has to be made before the limit is set, as it stands for contents
                // written earlier without trouble.
                if (existed) touch(path);
                const zentrix::test::FileSizeLimit limit(16);
                std::vector<char> bytes(1 << 16, 'z');
                std::string error;
                bool ok = Fs::writeFile(path, bytes.data(), bytes.size(), error);
                bool text_ok = error == "writing 65536 bytes to '" + path + "' failed";
                // Leaving by _exit runs no destructors, so the child's copy of the temporary
                // directory object cleans up nothing that the parent still uses.
                _exit(!ok && text_ok && !Fs::exists(path) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // Passing a file-size limit raises SIGXFSZ, which by default kills the process; such a
            // death is caught here, before the exit status is read.
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

TEST(FsUtil, ExistsFollowsLinks) {
    TempDir dir;
    touch(dir / "file");
    fs::create_directory(dir / "sub");
    // The target is never made, so the link is there but what it leads to is not, and the expected
    // answer is false.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "link");
    const std::pair<std::string, bool> cases[] = {
        {dir / "file", true},      {dir / "sub", true},   {dir / "link", true},
        {dir / "dangling", false}, {dir / "none", false}, {dir / "file/below", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Fs::exists(path), expected) << path;
}

TEST(FsUtil, EnsureParentDirs) {
    TempDir dir;
    // A bare name has no parent part, so there is nothing to make and the call succeeds.
    EXPECT_TRUE(Fs::ensureParentDirs("bare-name.txt"));
    EXPECT_TRUE(Fs::ensureParentDirs(dir / "x/y/z/file"));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    EXPECT_TRUE(Fs::ensureParentDirs(dir / "x/y/z/file")); // already there
    touch(dir / "plain");
    EXPECT_FALSE(Fs::ensureParentDirs(dir / "plain/a/file"));
}

TEST(FsUtil, FindFirstWithExtensionMatchesRegularFilesOnly) {
    TempDir dir;
    // The folder and the dangling link below both carry a matching name. Counting either would
    // return the wrong entry or log a second candidate, which the empty warning list rules out.
    fs::create_directory(dir / "decoy.chd");
    touch(dir / "notes.txt");
    touch(dir / "GAME.CHD");
    fs::create_symlink(dir / "gone.chd", dir / "dangling.chd");
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_EQ(Fs::findFirstWithExtension(dir.str(), ".chd"), dir / "GAME.CHD");
    EXPECT_EQ(Fs::findFirstWithExtension(dir.str(), ".CHD"), dir / "GAME.CHD");
    EXPECT_EQ(Fs::findFirstWithExtension(dir.str(), ".iso"), "");
    EXPECT_TRUE(warnings.lines.empty());
}

TEST(FsUtil, FindFirstWithExtensionFollowsLinksToFiles) {
    TempDir dir;
    TempDir elsewhere;
    touch(elsewhere / "real.bin");
    // The link's own name decides the match, although its target ends in .bin, and the link's path
    // is what comes back.
    fs::create_symlink(elsewhere / "real.bin", dir / "via-link.chd");
    EXPECT_EQ(Fs::findFirstWithExtension(dir.str(), ".chd"), dir / "via-link.chd");
}

TEST(FsUtil, FindFirstWithExtensionWarnsOnceAboutASecondMatch) {
    TempDir dir;
    touch(dir / "one.chd");
    touch(dir / "two.Chd");
    touch(dir / "three.chd");
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    std::string found = Fs::findFirstWithExtension(dir.str(), ".chd");
    ASSERT_FALSE(found.empty());
    // Three files match, yet one warning is expected, not one for each extra match.
    ASSERT_EQ(warnings.lines.size(), 1u);
    const std::string tail = "multiple .chd candidates in " + dir.str() + "; using " + found;
    EXPECT_NE(warnings.lines[0].find("[fs:warn] " + tail), std::string::npos) << warnings.lines[0];
}

// The names of the entries as the system lists them, read with readdir directly.
std::vector<std::string> listed(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) return names;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// The answer is the match the directory lists first, not the first by name: files are made in the order of
// their names until the listing puts another one first, so the two orders differ in the case checked.
TEST(FsUtil, FindFirstWithExtensionTakesTheDirectorysOrder) {
    TempDir dir;
    touch(dir / "notes.txt");
    std::vector<std::string> made;
    std::string listedFirst;
    for (int i = 0; i < 64; ++i) {
        char name[16];
        // Zero-padded numbers make name order equal creation order: disc00.chd, disc01.CHD,
        // disc02.chd.
        std::snprintf(name, sizeof name, "disc%02d.%s", i, i % 2 ? "CHD" : "chd");
        touch(dir / name);
        made.emplace_back(name);
        for (const std::string& entry : listed(dir.str()))
            if (entry != "notes.txt") {
                listedFirst = entry;
                break;
            }
        // With one file the two orders cannot differ. Stopping at two or more also guarantees the
        // second match that the warning needs.
        if (made.size() > 1 && listedFirst != made.front()) break;
    }
    ASSERT_NE(listedFirst, made.front()) << "the directory lists its files in the order of their names";
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    const std::string found = Fs::findFirstWithExtension(dir.str(), ".chd");
    EXPECT_EQ(found, dir / listedFirst);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("[fs:warn] multiple .chd candidates in " + dir.str() + "; using " + found),
              std::string::npos)
        << warnings.lines[0];
}

TEST(FsUtil, FindFirstWithExtensionInAMissingDirectoryIsQuiet) {
    TempDir dir;
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_EQ(Fs::findFirstWithExtension(dir / "absent", ".chd"), "");
    EXPECT_TRUE(warnings.lines.empty());
}

} // namespace
