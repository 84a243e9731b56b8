#pragma once
// Runs functions in forked children with their standard error captured, for behaviour that ends the
// process (signal reports, exit statuses).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ChildOutcome {
    bool exited = false; // ended through exit or _Exit (not killed by a signal)
    int status = -1;     // exit status when exited, else the signal number
    std::string stderr_text;
};

// `body` runs in the child; if it returns, the child exits with status 0.
ChildOutcome runInChild(const std::function<void()>& body);

// All bodies run at once, each in a child of its own, so cases that wait for an alarm share the wait.
std::vector<ChildOutcome> runInChildren(const std::vector<std::function<void()>>& bodies);

struct ProgramOutcome {
    bool exited = false; // ended through exit (not killed by a signal)
    int status = -1;     // exit status when exited, else the signal number
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the program `argv[0]` with `argv` as its arguments and exactly `env` ("NAME=value" words) as its
// environment, in `directory`, with standard input read from `input` (empty by default) and its two outputs
// captured apart.
ProgramOutcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& directory, const std::filesystem::path& input = "/dev/null");
