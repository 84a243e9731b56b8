/*
 * Tests the platform layer against the real file system: where per-user directories resolve, how
 * one is created with private permissions, and how a file is replaced in one step. It also defines
 * its own `fsync`, so flushes made by the code under test pass through a hook that can count them
 * or make them fail. The hook and the tests share the atomics in `zentrix::test`, and
 * `WatchedFlushes` turns the hook on for one scope. Tests that write files work inside their own
 * `TempDir`, so counting directory entries shows whether a temporary was left behind.
 */
#include "temp_dir.h"

#include "tallow/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace zentrix::test {
// While watching, every flush is recorded by what it flushed, and fails as a failing device makes it when
// `platformFlushFails` is set; otherwise flushes pass straight through.
std::atomic<bool> platformFlushWatched{false};
std::atomic<bool> platformFlushFails{false};
std::atomic<int> platformFilesFlushed{0};
std::atomic<int> platformDirectoriesFlushed{0};
} // namespace zentrix::test

// A definition in the program takes precedence over the C library's, so linked code calling
// `fsync` by name lands here.
extern "C" int fsync(int fd) {
    using namespace zentrix::test;
    if (platformFlushWatched.load()) {
        struct stat st {};
        // The conditional yields one of the two counters itself, so the increment lands on
        // whichever matches the descriptor's type. The count is taken before the failure check, so
        // a flush that is made to fail is still counted.
        if (::fstat(fd, &st) == 0) ++(S_ISDIR(st.st_mode) ? platformDirectoriesFlushed : platformFilesFlushed);
        if (platformFlushFails.load()) {
            errno = EIO;
            return -1;
        }
    }
    // The system call is made directly, because calling `fsync` here would recurse into this
    // function.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace fs = std::filesystem;
using namespace tallow::platform;
using zentrix::test::TempDir;

namespace {

// Watches the flushes of one scope; `fail` makes each of them fail.
class WatchedFlushes {
public:
    // Watching is switched on last, so a flush that sees it on finds the counters already zeroed
    // and the failure mode chosen.
    explicit WatchedFlushes(bool fail = false) {
        zentrix::test::platformFilesFlushed = 0;
        zentrix::test::platformDirectoriesFlushed = 0;
        zentrix::test::platformFlushFails = fail;
        zentrix::test::platformFlushWatched = true;
    }
    // Watching ends before the failure flag is cleared. The counters keep their values until the
    // next watcher resets them.
    ~WatchedFlushes() {
        zentrix::test::platformFlushWatched = false;
        zentrix::test::platformFlushFails = false;
    }
    // The state is global, so destroying a copy would end the watch while the first object was
    // still in scope.
    WatchedFlushes(const WatchedFlushes&) = delete;
    WatchedFlushes& operator=(const WatchedFlushes&) = delete;

    int files() const { return zentrix::test::platformFilesFlushed.load(); }
    int directories() const { return zentrix::test::platformDirectoriesFlushed.load(); }
};

TEST(PerUserDirectories, Resolution) {
    struct Case {
        Environment env;
        const char* app;
        const char* expected; // null: none
    };
    // A relative XDG value is ignored rather than joined: `rel/dir` with home `/home/u` gives
    // `/home/u/.config/app`, and with no home there is no result. The app name must be a single
    // plain component, so a slash, a blank, a non-ASCII byte, `..` and the empty name are all
    // refused.
    const Case cases[] = {
        {{.home = "/home/u"}, "app", "/home/u/.config/app"},
        {{.home = "/home/u", .xdg_config_home = "/x"}, "app", "/x/app"},
        {{.home = "/home/u", .xdg_config_home = "rel/dir"}, "app", "/home/u/.config/app"},
        {{.xdg_config_home = "rel"}, "app", nullptr},
        {{}, "app", nullptr},
        {{.home = "/home/u"}, "a/b", nullptr},
        {{.home = "/home/u"}, "a b", nullptr},
        {{.home = "/home/u"}, "caf\xc3\xa9", nullptr},
        {{.home = "/home/u"}, "..", nullptr},
        {{.home = "/home/u"}, "", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolve_user_data_directory(c.app, c.env);
        if (c.expected) {
            ASSERT_TRUE(r) << c.app;
            EXPECT_EQ(*r, fs::path(c.expected));
        } else {
            EXPECT_FALSE(r) << c.app;
        }
    }
    EXPECT_EQ(*resolve_data_directory("a", {.home = "/h"}), fs::path("/h/.local/share/a"));
    EXPECT_EQ(*resolve_cache_directory("a", {.home = "/h"}), fs::path("/h/.cache/a"));
    EXPECT_EQ(*resolve_state_directory("a", {.home = "/h", .xdg_state_home = "/s"}), fs::path("/s/a"));
    // The runtime directory needs no home: with an empty environment and user id 1000 it is
    // `/run/user/1000/a`.
    EXPECT_EQ(*resolve_runtime_directory("a", {}), fs::path("/run/user/" + std::to_string(getuid()) + "/a"));
}

TEST(PerUserDirectories, Override) {
    ASSERT_TRUE(set_user_data_directory("/opt/data"));
    EXPECT_EQ(*user_data_directory("anything"), fs::path("/opt/data"));
    // A refused path must leave the earlier override in force, which the next line confirms.
    EXPECT_FALSE(set_user_data_directory("relative"));
    EXPECT_EQ(*user_data_directory("x"), fs::path("/opt/data"));
    EXPECT_STREQ(tallow_platform_user_data_directory("x"), "/opt/data");
    // Other app names are ignored while the override is set, but a null one still gives null.
    EXPECT_EQ(tallow_platform_user_data_directory(nullptr), nullptr);
    ASSERT_TRUE(set_user_data_directory({}));
}

TEST(PerUserDirectories, EnsureIsPrivate) {
    TempDir tmp;
    std::string error;
    fs::path nested = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(ensure_user_data_directory(nested, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing directory is made private too, whatever mode it had.
    for (const mode_t mode : {0755u, 0777u, 0500u}) {
        // `std::to_string` writes the mode in decimal, so 0755 becomes `open-493`; the names only
        // need to differ.
        fs::path open = tmp.path() / ("open-" + std::to_string(mode));
        fs::create_directory(open);
        // The mode given at creation is cut by the umask, so it is set explicitly here. With 0500
        // the owner's write bit has to be added, not just the others' bits removed.
        chmod(open.c_str(), mode);
        ASSERT_TRUE(ensure_user_data_directory(open, error)) << error;
        ASSERT_EQ(stat(open.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << mode;
    }

    std::ofstream(tmp.path() / "file") << "x";
    EXPECT_FALSE(ensure_user_data_directory(tmp.path() / "file", error));
    EXPECT_EQ(error, "path exists but is not a directory");
    EXPECT_FALSE(ensure_user_data_directory("relative/dir", error));
    EXPECT_EQ(error, "directory must be an absolute path");
}

// A file that cannot be opened reads as an empty string, so callers compare with non-empty text to
// prove that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
    TempDir tmp;
    std::string error;
    fs::path target = tmp.path() / "settings.ini";
    ASSERT_TRUE(write_file_atomically(target, "one", error)) << error;
    ASSERT_TRUE(write_file_atomically(target, "two", error)) << error;
    EXPECT_EQ(slurp(target), "two");
    ASSERT_TRUE(write_file_atomically(tmp.path() / "empty", "", error));
    EXPECT_TRUE(fs::exists(tmp.path() / "empty"));
    EXPECT_EQ(fs::file_size(tmp.path() / "empty"), 0u);
    // `settings.ini` and `empty` are the two expected entries; a leftover temporary would be a
    // third.
    int entries = 0;
    for (auto& e : fs::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

TEST(AtomicWrite, PlantedLinkAtOldTemporaryNameIsNotFollowed) {
    TempDir tmp;
    std::string error;
    fs::path victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    // If the writer opened this predictable name and followed the link, `victim` would end up
    // holding "new".
    fs::create_symlink(victim, tmp.path() / "settings.ini.tmp");
    ASSERT_TRUE(write_file_atomically(tmp.path() / "settings.ini", "new", error)) << error;
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(slurp(tmp.path() / "settings.ini"), "new");
}

TEST(AtomicWrite, FailureTexts) {
    TempDir tmp;
    std::string error;
    fs::path missing = tmp.path() / "missing" / "file";
    EXPECT_FALSE(write_file_atomically(missing, "x", error));
    // `rfind` with position 0 matches only at the start, so this is a prefix test that leaves the
    // text after `.tmp` open.
    EXPECT_EQ(error.rfind("could not create " + missing.string() + ".tmp", 0), 0u) << error;

    // Renaming a file over a non-empty directory fails after the temporary was written.
    fs::path dir = tmp.path() / "dir";
    fs::create_directories(dir / "inner");
    EXPECT_FALSE(write_file_atomically(dir, "x", error));
    EXPECT_EQ(error, "could not replace " + dir.string());
    int leftovers = 0;
    for (auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().find(".tmp") != std::string::npos) ++leftovers;
    EXPECT_EQ(leftovers, 0);
}

TEST(AtomicWrite, FlushesTheFileButNotItsDirectory) {
    TempDir tmp;
    std::string error;
    const fs::path target = tmp.path() / "settings.ini";
    {
        // The inner scope ends the watch before the file is read back.
        WatchedFlushes flushes;
        ASSERT_TRUE(write_file_atomically(target, "new", error)) << error;
        EXPECT_EQ(flushes.files(), 1);
        EXPECT_EQ(flushes.directories(), 0);
    }
    EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicWrite, FailedFlushLeavesTheOldFile) {
    TempDir tmp;
    std::string error;
    const fs::path target = tmp.path() / "settings.ini";
    std::ofstream(target) << "old";
    {
        WatchedFlushes flushes(/*fail=*/true);
        EXPECT_FALSE(write_file_atomically(target, "new", error));
    }
    EXPECT_EQ(error.rfind("could not flush " + target.string() + ".tmp", 0), 0u) << error;
    EXPECT_EQ(slurp(target), "old");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path()))
        ++entries;
    // Only the target remains, so the temporary was removed after its flush failed.
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, KeptOpenTheFileGrowsWhereItWasReplaced) {
    TempDir tmp;
    std::string error;
    const fs::path target = tmp.path() / "session.log";
    std::ofstream(target) << "old contents";
    // Starting from a value other than `none` proves that a successful call writes the step
    // itself.
    ReplaceStep failed = ReplaceStep::rename;
    const int fd = replace_file_keeping_open(target, "head", error, &failed);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(failed, ReplaceStep::none);
    // The target already holds the first bytes, before the writer adds anything.
    EXPECT_EQ(slurp(target), "head");
    // The descriptor refers to the file now at the target and stands just after "head", so these
    // five bytes extend it. The caller owns the descriptor and closes it below.
    ASSERT_TRUE(write_all(fd, "+tail", 5));
    EXPECT_EQ(slurp(target), "head+tail");
    EXPECT_EQ(::close(fd), 0);

    struct Case {
        const char* name;
        fs::path path;
        ReplaceStep step;
    };
    // The inner directory keeps `dir` non-empty, so the rename over it must fail.
    fs::create_directories(tmp.path() / "dir" / "inner");
    const Case cases[] = {
        {"no directory", tmp.path() / "missing" / "file", ReplaceStep::create},
        {"a directory in the way", tmp.path() / "dir", ReplaceStep::rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace_file_keeping_open(c.path, "x", error, &failed), -1);
        EXPECT_EQ(failed, c.step);
        EXPECT_FALSE(error.empty());
    }
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path()))
        ++entries;
    // Just `session.log` and `dir` are left, so neither failed call leaves a temporary.
    EXPECT_EQ(entries, 2);
}

TEST(ExecutablePath, NamesThisProgram) {
    auto p = executable_path();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_absolute());
    EXPECT_TRUE(fs::exists(*p));
}

} // namespace
