#include "psx/platform/forked_child_guard.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using psx::platform::ForkedChildGuard;

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// What a child made by a bare fork() keeps: bit 0 the close-on-exec socket, bit 1 the plain one,
// bit 2 a death signal set.
int forkAndLook(bool guarded) {
    const int marked = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int plain = socket(AF_INET, SOCK_STREAM, 0);
    if (marked < 0 || plain < 0) return -1;
    std::optional<ForkedChildGuard> guard;
    if (guarded) guard.emplace();
    const pid_t pid = fork();
    if (pid == 0) {
        int signal = 0;
        prctl(PR_GET_PDEATHSIG, &signal);
        _exit((isOpen(marked) ? 1 : 0) | (isOpen(plain) ? 2 : 0) | (signal == SIGKILL ? 4 : 0));
    }
    guard.reset();
    int status = 0;
    waitpid(pid, &status, 0);
    close(marked);
    close(plain);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkedChildGuard, ChildKeepsOnlyWhatExecWouldKeep) {
    struct Case {
        bool guarded;
        int kept;
    };
    // Unguarded, a fork keeps everything and lives on by itself; guarded, it drops the marked socket
    // (the debug server's listener is one) and dies with its parent.
    for (const Case& c : {Case{false, 1 | 2}, Case{true, 2 | 4}}) {
        EXPECT_EQ(forkAndLook(c.guarded), c.kept) << "guarded " << c.guarded;
        EXPECT_FALSE(ForkedChildGuard::active());
    }
}

TEST(ForkedChildGuard, ChildEndsWithTheProgram) {
    // A program (the middle process) forks a box under the guard and ends without waiting for it;
    // this process adopts the orphan and sees how it ended.
    const ChildOutcome outcome = runInChild([] {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int pipeFds[2];
        int readyFds[2];
        if (pipe(pipeFds) != 0 || pipe(readyFds) != 0) _exit(10);
        const pid_t program = fork();
        if (program == 0) {
            ForkedChildGuard guard;
            const pid_t box = fork();
            if (box == 0) {
                // The guard has done its part by now: say so, then wait. Only a failing guard lets
                // the alarm end the box.
                const pid_t self = getpid();
                if (write(pipeFds[1], &self, sizeof self) != sizeof self) _exit(11);
                if (write(readyFds[1], "r", 1) != 1) _exit(11);
                alarm(60);
                pause();
                _exit(0);
            }
            char ready = 0;
            if (read(readyFds[0], &ready, 1) != 1) _exit(11);
            _exit(0);
        }
        pid_t box = 0;
        if (read(pipeFds[0], &box, sizeof box) != sizeof box) _exit(12);
        int status = 0;
        waitpid(program, &status, 0);
        if (waitpid(box, &status, 0) != box) _exit(13);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 14);
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

} // namespace
