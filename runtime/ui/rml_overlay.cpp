/*
 * Runs the menu and the bug-report form in one RmlUi context that belongs to a single Game. init
 * makes the context and loads the menu; after that, event routes input, newFrame brings sizes and
 * layout up to date, and recordGpu draws the result into a render pass the caller has opened. An
 * open form takes precedence over the menu for input. The up_ flag gates all of this: shutdown
 * clears it, after which init may run again.
 */
#include "ui/rml_overlay.h"

#include "bug_report/form.h"
#include "psx/game/game.h"
#include "psx/input/host_input.h"
#include "psx/render/render_state.h"
#include "rml/context.h"
#include "rml/core.h"
#include "rml/element.h"
#include "rml/sdl.h"
#include "tallow/log.h"
#include "ui/asset_set.h"
#include "ui/menu_document.h"
#include "ui/rml_render_interface_gpu.h"
#include "ui/rml_ui_library.h"

#include <algorithm>

namespace psx::ui {
namespace {

constexpr const char* kRmlOverlayChannel = "rmlui";

// The console button a key stands for in the keyboard bindings; 0 when it is not bound.
std::uint16_t keyboardButton(SDL_Scancode scancode) {
    for (const psx::input::KeyBinding& row : psx::input::kKeyboardBindings) {
        // A second scancode of 0 means the row has no alternative key, so it is ruled out before
        // comparing; otherwise scancode 0 would match every such row.
        if (row.scancode == static_cast<std::uint32_t>(scancode) ||
            (row.secondScancode != 0 && row.secondScancode == static_cast<std::uint32_t>(scancode)))
            return static_cast<std::uint16_t>(row.mask);
    }
    return 0;
}

// The console button of a gamepad button; the Guide button and the buttons past the D-pad give 0.
std::uint16_t gamepadButton(int button) {
    if (button == SDL_GAMEPAD_BUTTON_GUIDE || button > SDL_GAMEPAD_BUTTON_DPAD_RIGHT) return 0;
    for (const psx::input::GamepadBinding& row : psx::input::kGamepadBindings) {
        if (row.button == button) return static_cast<std::uint16_t>(row.mask);
    }
    return 0;
}

} // namespace

RmlOverlay::RmlOverlay() = default;

RmlOverlay::~RmlOverlay() {
    shutdown();
    form_.reset();
    menu_.reset();
}

void RmlOverlay::init(RmlUiLibrary& library, psx::present::PixelSize sink) {
    // A repeated call does nothing while the overlay is up, so a menu that failed to load is not
    // tried again until shutdown has run. A failed context leaves up_ false, and the next call
    // starts afresh.
    if (up_ || !library.initialised()) return;
    library_ = &library;
    AssetSet assets;
    assets.open();
    std::string path;
    const bool found = assets.require("menu.rml", path);
    assets.report();

    if (sink.width <= 0 || sink.height <= 0)
        tallow::warn(kRmlOverlayChannel, "init got a degenerate sink {}x{}; the menu will be laid out for it as given",
                     sink.width, sink.height);
    const std::string name = library.nextContextName("zentrix_menu");
    // Each side is raised to at least 1, so a 0x0 sink gives a 1x1 context; newFrame resizes it
    // once the window reports a real size.
    Rml::Context* context =
        Rml::CreateContext(name, {std::max(sink.width, 1), std::max(sink.height, 1)}, nullptr, nullptr);
    if (!context) {
        tallow::error(kRmlOverlayChannel, "CreateContext({}) failed, menu unavailable", name);
        return;
    }
    context_ = context;
    contextName_ = name;
    up_ = true;

    std::string reason = "menu.rml was not found";
    if (found) {
        if (Rml::ElementDocument* document = context->LoadDocument(path)) {
            menu_ = std::make_unique<MenuDocument>(context, document, game_);
            tallow::info(kRmlOverlayChannel, "overlay up (sink {}x{}, {}/{} fonts, {} tabs / {} rows, ESC to toggle)",
                         sink.width, sink.height, library.fontsLoaded(), RmlUiLibrary::kFontCount,
                         menu_->tab_count(), menu_->row_count());
            return;
        }
        reason = "LoadDocument(" + path + ") FAILED to parse";
    }
    // Up all the same, with an empty context: the bug-report form can still be opened.
    tallow::error(kRmlOverlayChannel,
                  "MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. {} (fonts loaded: {}/{}; assets dir {})",
                  reason, library.fontsLoaded(), RmlUiLibrary::kFontCount, assets.root());
}

bool RmlOverlay::menuShown() const {
    return menu_ && menu_->visible();
}

void RmlOverlay::event(const SDL_Event* e) {
    if (!e || !up_) return;
    SDL_Window* window = library_ ? library_->window() : nullptr;
    // The RmlUi handler takes a reference it may write through, and the caller's event is const,
    // so it gets a copy.
    SDL_Event copy = *e;
    // This comes before the toggle keys: with a form open, ESC, Guide and F1 reach the form's
    // context and cannot bring up the menu over it.
    if (form_) {
        if (context_) RmlSDL::InputEventHandler(context_, window, copy);
        return;
    }
    // Key repeats are excluded so that holding ESC toggles the menu once instead of flipping it
    // back and forth.
    if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.scancode == SDL_SCANCODE_ESCAPE) {
        if (menu_)
            setVisible(!visible());
        else
            tallow::warn(kRmlOverlayChannel, "ESC ignored: no menu document loaded (see the LoadDocument error above)");
        return;
    }
    if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && e->gbutton.button == SDL_GAMEPAD_BUTTON_GUIDE) {
        if (menu_) setVisible(!visible());
        return;
    }
    if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.scancode == SDL_SCANCODE_F1) {
        if (library_) library_->toggleDebugger(context_);
        return;
    }
    // While the menu is hidden the game has the input: nothing reaches the layer.
    if (!menuShown()) return;
    // The menu gets the raw key first, then the console button bound to it, and RmlUi sees the
    // event only if both decline. An unbound key is passed to handle_button as 0.
    if (e->type == SDL_EVENT_KEY_DOWN) {
        if (menu_->handle_key(e->key.key)) return;
        if (menu_->handle_button(keyboardButton(e->key.scancode))) return;
    } else if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        if (menu_->handle_button(gamepadButton(e->gbutton.button))) return;
    }
    if (context_) RmlSDL::InputEventHandler(context_, window, copy);
}

