#pragma once
// What the renderer's tests share: log lines collected for matching, a private per-user directory for
// the fault marker in a temporary directory, settings written at the runtime layer and cleared afterwards,
// the SDL drivers chosen by hint, and the injected SDL failures reset between tests.
#include "log_capture.h"
#include "sdl_injection.h"
#include "tallow/cvar.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "temp_dir.h"
#include "window_host.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

class RenderFixture : public ::testing::Test {
protected:
    // The fence budget of the devices these tests bring up on the GPU (the timed-out read-back keeps the
    // program's, on a fake clock). On a loaded two-core machine the software driver has taken seconds for
    // one pass; the program's 5 s would latch the device off there. A fence that never signals still ends
    // the wait, well before the test's own time limit.
    static constexpr std::uint64_t kTestFenceBudgetMs = 300000;

    void SetUp() override {
        pinWindowLibraries();
        SdlInjection::get().reset();
        root = temp.path();
        userDir = root / "user";
        ASSERT_TRUE(tallow::platform::set_user_data_directory(userDir));
        hint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        hint(SDL_HINT_GPU_DRIVER, nullptr);
    }

    void TearDown() override {
        for (auto* var : touched)
            var->clear(tallow::cvar::Layer::runtime);
        tallow::platform::set_user_data_directory({});
        SdlInjection::get().reset();
    }

    // Overrides any environment value, so that the test picks its drivers.
    static void hint(const char* name, const char* value) {
        if (value)
            SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
        else
            SDL_ResetHint(name);
    }

    void setting(const char* name, const char* value) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::runtime)) << name << "=" << value;
        touched.push_back(var);
    }

    int count(std::string_view text) const {
        int n = 0;
        for (const auto& line : lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::string lineWith(std::string_view text) const {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return line;
        return {};
    }

    std::string allLines() const {
        std::string out;
        for (const auto& line : lines)
            out += line;
        return out;
    }

    std::filesystem::path marker() const { return userDir / "gpu_fault"; }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir temp{"zentrix-render"};
    LogCapture log;
    std::vector<std::string>& lines = log.lines;
    std::filesystem::path root;
    std::filesystem::path userDir;
    std::vector<tallow::cvar::VarBase*> touched;
};

} // namespace zentrix::test
