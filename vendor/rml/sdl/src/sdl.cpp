/*
 * Answers the document layer's requests for time, cursors, clipboard and text input with SDL
 * calls, and carries SDL events the other way, into a context's input methods. The caller hands
 * InputEventHandler one event at a time; it converts keys, buttons and modifiers to the layer's
 * own numbering and scales pointer positions from window coordinates to pixels. Its result is true
 * when the event is still free for the rest of the program. The two halves share no state: the
 * interface object keeps a window and its cursors, the handler keeps nothing between events.
 */
#include "rml/sdl.h"

namespace {

// Indexes both cursors_ and the kSystem table, so a new slot needs an entry in each, in the same
// order.
enum CursorSlot { kDefault, kText, kPointer, kCross };

} // namespace

SystemInterface_SDL::SystemInterface_SDL(SDL_Window* window) : window_(window) {}

SystemInterface_SDL::~SystemInterface_SDL() {
    for (SDL_Cursor* c : cursors_)
        if (c) SDL_DestroyCursor(c);
}

double SystemInterface_SDL::GetElapsedTime() { return static_cast<double>(SDL_GetTicks()) / 1000.0; }

// Cursors are created on first use and kept until the destructor. An unknown name takes the
// default slot; if creation fails, the current cursor stays and the next call tries again.
void SystemInterface_SDL::SetMouseCursor(const Rml::String& name) {
    CursorSlot slot = name == "text" ? kText : name == "pointer" ? kPointer : name == "cross" ? kCross : kDefault;
    static constexpr SDL_SystemCursor kSystem[] = {SDL_SYSTEM_CURSOR_DEFAULT, SDL_SYSTEM_CURSOR_TEXT,
                                                   SDL_SYSTEM_CURSOR_POINTER, SDL_SYSTEM_CURSOR_CROSSHAIR};
    if (!cursors_[slot]) cursors_[slot] = SDL_CreateSystemCursor(kSystem[slot]);
    if (cursors_[slot]) SDL_SetCursor(cursors_[slot]);
}

void SystemInterface_SDL::SetClipboardText(const Rml::String& text) { SDL_SetClipboardText(text.c_str()); }

void SystemInterface_SDL::GetClipboardText(Rml::String& text) {
    // SDL hands over an allocated copy, which has to be given back with SDL_free; that call
    // accepts null.
    char* clip = SDL_GetClipboardText();
    text = clip ? clip : "";
    SDL_free(clip);
}

void SystemInterface_SDL::ActivateKeyboard(Rml::Vector2f caret, float line_height) {
    if (!window_) return;
    SDL_Rect area{static_cast<int>(caret.x), static_cast<int>(caret.y), 1, static_cast<int>(line_height)};
    SDL_SetTextInputArea(window_, &area, 0);
    SDL_StartTextInput(window_);
}

void SystemInterface_SDL::DeactivateKeyboard() {
    if (window_) SDL_StopTextInput(window_);
}

