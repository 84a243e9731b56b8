#pragma once
// The built program as a player runs it on a virtual X server: a child whose standard error is read as it
// comes (and whose standard input the test may type into), its debug console, and a fixture that writes
// the synthetic title's disc and gives each case a home and a working folder. Cases reach their points of
// a run by reading what the program says, never by waiting for time to pass.
#include "cd/chd_writer.h"
#include "loopback_port.h"
#include "output_text.h"
#include "synthetic_title.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace run_window {

namespace fs = std::filesystem;

// Only a program that hangs meets this: it fails the case instead of stalling the suite.
constexpr auto kPatience = std::chrono::seconds(90);

inline const std::string kQuitLine = "[session] Kestrava was asked to quit after ";

using zentrix::test::countOf;
using zentrix::test::lastLine;

// A port on which nothing listens now, for a debug server of the program's own.
inline int freePort() {
    const zentrix::test::BusyPort probe;
    return probe.port();
}

// One command line to the program's debug server; the reply's body, or "" when none came.
inline std::string command(int port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Length: " + std::to_string(line.size()) +
                                    "\r\nConnection: close\r\n\r\n" + line;
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// The program, started with its standard error read as it comes.
class Program {
public:
    // With `typed`, the program's standard input is a pipe the test types into (`type`).
    Program(const std::vector<std::string>& env, const fs::path& directory, bool typed = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        int input[2] = {-1, -1};
        if (typed && ::pipe2(input, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(typed ? input[0] : null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            if (::chdir(directory.c_str()) != 0) ::_exit(120);
            std::vector<char*> envp;
            for (const std::string& word : env)
                envp.push_back(const_cast<char*>(word.c_str()));
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(ZENTRIX_PROGRAM), nullptr};
            ::execve(ZENTRIX_PROGRAM, argv, envp.data());
            ::_exit(121);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        if (typed) {
            ::close(input[0]);
            input_ = input[1];
        }
    }
    ~Program() {
        if (!ended_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
        if (input_ >= 0) ::close(input_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& text() const { return text_; }

    // A line typed at the program's standard input.
    bool type(const std::string& line) const {
        return input_ >= 0 && ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // Whether the program has read everything typed so far.
    bool typedTaken() const {
        int waiting = -1;
        return input_ >= 0 && ::ioctl(input_, FIONREAD, &waiting) == 0 && waiting == 0;
    }

    // Reads what the program says until `reached` holds; false when the program ended first.
    bool until(const std::function<bool()>& reached) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!reached()) {
            if (ended_ || std::chrono::steady_clock::now() > deadline) return false;
            pump(20);
        }
        return true;
    }
    bool untilLine(const std::string& part) {
        return until([&] { return text_.find(part) != std::string::npos; });
    }

    // Waits for the program to end: its exit status, or -1 when a signal ended it or it did not end.
    int finish() {
        until([&] { return ended_; });
        return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    void pump(int milliseconds) {
        pollfd entry{fd_, POLLIN, 0};
        if (!drained_ && ::poll(&entry, 1, milliseconds) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got > 0)
                text_.append(buffer, static_cast<std::size_t>(got));
            else
                drained_ = true;
        } else if (drained_) {
            ::poll(nullptr, 0, milliseconds);
        }
        // The program has ended once its output is drained and it can be reaped.
        if (drained_ && !ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool drained_ = false;
    bool ended_ = false;
    std::string text_;
};

inline std::string fieldLine(int field) {
    return "[vramscan] f" + std::to_string(field) + " disp@";
}

inline bool atField(Program& run, int field) {
    return run.untilLine(fieldLine(field));
}

inline bool booted(Program& run) {
    return run.untilLine("[session] Kestrava (DISC_001.01) booted");
}

class WindowRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        discDir_ = new zentrix::test::TempDir("zentrix-run-end-disc");
        zentrix::test::writeChd(*discDir_ / "synthetic.chd", zentrix::test::synthetic::syntheticDisc());
        // The program reaches the session bus through SDL's X11 driver, and the bus library keeps one block
        // for the life of a process: the program is judged on its own leaks.
        std::ofstream(*discDir_ / "suppressions.txt") << "leak:libdbus-1.so\n";
    }
    static void TearDownTestSuite() {
        delete discDir_;
        discDir_ = nullptr;
    }

    void SetUp() override {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "work");
    }

    // The program's environment: a window on this test's display, the synthetic title's disc (none with
    // `withDisc` false), its fields and boot on the log, no sound device, this process's display, paths
    // and sanitizer options; `extra` words added, in place of the words above that set the same variables.
    std::vector<std::string> environment(const std::vector<std::string>& extra, bool withDisc = true) const {
        std::vector<std::string> env{"HOME=" + (dir_ / "home").string(), "ZENTRIX_SHOW_WINDOW=1",
                                     "ZENTRIX_DEBUG=session,vramscan", "SDL_AUDIO_DRIVER=dummy",
                                     "ZENTRIX_ASSET_DIR=" ZENTRIX_UI_BUILT_ASSETS,
                                     "LSAN_OPTIONS=print_suppressions=0:suppressions=" + (*discDir_ / "suppressions.txt").string()};
        if (withDisc) env.push_back("ZENTRIX_KR_DISC=" + (*discDir_ / "synthetic.chd").string());
        for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_LIBRARY_PATH",
                                 "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "TMPDIR"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        const auto nameOf = [](const std::string& word) { return word.substr(0, word.find('=') + 1); };
        std::erase_if(env, [&](const std::string& word) {
            return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == nameOf(word); });
        });
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    fs::path work() const { return dir_ / "work"; }

    // Waits until the game is frozen, as its debug server reports it.
    static bool untilPaused(Program& run, int port) {
        return run.until([&] { return command(port, "frame").find("paused=1") != std::string::npos; });
    }

    // A run with the REPL, given fields enough to run on, paused by the console after some of them.
    static bool runThenPauseByTheConsole(Program& run, int port) {
        return run.type("run 100000\n") && atField(run, 10) &&
               command(port, "pause").find("paused at frame") != std::string::npos && untilPaused(run, port);
    }


    inline static zentrix::test::TempDir* discDir_ = nullptr;
    zentrix::test::TempDir dir_{"zentrix-run-end"};
};

} // namespace run_window
