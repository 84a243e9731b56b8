#pragma once
// The setup screen: a session shown as one page (heading, lead text, a row per wanted file, a choose
// button and its hint, a progress bar, a status line, start and choose-again buttons, a footer) in a
// window of its own with an SDL renderer, or hidden, on an offscreen surface with a software renderer.
// It brings the document layer up and down by itself. It shows no file dialog and opens none of the
// player's files: what the player asks for comes out of poll() as requests for the caller to act on.
// It borrows the session, which must outlive it.
// One thread; frame() takes every pending SDL event, whichever window it concerns.
#include "setup_session.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

struct ViewOptions {
    std::string title;   // window title
    int width = 960;     // wanted size in window coordinates (pixels when hidden); raised to at least
                         // 320 × 240, then a window's is held within the primary display's usable area
    int height = 540;
    bool resizable = true;
    std::string font_path;     // the UI font; empty = the first of the usual system fonts found
    float display_scale = 0;   // density scale, at least 1; 0 or less = the window's (1 when hidden)
    SDL_Surface* icon = nullptr; // window icon (borrowed), may be null
    bool hidden = false;       // draw offscreen, without a window
};

enum class Request : std::uint8_t {
    choose_files = 0,
    start = 1,
    close = 2,
};

class View {
public:
    View(Session& session, ViewOptions options);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Opens the window (or surface), the document layer and the page. On false last_error() says why
    // and nothing stays open.
    bool open();
    // True from a successful open until finish or close.
    bool running() const;
    // The requests queued since the last poll, in arrival order.
    std::vector<Request> poll();
    // Handles pending events, refreshes the page from the session, draws and presents, then lets the
    // session judge a complete set.
    void frame();
    // Stops running; the caller then closes.
    void finish();
    // Releases everything; safe to repeat.
    void close();
    const std::string& last_error() const;
    // Draws the page once and reads it back, top row first, one ARGB8888 value per pixel.
    bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace setup_ui
