#include "log_capture.h"
#include "temp_dir.h"

#include "tallow/config.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Throwing {};

template <>
struct fmt::formatter<Throwing> : fmt::formatter<int> {
    template <typename Context>
    auto format(Throwing, Context&) const -> decltype(std::declval<Context&>().out()) {
        throw std::runtime_error("no formatting today");
    }
};

namespace {

using SinkCapture = zentrix::test::LogCapture;

// Length of a "[YYYY-MM-DDTHH:MM:SS.mmmZ] " stamp at the start of `text`, or 0 when there is none.
std::size_t stamp_length(const std::string& text) {
    const std::string shape = "[dddd-dd-ddTdd:dd:dd.dddZ] ";
    if (text.size() < shape.size()) return 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return 0;
    }
    return shape.size();
}

TEST(Log, LineDecorationByLevelAndLeadingNewlines) {
    struct Case {
        tallow::Level level;
        std::string channel;
        std::string message;
        std::string prefix; // what precedes the time stamp
        std::string suffix; // what follows the time stamp
    };
    const Case cases[] = {
        {tallow::Level::error, "cli", "unexpected arguments; see ./host --help", "",
         "[cli:error] unexpected arguments; see ./host --help"},
        {tallow::Level::warn, "cvar", "x", "", "[cvar:warn] x"},
        {tallow::Level::info, "boot", "\n\nready", "\n\n", "[boot] ready"},
        {tallow::Level::debug, "gpu", "a\nb\n", "", "[gpu] a\nb\n"},
        {tallow::Level::info, "boot", "\n\n", "\n\n", "[boot] "},
        {tallow::Level::warn, "", "m", "", "[:warn] m"},
        // Outside text never reaches the terminal as a command: control bytes, line feed and tab aside, are
        // shown escaped.
        {tallow::Level::warn, "cfg", "ignoring \x1b[2J\x1b]0;t\x07 and\r\x7f\tend\xc3\xa9", "",
         "[cfg:warn] ignoring \\x1b[2J\\x1b]0;t\\x07 and\\x0d\\x7f\tend\xc3\xa9"},
        {tallow::Level::info, "disc", std::string("a\0b", 3), "", "[disc] a\\x00b"},
    };
    for (const auto& c : cases) {
        SinkCapture cap;
        tallow::log(c.level, c.channel, c.message);
        ASSERT_EQ(cap.lines.size(), 1u);
        const std::string& line = cap.lines[0];
        ASSERT_EQ(line.substr(0, c.prefix.size()), c.prefix) << c.message;
        std::string rest = line.substr(c.prefix.size());
        std::size_t stamp = stamp_length(rest);
        ASSERT_NE(stamp, 0u) << line;
        EXPECT_EQ(rest.substr(stamp), c.suffix);
    }
}

// Only the stamp's year is compared with the clock's UTC year; the stamp's shape is checked above.
TEST(Log, TimeStampIsCurrentUtc) {
    SinkCapture cap;
    std::time_t before = std::time(nullptr);
    tallow::info("t", "x");
    std::tm tm{};
    gmtime_r(&before, &tm);
    char year[16];
    std::snprintf(year, sizeof year, "[%04d-", tm.tm_year + 1900);
    EXPECT_EQ(cap.lines.at(0).substr(0, 6), year);
}

TEST(Log, FormatFailureIsLoggedNotThrown) {
    SinkCapture cap;
    tallow::info("t", "value {}", Throwing{});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("format failed ("), std::string::npos);
    EXPECT_NE(cap.lines[0].find("(no formatting today): value {}"), std::string::npos);
}

TEST(Log, LineBuilderCapsAtLimit) {
    SinkCapture cap;
    tallow::Line line;
    line.append(std::string(4000, 'a'));
    line.append(std::string(200, 'b'));
    EXPECT_EQ(line.text().size(), 4099u);
    EXPECT_EQ(line.text().substr(4000, 96), std::string(96, 'b'));
    EXPECT_EQ(line.text().substr(4096), "...");
    line.add("{}", "dropped");
    EXPECT_EQ(line.text().size(), 4099u);
    line.flush(tallow::Level::info, "cap");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_TRUE(line.text().empty());
    EXPECT_FALSE(line.truncated());

    tallow::Line exact;
    exact.append(std::string(4096, 'x'));
    EXPECT_FALSE(exact.truncated());
    EXPECT_EQ(exact.text().size(), 4096u);

    tallow::Line empty;
    empty.flush(tallow::Level::info, "cap");
    EXPECT_EQ(cap.lines.size(), 1u);
}

TEST(Log, ChannelListParsing) {
    struct Case {
        const char* list;
        std::vector<std::string> on;
        std::vector<std::string> off;
    };
    const Case cases[] = {
        {" cd , all ", {"cd", "anything", "gpu"}, {}},
        {"cd,,gpu", {"cd", "gpu"}, {"spu", ""}},
        {"ALL", {"ALL"}, {"cd", "all"}},
        {"cd\t,gpu", {"cd\t", "gpu"}, {"cd"}},
        {"", {}, {"cd", "gpu"}},
    };
    for (const auto& c : cases) {
        tallow::enable_channels(c.list);
        for (const auto& name : c.on)
            EXPECT_TRUE(tallow::channel_on(name)) << c.list << " / " << name;
        for (const auto& name : c.off)
            EXPECT_FALSE(tallow::channel_on(name)) << c.list << " / " << name;
    }
}