namespace RmlSDL {

Rml::Input::KeyIdentifier ConvertKey(SDL_Keycode key) {
    using namespace Rml::Input;
    // Relies on the KI_ letters, digits and function keys running without gaps, as SDL's do:
    // SDLK_C becomes KI_A + 2.
    if (key >= SDLK_A && key <= SDLK_Z) return static_cast<KeyIdentifier>(KI_A + static_cast<int>(key - SDLK_A));
    if (key >= SDLK_0 && key <= SDLK_9) return static_cast<KeyIdentifier>(KI_0 + static_cast<int>(key - SDLK_0));
    if (key >= SDLK_F1 && key <= SDLK_F12) return static_cast<KeyIdentifier>(KI_F1 + static_cast<int>(key - SDLK_F1));
    switch (key) {
    case SDLK_SPACE: return KI_SPACE;
    case SDLK_BACKSPACE: return KI_BACK;
    case SDLK_TAB: return KI_TAB;
    case SDLK_RETURN: return KI_RETURN;
    case SDLK_KP_ENTER: return KI_NUMPADENTER;
    case SDLK_ESCAPE: return KI_ESCAPE;
    case SDLK_PAGEUP: return KI_PRIOR;
    case SDLK_PAGEDOWN: return KI_NEXT;
    case SDLK_END: return KI_END;
    case SDLK_HOME: return KI_HOME;
    case SDLK_LEFT: return KI_LEFT;
    case SDLK_UP: return KI_UP;
    case SDLK_RIGHT: return KI_RIGHT;
    case SDLK_DOWN: return KI_DOWN;
    case SDLK_INSERT: return KI_INSERT;
    case SDLK_DELETE: return KI_DELETE;
    default: return KI_UNKNOWN;
    }
}

int ConvertModifiers(SDL_Keymod m) {
    int out = 0;
    if (m & SDL_KMOD_CTRL) out |= Rml::Input::KM_CTRL;
    if (m & SDL_KMOD_SHIFT) out |= Rml::Input::KM_SHIFT;
    if (m & SDL_KMOD_ALT) out |= Rml::Input::KM_ALT;
    if (m & SDL_KMOD_GUI) out |= Rml::Input::KM_META;
    return out;
}

namespace {

// Pixels per window coordinate. SDL reports 0 on failure, which would collapse positions to the
// origin, so 1 stands in.
float Density(SDL_Window* window) {
    float d = window ? SDL_GetWindowPixelDensity(window) : 1.f;
    return d > 0.f ? d : 1.f;
}

int Button(Uint8 sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return 3;
    }
}

} // namespace

bool InputEventHandler(Rml::Context* context, SDL_Window* window, SDL_Event& e) {
    if (!context) return true;
    const int mods = ConvertModifiers(SDL_GetModState());
    switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION: {
        float d = Density(window);
        return context->ProcessMouseMove(static_cast<int>(e.motion.x * d), static_cast<int>(e.motion.y * d), mods);
    }
    case SDL_EVENT_MOUSE_BUTTON_DOWN: {
        float d = Density(window);
        // Moving first makes the press land on what lies under its own position, even if no motion
        // event came before. At density 2, a press at (100, 40) goes in as (200, 80).
        context->ProcessMouseMove(static_cast<int>(e.button.x * d), static_cast<int>(e.button.y * d), mods);
        return context->ProcessMouseButtonDown(Button(e.button.button), mods);
    }
    case SDL_EVENT_MOUSE_BUTTON_UP: {
        float d = Density(window);
        context->ProcessMouseMove(static_cast<int>(e.button.x * d), static_cast<int>(e.button.y * d), mods);
        return context->ProcessMouseButtonUp(Button(e.button.button), mods);
    }
    // SDL counts wheel movement away from the user as positive; the context gets the opposite
    // sign.
    case SDL_EVENT_MOUSE_WHEEL: return context->ProcessMouseWheel(-e.wheel.y, mods);
    case SDL_EVENT_WINDOW_MOUSE_LEAVE: context->ProcessMouseLeave(); return true;
    case SDL_EVENT_KEY_DOWN:
        return context->ProcessKeyDown(ConvertKey(e.key.key), ConvertModifiers(e.key.mod));
    case SDL_EVENT_KEY_UP: return context->ProcessKeyUp(ConvertKey(e.key.key), ConvertModifiers(e.key.mod));
    case SDL_EVENT_TEXT_INPUT: return context->ProcessTextInput(e.text.text ? e.text.text : "");
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED: {
        int w = 0, h = 0;
        // The size is read from the window in pixels because the resized event carries window
        // coordinates. If the query fails, the context keeps its dimensions.
        if (window && SDL_GetWindowSizeInPixels(window, &w, &h)) context->SetDimensions({w, h});
        return true;
    }
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
        if (window) context->SetDensityIndependentPixelRatio(SDL_GetWindowDisplayScale(window));
        return true;
    default: return true;
    }
}

} // namespace RmlSDL
