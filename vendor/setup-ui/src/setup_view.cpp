/*
 * Shows a Session through an RmlUi page drawn by SDL, in a window or on an offscreen surface, and
 * turns input into queued requests. open() builds the layers from SDL up to the page, and close()
 * takes them down from the page to SDL. Each frame() passes SDL events to handle(), copies the
 * session's state into the page, draws, presents and then lets the session validate. Clicks, keys
 * and window closing only add to the queue that poll() empties; acting on them is the caller's
 * part.
 */
#include "setup_view.h"

#include "sdl_rml_renderer.h"
#include "setup_interfaces.h"
#include "setup_view_testing.h"

#include "rml/core.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace setup_ui {

namespace {

// Tried in this order when no font path is given.
const std::vector<std::string> kFontCandidates = {
    "/system/fonts/Roboto-Regular.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/noto-sans/NotoSans-Regular.ttf",
    "/Library/Fonts/Arial.ttf",
    "/System/Library/Fonts/Helvetica.ttc",
};

// The working list is a copy, so tests can replace it and kFontCandidates still has the original
// to restore.
std::vector<std::string>& fontCandidates() {
    static std::vector<std::string> candidates = kFontCandidates;
    return candidates;
}

// SDL 3.4 lets a renderer give every new texture a scale mode; before it there is none to give. The
// render interface still sets linear on each texture it makes, so no texture of the page keeps this one.
void useNearestTextureScaling(SDL_Renderer* renderer) {
#if SDL_VERSION_ATLEAST(3, 4, 0)
    SDL_SetDefaultTextureScaleMode(renderer, SDL_SCALEMODE_NEAREST);
#else
    (void)renderer;
#endif
}

// SDL keeps one last error, which later SDL calls may replace. As an argument of fail() this runs
// before close() does, so the text is still the one from the failed call.
std::string sdlError(const char* what) {
    return std::string(what) + SDL_GetError();
}

} // namespace

namespace testing {

// Takes effect at the next open() that has no font path of its own.
void set_font_candidates(std::vector<std::string> paths) {
    fontCandidates() = std::move(paths);
}

void restore_font_candidates() {
    fontCandidates() = kFontCandidates;
}

} // namespace testing

// Holds everything open() creates. The SDL pointers are owned and freed in close(); the element
// pointers belong to the document and are valid only while it is open.
struct View::Impl {
    // A member's type must not be file-local: a batched build takes this file for a header.
    class ButtonListener : public Rml::EventListener {
    public:
        ButtonListener(std::vector<Request>& queue, Request kind) : queue_(queue), kind_(kind) {}
        // Only notes the request, so no caller's code runs in the middle of RmlUi's event
        // handling.
        void ProcessEvent(Rml::Event&) override { queue_.push_back(kind_); }

    private:
        std::vector<Request>& queue_;
        Request kind_;
    };

    // Held by reference, so the session must outlive the view.
    Session& session;
    ViewOptions options;
    SDL_Window* window = nullptr;
    SDL_Surface* surface = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::unique_ptr<SdlRmlRenderer> render;
    std::unique_ptr<SetupSystemInterface> system;
    std::unique_ptr<SetupFileInterface> files;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    Rml::Element* title = nullptr;
    Rml::Element* message = nullptr;
    Rml::Element* hint = nullptr;
    Rml::Element* footer = nullptr;
    Rml::Element* browse = nullptr;
    Rml::Element* rows = nullptr;
    Rml::Element* status = nullptr;
    Rml::Element* start = nullptr;
    Rml::Element* again = nullptr;
    Rml::Element* chooser = nullptr;
    Rml::Element* progress = nullptr;
    Rml::Element* progress_fill = nullptr;
    // Declared before the three listeners, which keep a reference to it.
    std::vector<Request> queue;
    // RmlUi reads the font from these bytes for as long as it is up, so they live here and not in
    // loadFont().
    std::vector<Rml::byte> font;
    ButtonListener browse_clicked{queue, Request::choose_files};
    // Asks for the same as the browse button; the view itself does not reset the session.
    ButtonListener again_clicked{queue, Request::choose_files};
    ButtonListener start_clicked{queue, Request::start};
    std::string last_error;
    // These flags record how far open() got, so that close() undoes just that much.
    bool video_initialised = false;
    bool running = false;
    bool rml_initialised = false;
    bool interfaces_installed = false;