TEST(Log, ChannelHandleFollowsRunTimeChanges) {
    static constexpr tallow::Channel kCd("cd");
    tallow::Channel cd = kCd;
    tallow::enable_channels("cd");
    EXPECT_TRUE(cd.enabled());
    tallow::enable_channel("cd", false);
    EXPECT_FALSE(cd.enabled());
    tallow::enable_channel("cd", true);
    EXPECT_TRUE(cd.enabled());

    SinkCapture cap;
    tallow::debug(cd, "shown {}", 1);
    tallow::debug("gpu", "hidden {}", 2);
    tallow::Line line;
    line.add("built");
    line.flush_debug("gpu");
    EXPECT_TRUE(line.text().empty());
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("[cd] shown 1"), std::string::npos);
    tallow::enable_channels("");
}

// Each routing scenario runs in a fresh process (this test program again, filtered to LogChild), so
// the once-per-process log state starts clean. Returns the log lines the child wrote to standard error.
std::string run_child(const std::string& scenario, const std::vector<std::string>& env, bool stderr_to_null) {
    char path[] = "/tmp/tallow-log-XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        clearenv();
        setenv("TALLOW_LOG_SCENARIO", scenario.c_str(), 1);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        int target = stderr_to_null ? open("/dev/null", O_WRONLY) : fd;
        dup2(target, 2);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl("/proc/self/exe", "log-child", "--gtest_filter=LogChild.Scenario", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    close(fd);
    unlink(path);
    std::string out = ss.str();
    // Keep only log lines; the sanitizer runtime or gtest may add their own.
    std::string lines;
    std::istringstream split(out);
    for (std::string l; std::getline(split, l);)
        if (!l.empty() && l[0] == '[') lines += l + "\n";
    return lines;
}

TEST(LogChild, Scenario) {
    const char* scenario = std::getenv("TALLOW_LOG_SCENARIO");
    if (!scenario) GTEST_SKIP() << "runs only as a child of the routing test";
    std::string s = scenario;
    const char* out = std::getenv("TALLOW_LOG_OUT");
    if (s == "plain") {
        tallow::info("r", "one");
        tallow::info("r", "two");
    } else if (s == "outputs") {
        tallow::set_log_outputs({out, true});
        tallow::info("r", "four");
    } else if (s == "debug") {
        tallow::debug("cd", "on");
        tallow::debug("spu", "off");
    } else if (s == "levels") {
        if (out != nullptr) tallow::set_log_outputs({out, true});
        tallow::info("r", "counted");
        tallow::debug("r", "detail");
        tallow::log(tallow::Level::debug, "q", "direct");
        tallow::warn("w", "careful");
        tallow::error("e", "failed");
    } else if (s == "runtime") {
        tallow::enable_channels("");
        tallow::config::reset_cache();
        tallow::debug("cd", "silenced");
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Log, Routing) {
    const zentrix::test::TempDir temp("tallow-route");
    const std::filesystem::path& dir = temp.path();
    std::string env_file = (dir / "env.log").string();
    std::string out_file = (dir / "out.log").string();

    // The environment's file takes every line; standard error gets none.
    std::string err = run_child("plain", {"ZENTRIX_LOG_FILE=" + env_file}, false);
    EXPECT_EQ(err, "");
    EXPECT_NE(read_file(env_file).find("[r] one\n"), std::string::npos);

    // A file in a missing directory: every line goes to standard error.
    err = run_child("plain", {"ZENTRIX_LOG_FILE=" + (dir / "missing" / "x.log").string()}, false);
    EXPECT_NE(err.find("[r] one\n"), std::string::npos);
    EXPECT_NE(err.find("[r] two\n"), std::string::npos);

    // Outputs with a path also copy to standard error, unless that is /dev/null.
    err = run_child("outputs", {"TALLOW_LOG_OUT=" + out_file}, false);
    EXPECT_NE(err.find("[r] four"), std::string::npos);
    run_child("outputs", {"TALLOW_LOG_OUT=" + out_file}, true);
    std::string out = read_file(out_file);
    auto first = out.find("[r] four\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("[r] four\n", first + 1), std::string::npos);

    // Debug channels come from the environment...
    err = run_child("debug", {"ZENTRIX_DEBUG= cd , gpu"}, false);
    EXPECT_NE(err.find("[cd] on"), std::string::npos);
    EXPECT_EQ(err.find("off"), std::string::npos);

    // ...until they are set at run time, after which the environment is no longer consulted.
    err = run_child("runtime", {"ZENTRIX_DEBUG=cd"}, false);
    EXPECT_EQ(err, "");
    std::filesystem::remove_all(dir);
}

// Standard error is no narrower than the log: every level reaches it, with no file open and beside a file
// from the outputs' path alike. Only debug lines wait for their channel, and a direct call at level debug
// does not.
TEST(Log, EveryLevelReachesStandardError) {
    const zentrix::test::TempDir temp("tallow-levels");
    const std::string file = (temp.path() / "all.log").string();
    const std::vector<std::string> always = {"[r] counted\n", "[q] direct\n", "[w:warn] careful\n",
                                             "[e:error] failed\n"};
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool detail; // the debug line of channel "r"
    };
    const Case cases[] = {
        {"no file", {}, false},
        {"channel on", {"ZENTRIX_DEBUG=r"}, true},
        {"other channel on", {"ZENTRIX_DEBUG=cd"}, false},
        {"outputs with a file", {"TALLOW_LOG_OUT=" + file}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = run_child("levels", c.env, false);
        for (const std::string& line : always)
            EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        EXPECT_EQ(err.find("[r] detail\n") != std::string::npos, c.detail) << err;
    }
    const std::string kept = read_file(file);
    for (const std::string& line : always)
        EXPECT_NE(kept.find(line), std::string::npos) << line << "\n" << kept;
}

} // namespace
