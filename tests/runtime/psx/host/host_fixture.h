#pragma once
// A synthetic title for the host tests: a small valid PS-X EXE, identities that describe it, CHD images
// holding it, and a fixture that runs each test with its own HOME and working directory and no disc
// settings in the environment. Settings are read from the environment once per name and then served
// from memory, so a test that changes a disc variable calls settingsChanged() before the code reads it.
#include "cd/chd_writer.h"
#include "environment.h"
#include "cd/iso9660_writer.h"
#include "log_capture.h"
#include "psx/host/title_catalog.h"
#include "tallow/config.h"
#include "tallow/cvar.h"
#include "tallow/sha.h"
#include "temp_dir.h"
#include "window_host.h"

#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zentrix::test {

inline constexpr const char* kTitleDiscVar = "ZTEST_HOST_DISC";

inline void putLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

// Header plus 0x800 bytes of text loaded at 0x80010000, entered at its start, with a stack.
inline std::vector<std::uint8_t> testExecutable(std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> bytes(0x1000, fill);
    std::fill(bytes.begin(), bytes.begin() + 0x800, 0);
    const char magic[] = "PS-X EXE";
    std::copy(magic, magic + 8, bytes.begin());
    putLe32(bytes, 0x10, 0x80010000);
    putLe32(bytes, 0x14, 0x80010100);
    putLe32(bytes, 0x18, 0x80010000);
    putLe32(bytes, 0x1C, 0x800);
    putLe32(bytes, 0x30, 0x801FFF00);
    putLe32(bytes, 0x34, 0x10);
    return bytes;
}

inline std::string digestOf(const std::vector<std::uint8_t>& bytes) {
    return tallow::content::sha256_hex(tallow::content::sha256(bytes));
}

// An identity of testExecutable(); `digest` must outlive it.
inline psx::host::TitleIdentity testIdentity(const std::string& digest) {
    psx::host::TitleIdentity identity;
    identity.name = "Testgame";
    identity.serial = "TEST_001.01";
    identity.userDataSlug = "testgame";
    identity.executableSize = 0x1000;
    identity.executableSha256 = digest;
    identity.entry = 0x80010000;
    identity.globalPointer = 0x80010100;
    identity.textAddress = 0x80010000;
    identity.textSize = 0x800;
    identity.stackAddress = 0x801FFF00;
    identity.stackOffset = 0x10;
    identity.discEnvVar = kTitleDiscVar;
    identity.discBootFile = "TEST_001.01;1";
    return identity;
}

// A one-track data disc with the file at `name` (no version) on it.
inline void writeTitleDisc(const std::filesystem::path& path, const std::vector<std::uint8_t>& exe,
                           std::string_view name = "TEST_001.01") {
    Iso9660Writer writer;
    writer.addFile(name, exe);
    writer.addFile("SYSTEM.CNF", std::vector<std::uint8_t>(64, 'x'));
    writeChd(path, dataDiscImage(writer.build()));
}

// While it lives, a render device brought up in this process puts its hidden window on the process's display
// (the program's virtual X server) through SDL's X11 driver, and its menu reads the built assets under
// `assets`. A fixture whose sessions present holds one, made after ZENTRIX_SKIP_WITHOUT_DISPLAY.
class WindowHostScope {
public:
    explicit WindowHostScope(const char* assets) : assets_(tallow::cvar::find("ZENTRIX_ASSET_DIR")) {
        pinWindowLibraries();
        SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "x11", SDL_HINT_OVERRIDE);
        EXPECT_TRUE(assets_ != nullptr && assets_->apply(assets, tallow::cvar::Layer::runtime)) << assets;
    }
    ~WindowHostScope() {
        if (assets_ != nullptr) assets_->clear(tallow::cvar::Layer::runtime);
        SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    }
    WindowHostScope(const WindowHostScope&) = delete;
    WindowHostScope& operator=(const WindowHostScope&) = delete;

private:
    tallow::cvar::VarBase* assets_;
};

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::filesystem::current_path();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name)) env_.emplace_back(name, value);
        zentrix::test::setEnv("HOME", (dir_ / "home").c_str());
        zentrix::test::unsetEnv("XDG_CONFIG_HOME");
        zentrix::test::unsetEnv("ZENTRIX_DISC");
        zentrix::test::unsetEnv(kTitleDiscVar);
        tallow::config::reset_cache();
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "work");
        ASSERT_EQ(chdir((dir_ / "work").c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_.c_str()), 0);
        zentrix::test::unsetEnv("ZENTRIX_DISC");
        zentrix::test::unsetEnv(kTitleDiscVar);
        zentrix::test::unsetEnv("HOME");
        for (const auto& [name, value] : env_)
            zentrix::test::setEnv(name.c_str(), value.c_str());
        tallow::config::reset_cache();
    }
    static void settingsChanged() { tallow::config::reset_cache(); }
    std::filesystem::path userDir() const { return dir_ / "home" / ".config" / "testgame"; }

    TempDir dir_{"zentrix-host"};
    std::filesystem::path saved_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::uint8_t> exe_ = testExecutable();
    std::string digest_ = digestOf(exe_);
    psx::host::TitleIdentity identity_ = testIdentity(digest_);
    LogCapture log_;
};

} // namespace zentrix::test