    Impl(Session& s, ViewOptions o) : session(s), options(std::move(o)) {}

    // Undoes the part of open() already done, then keeps the reason. close() leaves last_error
    // alone, so it can be read until the next open().
    bool fail(std::string why, View& view) {
        view.close();
        last_error = std::move(why);
        return false;
    }

    bool loadFont() {
        std::string path = options.font_path;
        if (path.empty()) {
            // The first candidate that can be opened is settled on; if it then fails to load, the
            // later ones are not tried.
            for (const std::string& candidate : fontCandidates())
                if (std::ifstream(candidate, std::ios::binary).is_open()) {
                    path = candidate;
                    break;
                }
            if (path.empty()) {
                last_error = "no usable UI font was found; name one in ViewOptions::font_path";
                return false;
            }
        }
        // The whole file, or nothing: a folder, an empty file or one that reads short is not a font to
        // hand on.
        std::error_code ec;
        const std::uintmax_t size =
            std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
        std::ifstream in(path, std::ios::binary);
        font.clear();
        if (!ec && size > 0 && in.is_open()) {
            font.resize(static_cast<std::size_t>(size));
            in.read(reinterpret_cast<char*>(font.data()), static_cast<std::streamsize>(size));
        }
        // An empty file would pass the count test with 0 equal to 0, so the buffer is tested as
        // well.
        if (font.empty() || static_cast<std::uintmax_t>(in.gcount()) != size) {
            font.clear();
            last_error = "the UI font could not be read: " + path;
            return false;
        }
        // The sheet's font-family uses this same name, and the last argument makes the face the
        // fallback too.
        if (!Rml::LoadFontFace(Rml::Span<const Rml::byte>(font.data(), font.size()), "setup",
                               Rml::Style::FontStyle::Normal, Rml::Style::FontWeight::Normal, true)) {
            last_error = "the UI font could not be loaded: " + path;
            return false;
        }
        return true;
    }

    // Sets dp ratio and page size together, at open() and after each change of window size or
    // display scale. A positive display_scale option wins, then the window's own scale, then 1 if
    // SDL reports none.
    void applyScaleAndDimensions() {
        if (context == nullptr) return;
        float scale = options.display_scale;
        if (scale <= 0 && window != nullptr) scale = SDL_GetWindowDisplayScale(window);
        if (scale <= 0) scale = 1;
        // The page is not scaled below its natural size: a scale of 0.5 is used as 1.
        context->SetDensityIndependentPixelRatio(std::max(1.f, scale));
        // The page is laid out in pixels, not window units: a window 960 wide at density 2 gives
        // 1920.
        int w = 0, h = 0;
        if (window != nullptr)
            SDL_GetWindowSizeInPixels(window, &w, &h);
        else if (surface != nullptr)
            w = surface->w, h = surface->h;
        context->SetDimensions({w, h});
    }

    // SDL gives mouse positions in window units, so handle() multiplies by this to reach the
    // page's pixels: 100 at density 2 becomes 200.
    float pixelDensity() const {
        return window != nullptr ? SDL_GetWindowPixelDensity(window) : 1;
    }

    void pointerAt(float x, float y) {
        context->ProcessMouseMove(static_cast<int>(x), static_cast<int>(y), 0);
    }

