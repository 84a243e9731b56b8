/*
 * Forks children, captures what they write through pipes and turns their wait status into an
 * outcome. For function bodies, start forks and hands a pid and the pipe's read end to finish,
 * which reads to end of file and then reaps. runProgram does the same around execve, with separate
 * pipes for the two outputs. When a pipe or fork fails, the outcome keeps its defaults: not
 * exited, status -1.
 */
#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A pid of -1 means no child was forked, so finish has nothing to read or reap.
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
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(0);
    }
    // While the parent holds a write end, the read loop in finish would never see end of file.
    close(pipe_fds[1]);
    return {child, pipe_fds[0]};
}

ChildOutcome finish(const Started& started) {
    ChildOutcome outcome;
    if (started.pid < 0) return outcome;
    char buffer[4096];
    ssize_t got;
    // Reading comes before waitpid because a child blocked on a full pipe could not exit.
    while ((got = read(started.fd, buffer, sizeof(buffer))) > 0)
        outcome.stderr_text.append(buffer, static_cast<std::size_t>(got));
    close(started.fd);
    int status = 0;
    if (waitpid(started.pid, &status, 0) != started.pid) return outcome;
    outcome.exited = WIFEXITED(status);
    // Exit code 3 gives exited true and status 3; death by SIGKILL gives exited false and status
    // 9.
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

ProgramOutcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& directory, const std::filesystem::path& input) {
    ProgramOutcome outcome;
    if (argv.empty()) return outcome;
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& word : env)
        vars.push_back(const_cast<char*>(word.c_str()));
    vars.push_back(nullptr);

    int out[2];
    int err[2];
    // execve closes these four descriptors, while the dup2 copies on 0, 1 and 2 stay open.
    if (pipe2(out, O_CLOEXEC) != 0) return outcome;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Opened before chdir, so a relative input path is resolved against the caller's
        // directory, not the child's.
        const int none = open(input.c_str(), O_RDONLY);
        if (none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0 || chdir(directory.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), vars.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        close(out[0]);
        close(err[0]);
        return outcome;
    }
    // Both pipes are drained together, so a child that fills one while the other is read never stalls.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&outcome.stdout_text, &outcome.stderr_text};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, so the read below runs and returns 0 at end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            close(fds[i].fd);
            // poll ignores negative descriptors, so the other pipe can still be waited on.
            fds[i].fd = -1;
            --open_pipes;
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return outcome;
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return outcome;
}
