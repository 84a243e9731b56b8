#include "ui/rml_ui_library.h"

#include "psx/config/config.h"
#include "psx/render/render_device.h"
#include "rml/core.h"
#include "rml/sdl.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "ui/asset_set.h"
#include "ui/rml_render_interface_gpu.h"

namespace psx::ui {
namespace {
constexpr const char* kRmlUiLibraryChannel = "rmlui";
}

RmlUiLibrary::RmlUiLibrary(psx::render::RenderDevice& device)
    : device_(device), window_(device.window().window()), windowShown_(device.window().shown()) {
    render_ = std::make_unique<RmlRenderInterfaceGpu>(device);
    system_ = std::make_unique<SystemInterface_SDL>(window_);
    Rml::SetSystemInterface(system_.get());
    Rml::SetRenderInterface(render_.get());
    initialised_ = Rml::Initialise();
    if (!initialised_) {
        tallow::error(kRmlUiLibraryChannel, "Rml::Initialise failed; overlay disabled");
        return;
    }
    AssetSet assets(AssetSet::Voice::quiet);
    assets.open();
    for (const char* name : kFonts) {
        std::string path;
        if (!assets.require(name, path)) continue;
        if (Rml::LoadFontFace(path, false, Rml::Style::FontWeight::Auto, 0))
            ++fontsLoaded_;
        else
            tallow::error(kRmlUiLibraryChannel, "font present but rejected by the font engine: {}", path);
    }
    assets.report();
    noteMenuTrouble(assets);
}

void RmlUiLibrary::noteMenuTrouble(const AssetSet& assets) {
    const std::string problem = assets.problem();
    if (problem.empty()) return;
    const std::string dir = psx::config::asset_dir();
    noteMenuTrouble(tallow::format("{}; set ZENTRIX_ASSET_DIR (now {}) to the directory that holds assets/rml, "
                                   "such as the build directory build/release",
                                   problem, dir.empty() ? std::string("unset") : "\"" + dir + "\""));
}

void RmlUiLibrary::noteMenuTrouble(const std::string& what) {
    if (windowShown_ && !troubleTold_) {
        troubleTold_ = true;
        tallow::warn(kRmlUiLibraryChannel, "the menu cannot be shown: {}", what);
        return;
    }
    tallow::debug(kRmlUiLibraryChannel, "the menu cannot be shown{}: {}", windowShown_ ? "" : " (the window is hidden)",
                  what);
}

RmlUiLibrary::~RmlUiLibrary() {
    if (initialised_) Rml::Shutdown();
    system_.reset();
    render_.reset();
}

void RmlUiLibrary::toggleDebugger(Rml::Context* context) {
    if (!debuggerInitialised_)
        debuggerInitialised_ = Rml::Debugger::Initialise(context);
    else
        Rml::Debugger::SetContext(context);
    Rml::Debugger::SetVisible(debuggerInitialised_ ? !Rml::Debugger::IsVisible() : false);
}

std::string RmlUiLibrary::nextContextName(const char* base) {
    return std::string(base) + "#" + std::to_string(++contexts_);
}

} // namespace psx::ui
