/*
 * Brings RmlUi up over one render device and takes it down again. The constructor hands the
 * library its two interfaces, initialises it and then loads the fonts; when initialisation fails
 * it stops there, with no font loaded. The destructor undoes these steps in reverse.
 */
#include "ui/rml_ui_library.h"

#include "psx/render/render_device.h"
#include "rml/core.h"
#include "rml/sdl.h"
#include "tallow/log.h"
#include "ui/asset_set.h"
#include "ui/rml_render_interface_gpu.h"

namespace psx::ui {
namespace {
constexpr const char* kRmlUiLibraryChannel = "rmlui";
}

RmlUiLibrary::RmlUiLibrary(psx::render::RenderDevice& device)
    : device_(device), window_(device.window().window()) {
    render_ = std::make_unique<RmlRenderInterfaceGpu>(device);
    system_ = std::make_unique<SystemInterface_SDL>(window_);
    // RmlUi wants its interfaces set before Rml::Initialise, which already uses them.
    Rml::SetSystemInterface(system_.get());
    Rml::SetRenderInterface(render_.get());
    initialised_ = Rml::Initialise();
    if (!initialised_) {
        tallow::error(kRmlUiLibraryChannel, "Rml::Initialise failed; overlay disabled");
        return;
    }
    AssetSet assets;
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
}

RmlUiLibrary::~RmlUiLibrary() {
    // The library keeps plain pointers to both interfaces, so it shuts down while they still
    // exist.
    if (initialised_) Rml::Shutdown();
    system_.reset();
    render_.reset();
}

void RmlUiLibrary::toggleDebugger(Rml::Context* context) {
    // A failed debugger initialisation is tried again on the next toggle, and the debugger stays
    // hidden meanwhile.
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