    void handle(const SDL_Event& event) {
        switch (event.type) {
        case SDL_EVENT_QUIT:
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            // Closing is only asked for; the view runs on until finish() or close() is called.
            queue.push_back(Request::close);
            break;
        case SDL_EVENT_WINDOW_RESIZED:
        case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
        case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
            applyScaleAndDimensions();
            break;
        case SDL_EVENT_KEY_DOWN:
            // Only these keys mean anything here; none reaches the document layer.
            if (event.key.key == SDLK_RETURN || event.key.key == SDLK_SPACE || event.key.key == SDLK_KP_ENTER) {
                // The confirming keys do what fits the moment: start once the set is ready or
                // accepted, otherwise choose files.
                const Status s = session.status();
                queue.push_back(s == Status::ready || s == Status::accepted ? Request::start : Request::choose_files);
            } else if (event.key.key == SDLK_ESCAPE) {
                queue.push_back(Request::close);
            }
            break;
        case SDL_EVENT_MOUSE_MOTION:
            pointerAt(event.motion.x * pixelDensity(), event.motion.y * pixelDensity());
            break;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            // The pointer is moved first because RmlUi presses whatever it last found under it.
            // The button number is not looked at, so each mouse button acts as the first one.
            pointerAt(event.button.x * pixelDensity(), event.button.y * pixelDensity());
            context->ProcessMouseButtonDown(0, 0);
            break;
        case SDL_EVENT_MOUSE_BUTTON_UP:
            context->ProcessMouseButtonUp(0, 0);
            break;
        case SDL_EVENT_FINGER_DOWN:
        case SDL_EVENT_FINGER_UP:
        case SDL_EVENT_FINGER_MOTION: {
            const Rml::Vector2i size = context->GetDimensions();
            // Finger positions run from 0 to 1 across the window: 0.5 on a page 1280 wide is 640.
            // The touch then acts as the mouse would.
            pointerAt(event.tfinger.x * static_cast<float>(size.x), event.tfinger.y * static_cast<float>(size.y));
            if (event.type == SDL_EVENT_FINGER_DOWN) context->ProcessMouseButtonDown(0, 0);
            if (event.type == SDL_EVENT_FINGER_UP) context->ProcessMouseButtonUp(0, 0);
            break;
        }
        default:
            // Nothing else (the wheel, text input, dropped files) is forwarded.
            break;
        }
    }

    // Encoding makes a "<" in a label, file name or verdict appear as text and not start an
    // element.
    static void setText(Rml::Element* element, const std::string& text) {
        if (element != nullptr) element->SetInnerRML(Rml::StringUtilities::EncodeRml(text));
    }

    // Copies the session's state into the page. The session sends no notice of changes, so this is
    // done anew each frame.
    void refresh() {
        const Status s = session.status();
        // The class changes the look only: a click on the greyed button still queues
        // Request::start, so the reader of poll() has to look at the session's status.
        if (start != nullptr) start->SetClass("disabled", s != Status::ready && s != Status::accepted);
        if (again != nullptr) again->SetProperty("visibility", s == Status::collecting ? "hidden" : "visible");
        if (chooser != nullptr) chooser->SetProperty("visibility", s == Status::accepted ? "hidden" : "visible");
        if (status != nullptr) {
            status->SetClass("rejected", s == Status::rejected);
            status->SetClass("accepted", s == Status::accepted);
            setText(status, session.message());
        }
        const double p = session.progress();
        // The fraction is cut off, so 0.999 shows 99% and only 1 fills the bar.
        if (progress_fill != nullptr)
            progress_fill->SetProperty("width", std::to_string(static_cast<int>(p * 100)) + "%");
        if (progress != nullptr) {
            progress->SetProperty("visibility", p > 0 ? "visible" : "hidden");
            progress->SetClass("running", p > 0);
        }
        if (rows != nullptr) {
            // The rows are replaced as a whole each time, so no pointer to an element inside them
            // may be kept between frames.
            std::string markup;
            for (const Entry& entry : session.entries()) {
                markup += entry.provided ? "<div class=\"row provided\">" : "<div class=\"row\">";
                markup += "<span class=\"mark\"></span><span class=\"label\">";
                markup += Rml::StringUtilities::EncodeRml(entry.label);
                markup += "</span></div>";
            }
            rows->SetInnerRML(markup);
        }
    }

    void draw() {
        // Update() settles style and layout, which Render() draws from, so it has to come first.
        context->Update();
        // Keeps a clip rectangle left by the previous frame out of this one.
        SDL_SetRenderClipRect(renderer, nullptr);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        context->Render();
    }
};

View::View(Session& session, ViewOptions options) : impl_(std::make_unique<Impl>(session, std::move(options))) {}

View::~View() {
    close();
}

