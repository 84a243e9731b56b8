#pragma once
// What the menu's GPU tests share: the software Vulkan driver under a virtual X server (one render device
// per suite from the renderer's shared fixture, or devices a case brings up itself), an asset directory of
// their own holding the built faces and, where a case writes one or a suite takes the product's, a menu
// document; log lines; settings set at the runtime layer and cleared afterwards; Games over a runtime that
// declares what a case needs; and offscreen targets read back.
#include "emucore/psx/mdec/mdec.h"
#include "log_capture.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/render/render_device.h"
#include "shared_render_device.h"
#include "tallow/cvar.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "temp_dir.h"
#include "ui/rml_overlay.h"
#include "ui/rml_render_interface_gpu.h"
#include "ui/rml_ui_library.h"
#include "window_host.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>


namespace zentrix::test {

// The built faces (make_fonts.py) copied into a fresh asset directory.
inline void copyFonts(const std::filesystem::path& assetRoot) {
    const std::filesystem::path rml = assetRoot / "assets/rml";
    std::filesystem::create_directories(rml);
    for (const char* name : psx::ui::RmlUiLibrary::kFonts)
        std::filesystem::copy_file(std::filesystem::path(ZENTRIX_UI_BUILT_ASSETS) / "assets/rml" / name, rml / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

class UiFixture : public ::testing::Test {
public:
    static constexpr std::uint64_t kTestFenceBudgetMs = 300000;

    static void hint(const char* name, const char* value) {
        if (value)
            SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
        else
            SDL_ResetHint(name);
    }

protected:
    void SetUp() override { pinWindowLibraries(); }
    void TearDown() override {
        for (auto* var : touched_) {
            var->clear(tallow::cvar::Layer::runtime);
            var->clear(tallow::cvar::Layer::file);
        }
    }

    void setting(const char* name, const std::string& value) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::runtime)) << name << "=" << value;
        touched_.push_back(var);
    }

    TempDir temp_{"zentrix-ui"};
    std::vector<tallow::cvar::VarBase*> touched_;
};

using Rgba = std::array<std::uint8_t, 4>;

// An RGBA offscreen target the render interface draws into, cleared to a colour, and read back.
class Target {
public:
    Target(psx::render::RenderDevice& device, int width, int height) : device_(device), width_(width), height_(height) {
        texture_ = device.makeTexture({width, height}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                      SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    }
    ~Target() { device_.release(texture_); }

    // Opens a pass cleared to `clear`, lets `draw` record into it, submits and reads the target back.
    template <typename Draw>
    std::vector<Rgba> draw(Rgba clear, Draw&& draw) {
        SDL_GPUCommandBuffer* cmd = device_.acquire();
        SDL_GPUColorTargetInfo info{};
        info.texture = texture_;
        info.clear_color = SDL_FColor{clear[0] / 255.0f, clear[1] / 255.0f, clear[2] / 255.0f, clear[3] / 255.0f};
        info.load_op = SDL_GPU_LOADOP_CLEAR;
        info.store_op = SDL_GPU_STOREOP_STORE;
        SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &info, 1, nullptr);
        draw(cmd, pass);
        SDL_EndGPURenderPass(pass);
        device_.submit(cmd, "ui test draw");
        return read();
    }

    std::vector<Rgba> read() {
        const auto pixels = static_cast<std::uint32_t>(width_ * height_);
        SDL_GPUTransferBuffer* transfer = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, pixels * 4);
        std::vector<Rgba> out;
        {
            psx::render::MappedTransfer mapped =
                device_.download(texture_, SDL_Rect{0, 0, width_, height_}, transfer, "ui test read-back");
            if (mapped) {
                out.resize(pixels);
                std::memcpy(out.data(), mapped.data(), pixels * 4);
            }
        }
        device_.release(transfer);
        return out;
    }

    int width() const { return width_; }
    int height() const { return height_; }

private:
    psx::render::RenderDevice& device_;
    int width_;
    int height_;
    SDL_GPUTexture* texture_ = nullptr;
};

// A title runtime with what the menu reads of it: integer settings and a debug menu (verbs, readouts, About
// lines) as a case sets them.
class MenuRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return menu_.get(); }
    std::span<const psx::game::TitleIntSetting> titleIntSettings() const override { return settings; }

    std::vector<psx::game::TitleIntSetting> settings;
    std::unique_ptr<psx::game::TitleDebugMenu> menu_ = std::make_unique<psx::game::TitleDebugMenu>();
};

inline std::unique_ptr<Game> makeMenuGame(psx::game::GameRuntime& runtime) {
    MDEC_BindState(nullptr);
    MDEC_Power();
    return std::make_unique<Game>(runtime);
}

inline SDL_Event keyEvent(SDL_Keycode key, SDL_Scancode scancode, bool down = true, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.key = key;
    e.key.scancode = scancode;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
}

inline SDL_Event padEvent(Uint8 button) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.button = button;
    e.gbutton.down = true;
    return e;
}

// A suite's shared device started with the built faces in an asset directory of the suite's own; the
// setting points there only while the device starts.
class FontedUiDevice : public SharedRenderDevice<UiFixture> {
public:
    static void SetUpTestSuite() {
        fonts_ = new TempDir("zentrix-ui-fonts");
        copyFonts(fonts_->path());
        tallow::cvar::find("ZENTRIX_ASSET_DIR")->apply(fonts_->str(), tallow::cvar::Layer::runtime);
        SharedRenderDevice<UiFixture>::SetUpTestSuite();
        tallow::cvar::find("ZENTRIX_ASSET_DIR")->clear(tallow::cvar::Layer::runtime);
    }
    static void TearDownTestSuite() {
        SharedRenderDevice<UiFixture>::TearDownTestSuite();
        delete fonts_;
        fonts_ = nullptr;
    }

private:
    inline static TempDir* fonts_ = nullptr;
};

// A suite's shared device in a shown `Window` over the assets an installed copy holds: the built faces
// and the product's own menu document and sheet. The setting points there from the suite's start until
// the end of a case that set it again through setting(), whose teardown clears it.
template <class Window>
class MenuAssetsDevice : public SharedRenderDevice<UiFixture, Window> {
    using Base = SharedRenderDevice<UiFixture, Window>;

public:
    static void SetUpTestSuite() {
        assets_ = new TempDir("zentrix-menu-assets");
        copyFonts(assets_->path());
        for (const char* name : {"menu.rml", "menu.rcss"})
            std::filesystem::copy_file(std::filesystem::path(ZENTRIX_UI_BUILT_ASSETS) / "assets/rml" / name,
                                       assets_->path() / "assets/rml" / name);
        tallow::cvar::find("ZENTRIX_ASSET_DIR")->apply(assets_->str(), tallow::cvar::Layer::runtime);
        Base::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        Base::TearDownTestSuite();
        tallow::cvar::find("ZENTRIX_ASSET_DIR")->clear(tallow::cvar::Layer::runtime);
        delete assets_;
        assets_ = nullptr;
    }

protected:
    inline static TempDir* assets_ = nullptr;
};

} // namespace zentrix::test
