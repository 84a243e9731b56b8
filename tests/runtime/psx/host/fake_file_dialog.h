#pragma once
// The system's file dialog answered as a player answers it, for tests of the setup screen. SDL's dialog
// runs the program "zenity" on this system; a script of that name, put first on PATH while the stand-in
// lives, gives the answers the test queued, one per showing: a file chosen, the dialog cancelled, or a
// dialog that failed. It notes the arguments of each showing. Main thread only.
#include "environment.h"

#include <SDL3/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {

class FakeFileDialog {
public:
    struct Answer {
        enum class Kind { choose, cancel, fail } kind;
        std::filesystem::path path; // for choose
    };
    static Answer choose(const std::filesystem::path& path) { return {Answer::Kind::choose, path}; }
    static Answer cancel() { return {Answer::Kind::cancel, {}}; }
    // What a dialog that could not be shown gives: an exit status that is none of zenity's answers.
    static Answer fail() { return {Answer::Kind::fail, {}}; }

    // The script and its notes live in `dir`, which outlives the stand-in.
    explicit FakeFileDialog(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        const std::filesystem::path script = dir_ / "zenity";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                   "dir='"
                << dir_.string()
                << "'\n"
                   "if [ \"$1\" = \"--version\" ]; then echo 3.44.0; exit 0; fi\n"
                   "n=$(cat \"$dir/shown\" 2>/dev/null || echo 0)\n"
                   "n=$((n + 1))\n"
                   "echo \"$n\" > \"$dir/shown\"\n"
                   "printf '%s\\n' \"$@\" > \"$dir/arguments-$n\"\n"
                   "answer=$(sed -n \"${n}p\" \"$dir/answers\" 2>/dev/null)\n"
                   "case \"$answer\" in\n"
                   "choose:*) printf '%s\\n' \"${answer#choose:}\"; exit 0 ;;\n"
                   "fail) exit 5 ;;\n"
                   "*) exit 1 ;;\n"
                   "esac\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        const std::string path = dir_.string() + (savedPath_ ? ":" + *savedPath_ : std::string());
        zentrix::test::setEnv("PATH", path.c_str());
        SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "PATH", path.c_str(), true);
        SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "zenity");
        answer({});
    }
    ~FakeFileDialog() {
        SDL_ResetHint(SDL_HINT_FILE_DIALOG_DRIVER);
        if (savedPath_) {
            zentrix::test::setEnv("PATH", savedPath_->c_str());
            SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "PATH", savedPath_->c_str(), true);
        } else {
            zentrix::test::unsetEnv("PATH");
            SDL_UnsetEnvironmentVariable(SDL_GetEnvironment(), "PATH");
        }
    }
    FakeFileDialog(const FakeFileDialog&) = delete;
    FakeFileDialog& operator=(const FakeFileDialog&) = delete;

    // The answers of the next showings, in order, from the first showing on; a showing past them is
    // cancelled.
    void answer(const std::vector<Answer>& answers) {
        std::filesystem::remove(dir_ / "shown");
        std::ofstream out(dir_ / "answers", std::ios::trunc);
        for (const Answer& a : answers) {
            if (a.kind == Answer::Kind::choose)
                out << "choose:" << a.path.string() << "\n";
            else
                out << (a.kind == Answer::Kind::fail ? "fail" : "cancel") << "\n";
        }
    }
    // How many times the dialog was shown since the answers were given.
    int shown() const {
        std::ifstream in(dir_ / "shown");
        int n = 0;
        return in >> n ? n : 0;
    }
    // The arguments of showing `n` (1 is the first).
    std::vector<std::string> arguments(int n) const {
        std::ifstream in(dir_ / ("arguments-" + std::to_string(n)));
        std::vector<std::string> words;
        for (std::string line; std::getline(in, line);)
            words.push_back(line);
        return words;
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> savedPath_;
};

} // namespace zentrix::test
