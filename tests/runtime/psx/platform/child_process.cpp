#include "child_process.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Started {
    pid_t pid = -1;
    int fd = -1;
};

Started start(const std::function<void()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        body();
        _exit(0);
    }
    close(pipe_fds[1]);
    return {child, pipe_fds[0]};
}

ChildOutcome finish(const Started& started) {
    ChildOutcome outcome;
    if (started.pid < 0) return outcome;
    char buffer[4096];
    ssize_t got;
    while ((got = read(started.fd, buffer, sizeof(buffer))) > 0)
        outcome.stderr_text.append(buffer, static_cast<std::size_t>(got));
    close(started.fd);
    int status = 0;
    if (waitpid(started.pid, &status, 0) != started.pid) return outcome;
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return outcome;
}

} // namespace

ChildOutcome runInChild(const std::function<void()>& body) {
    return finish(start(body));
}

std::vector<ChildOutcome> runInChildren(const std::vector<std::function<void()>>& bodies) {
    std::vector<Started> started;
    for (const auto& body : bodies)
        started.push_back(start(body));
    std::vector<ChildOutcome> outcomes;
    for (const Started& child : started)
        outcomes.push_back(finish(child));
    return outcomes;
}