// Starts from a closed view, so it can be called again after a failure or to reopen. Each step
// depends on the one before, and each failure leaves through fail(), which takes the earlier steps
// back.
bool View::open() {
    close();
    Impl& v = *impl_;
    v.last_error.clear();
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return v.fail(sdlError("SDL video is unavailable: "), *this);
    v.video_initialised = true;

    // Smaller wishes are raised to 320 by 240. A window is then cut to the display's usable area,
    // so 1280 by 720 on a usable 1024 by 700 opens at 1024 by 700; the offscreen surface is not
    // cut.
    int w = std::max(v.options.width, 320);
    int h = std::max(v.options.height, 240);
    if (v.options.hidden) {
        v.surface = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888);
        if (v.surface == nullptr) return v.fail(sdlError("the offscreen setup surface could not be created: "), *this);
        v.renderer = SDL_CreateSoftwareRenderer(v.surface);
        if (v.renderer == nullptr)
            return v.fail(sdlError("the offscreen setup renderer could not be created: "), *this);
    } else {
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable) && usable.w > 0 && usable.h > 0) {
            w = std::min(w, usable.w);
            h = std::min(h, usable.h);
        }
        SDL_WindowFlags flags = SDL_WINDOW_HIGH_PIXEL_DENSITY;
        if (v.options.resizable) flags |= SDL_WINDOW_RESIZABLE;
        v.window = SDL_CreateWindow(v.options.title.c_str(), w, h, flags);
        if (v.window == nullptr) return v.fail(sdlError("the setup window could not be created: "), *this);
        // A missing icon is logged and does not stop the setup.
        if (v.options.icon != nullptr && !SDL_SetWindowIcon(v.window, v.options.icon))
            SDL_Log("setup_ui: the window icon was not applied: %s", SDL_GetError());
        v.renderer = SDL_CreateRenderer(v.window, nullptr);
        // Falls back to SDL's software renderer when no default one can be made.
        if (v.renderer == nullptr) v.renderer = SDL_CreateRenderer(v.window, "software");
        if (v.renderer == nullptr) return v.fail(sdlError("the setup surface could not be created: "), *this);
    }

    useNearestTextureScaling(v.renderer);
    v.render = std::make_unique<SdlRmlRenderer>(v.renderer);
    v.system = std::make_unique<SetupSystemInterface>();
    v.files = std::make_unique<SetupFileInterface>();
    // A layer someone else brought up keeps its own interfaces.
    if (Rml::IsInitialised()) return v.fail("RmlUi could not be initialised", *this);
    Rml::SetRenderInterface(v.render.get());
    Rml::SetSystemInterface(v.system.get());
    Rml::SetFileInterface(v.files.get());
    // Set only once the interfaces are this view's, so close() does not remove those of a layer
    // brought up elsewhere.
    v.interfaces_installed = true;
    if (!Rml::Initialise()) return v.fail("RmlUi could not be initialised", *this);
    v.rml_initialised = true;

    // Fonts can be loaded only after Rml::Initialise(), and the page needs one before its text can
    // be laid out.
    if (!v.loadFont()) return v.fail(v.last_error, *this);

    v.context = Rml::CreateContext("setup", {w, h});
    if (v.context == nullptr) return v.fail("the setup context could not be created", *this);
    // Replaces the size given to CreateContext(), which was in window units, with the size in
    // pixels.
    v.applyScaleAndDimensions();

    v.document = v.context->LoadDocument("setup.rml");
    if (v.document == nullptr) return v.fail("the setup document could not be loaded", *this);
    v.document->Show();

    Rml::ElementDocument& d = *v.document;
    // Looked up once and kept until close(). This holds because the elements whose contents are
    // replaced later contain none of the others kept here.
    v.title = d.GetElementById("title");
    v.message = d.GetElementById("message");
    v.hint = d.GetElementById("hint");
    v.footer = d.GetElementById("footer");
    v.browse = d.GetElementById("browse");
    v.rows = d.GetElementById("rows");
    v.status = d.GetElementById("status");
    v.start = d.GetElementById("start");
    v.again = d.GetElementById("again");
    v.chooser = d.GetElementById("chooser");
    v.progress = d.GetElementById("progress");
    v.progress_fill = d.GetElementById("progress-fill");
    // The listeners are members of Impl, so they outlive the document that calls them.
    if (v.browse != nullptr) v.browse->AddEventListener(Rml::EventId::Click, &v.browse_clicked);
    if (v.again != nullptr) v.again->AddEventListener(Rml::EventId::Click, &v.again_clicked);
    if (v.start != nullptr) v.start->AddEventListener(Rml::EventId::Click, &v.start_clicked);

    // The caller's wording is written once here; refresh() deals only with what changes.
    const Config& config = v.session.config();
    Impl::setText(v.title, config.title);
    Impl::setText(v.message, config.message);
    Impl::setText(v.hint, config.hint);
    Impl::setText(v.footer, config.footer);
    Impl::setText(v.browse, config.browse_label);

    v.running = true;
    // Lets a capture() made before the first frame() show the session's state already.
    v.refresh();
    return true;
}

