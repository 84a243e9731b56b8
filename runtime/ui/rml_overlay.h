#pragma once
// The menu overlay of one Game: one document-layer context ("zentrix_menu#N"), the menu document over
// it and, while a bug report is written, the report form. It comes up lazily, the first time the Game's
// render state brings the device up or builds a picture, at the render sink's size. While it is live the
// host input hands it every event it drains but the full-screen keys, which the host input takes itself;
// while the menu or the form is shown it holds the player's input (the game reads an idle pad but keeps
// running). The render state asks it to draw once per shown picture and once per present shot, inside
// that picture's render pass. Main thread only.
#include "psx/present/pixel_size.h"

#include <SDL3/SDL.h>

#include <memory>
#include <string>

class Game;

namespace Rml {
class Context;
} // namespace Rml

namespace bug_report {
class Form;
class Draft;
} // namespace bug_report

namespace psx::ui {

class MenuDocument;
class RmlUiLibrary;

class RmlOverlay {
public:
    RmlOverlay();
    // Shuts the overlay down, then drops whatever form and document remain.
    virtual ~RmlOverlay();
    RmlOverlay(const RmlOverlay&) = delete;
    RmlOverlay& operator=(const RmlOverlay&) = delete;

    // The Game whose menu this is (borrowed); the Game stores itself here when it is built.
    void bindGame(Game* game) { game_ = game; }
    Game* game() const { return game_; }

    // Brings the overlay up over the library at the sink's size; nothing when it is up already or the
    // library did not initialise, and it stays down when the context cannot be made.
    void init(RmlUiLibrary& library, psx::present::PixelSize sink);

    // The three operations the host input calls; virtual so that the host input's own tests can stand
    // a recording overlay in.
    // Takes one host event: all of it to the form while one is open; else the menu toggles and the
    // layer's debugger key, then, only while the menu is shown, key and button navigation and the
    // layer's own input.
    virtual void event(const SDL_Event* event);
    // The form is open; or, with the menu document loaded, the menu is shown or a text field of the
    // context has focus: the game reads no input.
    virtual bool holdsInput() const;
    // The form is open or a text field has focus: no host hotkeys from the keyboard.
    virtual bool typingText() const;

    void setVisible(bool visible);
    bool visible() const;
    // The menu written to the log.
    void dumpMenu() const;

    // Before each display or pane build and each repaint: follows the present size and the display
    // scale, updates the menu.
    void newFrame();
    // Draws the context into the pass of the picture (size of the target), when the menu is shown or the
    // form is open. `target` is left invalid for the swapchain image; any other format (the present
    // shot's RGBA8 texture) draws through the render interface's RGBA8 pipeline.
    void recordGpu(SDL_GPUCommandBuffer* command_buffer, SDL_GPURenderPass* render_pass, int width, int height,
                   SDL_GPUTextureFormat target = SDL_GPU_TEXTUREFORMAT_INVALID);

    // The bug-report form in the overlay's context: the menu hides and every event goes to the form
    // until it is closed. Null when the overlay is not up; a form whose document did not load is kept
    // and returned all the same (it reports itself cancelled).
    bug_report::Form* showBugReport(const bug_report::Draft& draft);
    void closeBugReport();
    bug_report::Form* form() const { return form_.get(); }

    // Destroys the form and the menu, unloads the context's documents and removes the context.
    void shutdown();

    bool up() const { return up_; }
    Rml::Context* context() const { return context_; }
    MenuDocument* menu() const { return menu_.get(); }
    RmlUiLibrary* library() const { return library_; }
    bool formOpen() const { return form_ != nullptr; }

private:
    bool menuShown() const;

    Game* game_ = nullptr;
    bool up_ = false;
    RmlUiLibrary* library_ = nullptr;
    Rml::Context* context_ = nullptr;
    // Kept apart: the context may be gone (the layer shut down first) when the overlay goes.
    std::string contextName_;
    std::unique_ptr<MenuDocument> menu_;
    // Deleted through a function the source file gives, where the type is complete: it is not here.
    std::unique_ptr<bug_report::Form, void (*)(bug_report::Form*)> form_{nullptr, nullptr};
};

} // namespace psx::ui
