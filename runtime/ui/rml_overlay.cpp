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
#include "ui/menu_readouts.h"
#include "ui/rml_render_interface_gpu.h"
#include "ui/rml_ui_library.h"

#include <algorithm>

namespace psx::ui {
namespace {

constexpr const char* kRmlOverlayChannel = "rmlui";

// The console button a key stands for in the keyboard bindings; 0 when it is not bound.
std::uint16_t keyboardButton(SDL_Scancode scancode) {
    for (const psx::input::KeyBinding& row : psx::input::kKeyboardBindings) {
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

constexpr std::uint16_t kCross = 0x4000;
constexpr std::uint16_t kCircle = 0x2000;

// The notice's own document: it leans on nothing but the faces, so that it shows even when the menu's
// files are missing. Its three lines are filled in when it is shown.
constexpr const char* kNoticeDocument = R"(<rml><head><title>notice</title><style>
body { font-family: Fira Sans; font-size: 18dp; color: #e8e8ee; background-color: #00000080; height: 100%; }
div { display: block; }
#notice { max-width: 560dp; margin: 48dp auto 0dp auto; padding: 16dp; background-color: #14161ef0;
          border: 2dp #d8a440; }
#notice_heading { font-family: Fira Sans Condensed; font-weight: bold; font-size: 22dp; margin-bottom: 10dp; }
#notice_text { margin-bottom: 12dp; }
#notice_hint { font-size: 15dp; color: #a8acbc; }
@media (max-height: 429dp) {
  body { font-size: 13dp; }
  #notice { margin-top: 8dp; padding: 8dp; }
  #notice_heading { font-size: 16dp; margin-bottom: 6dp; }
  #notice_text { margin-bottom: 6dp; }
  #notice_hint { font-size: 11dp; }
}
</style></head><body><div id="notice"><div id="notice_heading"></div><div id="notice_text"></div>
<div id="notice_hint"></div></div></body></rml>)";

constexpr const char* kNoticeLines[] = {"notice_heading", "notice_text", "notice_hint"};

} // namespace

RmlOverlay::RmlOverlay() = default;

RmlOverlay::~RmlOverlay() {
    shutdown();
    form_.reset();
    menu_.reset();
}

void RmlOverlay::init(RmlUiLibrary& library, psx::present::PixelSize sink) {
    if (up_ || !library.initialised()) return;
    library_ = &library;
    AssetSet assets(AssetSet::Voice::quiet);
    assets.open();
    std::string path;
    const bool found = assets.require("menu.rml", path);
    assets.report();

    if (sink.width <= 0 || sink.height <= 0)
        tallow::warn(kRmlOverlayChannel, "init got a degenerate sink {}x{}; the menu will be laid out for it as given",
                     sink.width, sink.height);
    const std::string name = library.nextContextName("zentrix_menu");
    Rml::Context* context =
        Rml::CreateContext(name, {std::max(sink.width, 1), std::max(sink.height, 1)}, nullptr, nullptr);
    if (!context) {
        tallow::error(kRmlOverlayChannel, "CreateContext({}) failed, menu unavailable", name);
        return;
    }
    context_ = context;
    contextName_ = name;
    up_ = true;

    if (found) {
        if (Rml::ElementDocument* document = context->LoadDocument(path)) {
            menu_ = std::make_unique<MenuDocument>(context, document, game_);
            tallow::info(kRmlOverlayChannel, "overlay up (sink {}x{}, {}/{} fonts, {} tabs / {} rows, ESC to toggle)",
                         sink.width, sink.height, library.fontsLoaded(), RmlUiLibrary::kFontCount,
                         menu_->tab_count(), menu_->row_count());
            return;
        }
        noMenu_ = path + " does not read as a menu document";
        library.noteMenuTrouble(noMenu_);
    } else {
        noMenu_ = assets.problem();
        library.noteMenuTrouble(assets);
    }
    tallow::debug(kRmlOverlayChannel, "overlay up without a menu (fonts loaded: {}/{}; assets dir {})",
                  library.fontsLoaded(), RmlUiLibrary::kFontCount, assets.root());
}

bool RmlOverlay::menuShown() const {
    return menu_ && menu_->visible();
}

void RmlOverlay::event(const SDL_Event* e) {
    if (!e || !up_) return;
    SDL_Window* window = library_ ? library_->window() : nullptr;
    SDL_Event copy = *e;
    if (form_) {
        if (context_) RmlSDL::InputEventHandler(context_, window, copy);
        return;
    }
    // The notice takes every event; only its closing keys do anything.
    if (noticeShown()) {
        if (closesNotice(*e)) {
            closeNotice();
            // The closing press is the notice's: the game reads it only once it has been let go (Enter is
            // also Start).
            if (e->type == SDL_EVENT_KEY_DOWN)
                closingKey_ = e->key.scancode;
            else
                closingButton_ = e->gbutton.button;
        }
        return;
    }
    if (closingKey_ != SDL_SCANCODE_UNKNOWN && e->type == SDL_EVENT_KEY_UP && e->key.scancode == closingKey_) {
        closingKey_ = SDL_SCANCODE_UNKNOWN;
        return;
    }
    if (closingButton_ >= 0 && e->type == SDL_EVENT_GAMEPAD_BUTTON_UP && e->gbutton.button == closingButton_) {
        closingButton_ = -1;
        return;
    }
    if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.scancode == SDL_SCANCODE_ESCAPE) {
        if (menu_)
            setVisible(!visible());
        else
            tallow::warn(kRmlOverlayChannel, "Esc ignored: the menu did not load ({})", noMenu_);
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
    if (e->type == SDL_EVENT_KEY_DOWN) {
        if (menu_->handle_key(e->key.key)) return;
        if (menu_->handle_button(keyboardButton(e->key.scancode))) return;
    } else if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        if (menu_->handle_button(gamepadButton(e->gbutton.button))) return;
    }
    if (context_) RmlSDL::InputEventHandler(context_, window, copy);
}

bool RmlOverlay::holdsInput() const {
    if (form_ || noticeShown() || closingKey_ != SDL_SCANCODE_UNKNOWN || closingButton_ >= 0) return true;
    if (!up_ || !context_ || !menu_) return false;
    return menuShown() || typingText();
}

bool RmlOverlay::typingText() const {
    if (form_) return true;
    if (!up_ || !context_) return false;
    const Rml::Element* focused = context_->GetFocusElement();
    if (!focused) return false;
    if (focused->GetTagName() == "textarea") return true;
    if (focused->GetTagName() != "input") return false;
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
        if (status.windowWidth > 0 && status.windowHeight > 0 &&
            (status.windowWidth != now.x || status.windowHeight != now.y))
            context_->SetDimensions({status.windowWidth, status.windowHeight});
    }
    // Without a window (or on a driver that reports none) the ratio stays as it was.
    const float scale = library_ && library_->window() ? SDL_GetWindowDisplayScale(library_->window()) : 0.0f;
    if (scale > 0.0f) context_->SetDensityIndependentPixelRatio(scale);
    if (menu_) menu_->update();
    // The player may have picked up a pad since the notice came up: its hint follows.
    if (noticeShown()) setNoticeLine("notice_hint", noticeHint());
    context_->Update();
}

void RmlOverlay::recordGpu(SDL_GPUCommandBuffer* command_buffer, SDL_GPURenderPass* render_pass, int width,
                           int height, SDL_GPUTextureFormat target) {
    if (!up_ || !context_ || !library_ || (!menuShown() && !form_ && !noticeShown())) return;
    RmlRenderInterfaceGpu* render = library_->renderInterface();
    if (!render) return;
    render->BeginFrame(command_buffer, render_pass, width, height, target);
    context_->Render();
    render->EndFrame();
}

bug_report::Form* RmlOverlay::showBugReport(const bug_report::Draft& draft) {
    if (!up_ || !context_) return nullptr;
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

bool RmlOverlay::showNotice(const std::string& heading, const std::string& text) {
    if (!up_ || !context_) return false;
    if (!notice_) {
        notice_ = context_->LoadDocumentFromMemory(kNoticeDocument, "[notice]");
        if (!notice_) {
            tallow::error(kRmlOverlayChannel, "the notice did not load; it said: {}: {}", heading, text);
            return false;
        }
    }
    if (menu_) menu_->hide();
    setNoticeLine("notice_heading", heading);
    setNoticeLine("notice_text", text);
    setNoticeLine("notice_hint", noticeHint());
    notice_->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    context_->Update();
    return true;
}

void RmlOverlay::closeNotice() {
    if (notice_) notice_->Hide();
}

bool RmlOverlay::noticeShown() const {
    return up_ && notice_ && notice_->IsVisible();
}

std::string RmlOverlay::noticeText() const {
    if (!noticeShown()) return {};
    std::string out;
    for (const char* id : kNoticeLines) {
        const Rml::Element* line = notice_->GetElementById(id);
        if (!out.empty()) out += '\n';
        if (line) out += Rml::StringUtilities::DecodeRml(line->GetInnerRML());
    }
    return out;
}

std::string RmlOverlay::noticeHint() const {
    const psx::input::GlyphSet* glyphs =
        game_ && game_->pad.hostInput ? &game_->pad.hostInput->glyphs() : nullptr;
    return promptName(kCross, glyphs) + " or " + promptName(kCircle, glyphs) + ": back to the game";
}

void RmlOverlay::setNoticeLine(const char* id, const std::string& text) {
    Rml::Element* line = notice_ ? notice_->GetElementById(id) : nullptr;
    if (!line) return;
    const std::string markup = rmlTextMarkup(text);
    if (line->GetInnerRML() != markup) line->SetInnerRML(markup);
}

bool RmlOverlay::closesNotice(const SDL_Event& e) const {
    if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) {
        switch (e.key.key) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE:
        case SDLK_ESCAPE: return true;
        default: break;
        }
        const std::uint16_t button = keyboardButton(e.key.scancode);
        return button == kCross || button == kCircle;
    }
    if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        const std::uint16_t button = gamepadButton(e.gbutton.button);
        return button == kCross || button == kCircle;
    }
    return false;
}

void RmlOverlay::shutdown() {
    if (!up_) return;
    form_.reset();
    menu_.reset();
    notice_ = nullptr;
    closingKey_ = SDL_SCANCODE_UNKNOWN;
    closingButton_ = -1;
    noMenu_.clear();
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