bool RmlOverlay::holdsInput() const {
    if (form_) return true;
    if (!up_ || !context_ || !menu_) return false;
    // A focused text field counts even with the menu hidden, so typed letters do not also drive
    // the game.
    return menuShown() || typingText();
}

bool RmlOverlay::typingText() const {
    if (form_) return true;
    if (!up_ || !context_) return false;
    const Rml::Element* focused = context_->GetFocusElement();
    if (!focused) return false;
    if (focused->GetTagName() == "textarea") return true;
    if (focused->GetTagName() != "input") return false;
    // An input element without a type attribute is a text field in RML, hence the default.
    // Checkboxes, ranges and the like do not count as typing.
    const std::string type = rmlAttributeText(*focused, "type", "text");
    return type == "text" || type == "password";
}

void RmlOverlay::setVisible(bool shown) {
    if (!menu_) return;
    if (shown)
        menu_->show();
    else
        menu_->hide();
}

bool RmlOverlay::visible() const {
    return menu_ && menu_->visible();
}

void RmlOverlay::dumpMenu() const {
    if (menu_) menu_->dump();
}

void RmlOverlay::newFrame() {
    if (!up_ || !context_) return;
    if (game_) {
        const psx::present::VideoStatus status = psx::render::videoStatus(game_->core);
        const Rml::Vector2i now = context_->GetDimensions();
        // Dimensions are set only on a real change, and a window reporting 0 on either side keeps
        // the last usable layout.
        if (status.windowWidth > 0 && status.windowHeight > 0 &&
            (status.windowWidth != now.x || status.windowHeight != now.y))
            context_->SetDimensions({status.windowWidth, status.windowHeight});
    }
    // A scale SDL cannot report comes back as 0, which the context refuses: the ratio then stays as it was.
    context_->SetDensityIndependentPixelRatio(SDL_GetWindowDisplayScale(library_->window()));
    // The menu goes first so that the values its rows write are laid out by the context update in
    // the same frame.
    if (menu_) menu_->update();
    context_->Update();
}

void RmlOverlay::recordGpu(SDL_GPUCommandBuffer* command_buffer, SDL_GPURenderPass* render_pass, int width,
                           int height, SDL_GPUTextureFormat target) {
    // Nothing is drawn while both menu and form are hidden, although newFrame keeps updating the
    // context.
    if (!up_ || !context_ || !library_ || (!menuShown() && !form_)) return;
    RmlRenderInterfaceGpu* render = library_->renderInterface();
    if (!render) return;
    // The frame must be opened before Render, because the render interface ignores geometry that
    // arrives outside one.
    render->BeginFrame(command_buffer, render_pass, width, height, target);
    context_->Render();
    render->EndFrame();
}

bug_report::Form* RmlOverlay::showBugReport(const bug_report::Draft& draft) {
    if (!up_ || !context_) return nullptr;
    // The old form is destroyed before the new one is built, so two forms never share the context.
    // Pointers returned by an earlier call are dangling from here on.
    form_.reset();
    if (menu_) menu_->hide();
    form_ = std::unique_ptr<bug_report::Form, void (*)(bug_report::Form*)>(
        new bug_report::Form(*context_, draft, {"Fira Sans", "Report a bug"}),
        [](bug_report::Form* form) { delete form; });
    if (!form_->loaded()) tallow::error(kRmlOverlayChannel, "the bug report form did not load");
    return form_.get();
}

void RmlOverlay::closeBugReport() {
    form_.reset();
}

void RmlOverlay::shutdown() {
    if (!up_) return;
    // Form and menu were built on the context, so they are destroyed before it is removed. The
    // context is then looked up by name and only its address compared, which avoids dereferencing
    // a pointer that may have died with the library.
    form_.reset();
    menu_.reset();
    // After the layer shut down (its library went first) the context is gone already.
    if (context_ && Rml::GetContext(contextName_) == context_) {
        context_->UnloadAllDocuments();
        Rml::RemoveContext(contextName_);
    }
    up_ = false;
    library_ = nullptr;
    context_ = nullptr;
    contextName_.clear();
}

} // namespace psx::ui
