#pragma once
// A synthetic catalog for the title selector: four titles over one guest program (PICKER_PREVIEW_EXE) that
// fills the display with a colour of its title's own each field and draws a small logo sprite. "alpha",
// "beta" and "gamma" are startable; "delta" is refused. Each title's runtime can script what its logo
// question answers. The availabilities are made directly, as a probe of provisioned executables would.
#include "guest_fixture.h"
#include "host_fixture.h"

#include "cpu/recomp_executor.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/hle/stock_vsync.h"
#include "psx/host/picker_content.h"
#include "psx/host/picker_runtime.h"
#include "psx/host/picker_session.h"
#include "psx/present/drawn_logo.h"
#include "tallow/cvar.h"

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {

inline constexpr std::uint32_t kPreviewVSync = 0x80001000;
inline constexpr std::uint32_t kPreviewFields = 0x80001100;
inline constexpr std::uint32_t kPreviewColour = 0x80001104;

// Runs the guest to its next VSync wait, then commits the field's record as a title's field delivery does;
// then calls the runtime's hook, when it has one, and ends the guest's run when the runtime says so.
struct PreviewDriver : psx::game::FrameDriver {
    Game& game;
    const std::function<void()>* afterField = nullptr;
    const bool* endsRun = nullptr;
    explicit PreviewDriver(Game& g) : game(g) {}
    void stepFrame(Core& core, unsigned) override {
        std::uint32_t pc = core.regs.pc;
        psx::cpu::ExecutionResult r;
        for (int runs = 0; runs < 64; ++runs) {
            r = core.recompExecutor().executeUntilExit(pc, psx::cpu::ExecutionBudget{1u << 20, 1u << 16});
            pc = r.pc;
            if (r.reason != psx::cpu::ExecutionExitReason::budgetExhausted) break;
        }
        EXPECT_EQ(r.reason, psx::cpu::ExecutionExitReason::frameBoundary) << r.detail;
        game.framePresenter.commit(&core, 1);
        if (afterField != nullptr && *afterField) (*afterField)();
        if (endsRun != nullptr && *endsRun) game.run.guestEnded = true;
    }
};

class PreviewRuntime : public TestRuntime {
public:
    explicit PreviewRuntime(std::uint32_t colour_) : colour(colour_) {}
    std::uint32_t colour;
    const psx::hle::StockVSync vsync{kPreviewVSync, 0};
    // When set, panelLogo answers from it, one entry per call (the last repeats); otherwise the runtime's
    // default reads the drawn logo.
    std::optional<std::vector<bool>> logoScript;
    mutable std::size_t logoCalls = 0;
    bool ownLogo = false;
    std::vector<psx::present::LogoTexture> textures;
    // Called at the end of every field the preview steps.
    std::function<void()> afterField;
    // When set, the guest's run ends with the field being stepped.
    bool endAfterField = false;

    void registerOverrides(Game& game) override {
        vsync.bind(game);
        game.core.mem_w32(kPreviewColour, colour, psx::cpu::ExecutableWriteSource::native);
    }
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        auto driver = std::make_unique<PreviewDriver>(game);
        driver->afterField = &afterField;
        driver->endsRun = &endAfterField;
        return driver;
    }
    bool showsOwnLogo(Core&) const override { return ownLogo; }
    std::span<const psx::present::LogoTexture> logoTextures() const override { return textures; }
    std::optional<psx::host::LogoImage> panelLogo(Core& core) const override {
        if (!logoScript) return GameRuntime::panelLogo(core);
        const std::vector<bool>& script = *logoScript;
        const bool seen = script.empty() ? false : script[std::min(logoCalls, script.size() - 1)];
        ++logoCalls;
        if (!seen) return std::nullopt;
        return psx::host::LogoImage{2, 2, std::vector<std::uint8_t>(16, std::uint8_t(colour))};
    }
};

class PickerCatalog : public psx::host::TitleCatalog {
public:
    PickerCatalog() {
        const std::array<std::uint32_t, 4> colours{0x0000C0, 0x00C000, 0xC00000, 0xC0C0C0};
        for (std::size_t i = 0; i < runtimes.size(); ++i)
            runtimes[i] = std::make_unique<PreviewRuntime>(colours[i]);
    }
    std::string_view productName() const override { return "Testbox"; }
    std::filesystem::path provisioningRoot() const override { return "scratch/bin"; }
    std::span<const psx::host::TitleIdentity> titles() const override { return identities; }
    psx::game::GameRuntime& runtime(std::size_t index) const override { return *runtimes.at(index); }
    PreviewRuntime& preview(std::size_t index) { return *runtimes.at(index); }

    std::array<psx::host::TitleIdentity, 4> identities{{
        {.name = "Alpha", .serial = "TEST_201.01", .userDataSlug = "alpha"},
        {.name = "Beta", .serial = "TEST_202.01", .userDataSlug = "beta"},
        {.name = "Gamma", .serial = "TEST_203.01", .userDataSlug = "gamma"},
        {.name = "Delta", .serial = "TEST_204.01", .userDataSlug = "delta"},
    }};
    std::array<std::unique_ptr<PreviewRuntime>, 4> runtimes;
};

inline std::vector<std::uint8_t> previewExecutable() {
    std::ifstream in(PICKER_PREVIEW_EXE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The probe's records for the catalog: every title but "delta" authenticated.
inline std::vector<psx::host::TitleAvailability> probedTitles(const PickerCatalog& catalog) {
    const std::vector<std::uint8_t> bytes = previewExecutable();
    EXPECT_FALSE(bytes.empty());
    std::vector<psx::host::TitleAvailability> titles;
    for (std::size_t i = 0; i < catalog.identities.size(); ++i) {
        psx::host::TitleAvailability t{catalog.identities[i], i};
        t.path = PICKER_PREVIEW_EXE;
        const bool refused = catalog.identities[i].userDataSlug == "delta";
        t.state = refused ? psx::host::AvailabilityState::notProvisioned
                          : psx::host::AvailabilityState::authenticated;
        if (refused) t.text = "no executable at scratch/bin/delta/TEST_204.01";
        if (!refused) t.bytes = bytes;
        titles.push_back(std::move(t));
    }
    return titles;
}

// A setting at the runtime layer for the length of a test.
class ScopedSetting {
public:
    ScopedSetting(const char* name, const char* value) : var_(tallow::cvar::find(name)) {
        EXPECT_NE(var_, nullptr) << name;
        if (var_ != nullptr) {
            EXPECT_TRUE(var_->apply(value, tallow::cvar::Layer::runtime)) << name;
        }
    }
    ~ScopedSetting() {
        if (var_) var_->clear(tallow::cvar::Layer::runtime);
    }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    tallow::cvar::VarBase* var_;
};

} // namespace zentrix::test
