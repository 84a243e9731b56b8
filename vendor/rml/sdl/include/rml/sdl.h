#pragma once
// The document layer over SDL3 (3.2): a system interface over a window (time, cursors, clipboard, and
// SDL text input started while a text field has focus) and the translation of SDL events into a
// context's input calls. Main thread only.
#include "rml/core.h"
#include "rml/input.h"

#include <SDL3/SDL.h>

class SystemInterface_SDL : public Rml::SystemInterface {
public:
    explicit SystemInterface_SDL(SDL_Window* window = nullptr);
    ~SystemInterface_SDL() override;
    SystemInterface_SDL(const SystemInterface_SDL&) = delete;
    SystemInterface_SDL& operator=(const SystemInterface_SDL&) = delete;

    void SetWindow(SDL_Window* window) { window_ = window; }

    double GetElapsedTime() override;
    void SetMouseCursor(const Rml::String& cursor_name) override;
    void SetClipboardText(const Rml::String& text) override;
    void GetClipboardText(Rml::String& text) override;
    void ActivateKeyboard(Rml::Vector2f caret_position, float line_height) override;
    void DeactivateKeyboard() override;

private:
    SDL_Window* window_;
    SDL_Cursor* cursors_[4] = {};
};

namespace RmlSDL {
// Feeds one SDL event to the context; false when the context consumed it.
bool InputEventHandler(Rml::Context* context, SDL_Window* window, SDL_Event& event);
Rml::Input::KeyIdentifier ConvertKey(SDL_Keycode key);
int ConvertModifiers(SDL_Keymod modifiers);
} // namespace RmlSDL