bool View::running() const {
    return impl_->running;
}

// Hands over the requests in order of arrival and leaves the queue empty. Neither finish() nor
// close() empties it.
std::vector<Request> View::poll() {
    return std::exchange(impl_->queue, {});
}

void View::frame() {
    Impl& v = *impl_;
    if (!v.running) return;
    SDL_Event event;
    while (SDL_PollEvent(&event))
        v.handle(event);
    v.refresh();
    v.draw();
    SDL_RenderPresent(v.renderer);
    // Comes after presenting, so the completed rows are on screen while the validator works; its
    // verdict appears in the next frame.
    v.session.validate_if_ready();
}

// Stops frame() from doing anything, but the window stays until close() or the destructor.
void View::finish() {
    impl_->running = false;
}

// Takes down whatever exists and resets each pointer and flag, so a second call finds nothing to
// do. The order matters: each thing goes before what it was built on.
void View::close() {
    Impl& v = *impl_;
    if (v.document != nullptr) v.document->Close();
    v.document = nullptr;
    if (v.context != nullptr) Rml::RemoveContext("setup");
    v.context = nullptr;
    v.title = v.message = v.hint = v.footer = v.browse = v.rows = nullptr;
    v.status = v.start = v.again = v.chooser = v.progress = v.progress_fill = nullptr;
    // Shutdown() still calls the render interface to release geometry and textures, so that object
    // must be alive here. If Initialise() failed, only the pointers have to be withdrawn, or they
    // would outlast their objects.
    if (v.rml_initialised) {
        Rml::Shutdown();
    } else if (v.interfaces_installed) {
        Rml::SetRenderInterface(nullptr);
        Rml::SetSystemInterface(nullptr);
        Rml::SetFileInterface(nullptr);
    }
    v.rml_initialised = v.interfaces_installed = false;
    // Before the renderer its textures belong to, and before the video part that the cursors need.
    v.render.reset();
    v.system.reset();
    v.files.reset();
    if (v.renderer != nullptr) SDL_DestroyRenderer(v.renderer);
    v.renderer = nullptr;
    if (v.window != nullptr) SDL_DestroyWindow(v.window);
    v.window = nullptr;
    if (v.surface != nullptr) SDL_DestroySurface(v.surface);
    v.surface = nullptr;
    if (v.video_initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    v.video_initialised = false;
    v.running = false;
}

const std::string& View::last_error() const {
    return impl_->last_error;
}

bool View::capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
    Impl& v = *impl_;
    pixels.clear();
    width = height = 0;
    if (v.renderer == nullptr || v.context == nullptr) return false;
    // Draws afresh without presenting, because the content of a window's back buffer is not
    // dependable after a present.
    v.draw();
    SDL_Surface* shot = SDL_RenderReadPixels(v.renderer, nullptr);
    if (shot == nullptr) return false;
    // The renderer's own format may differ; after this each pixel is one 32-bit value with alpha
    // in the top byte.
    SDL_Surface* argb = SDL_ConvertSurface(shot, SDL_PIXELFORMAT_ARGB8888);
    SDL_DestroySurface(shot);
    if (argb == nullptr) return false;
    width = argb->w;
    height = argb->h;
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Copied row by row because a surface row may be padded. At width 3 a row has 12 bytes of
    // pixels; with a pitch of 16, row 2 is read from byte 32 and written to pixels[6].
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                    static_cast<const std::uint8_t*>(argb->pixels) + static_cast<std::size_t>(y) * static_cast<std::size_t>(argb->pitch),
                    static_cast<std::size_t>(width) * 4);
    SDL_DestroySurface(argb);
    return true;
}

} // namespace setup_ui
