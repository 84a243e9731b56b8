// The setup view hidden, on an offscreen surface with a software renderer: what it draws and where,
// how the caller's wording and the session's state reach the page, which requests keys, clicks and
// close requests queue and what else it passes over, the page at small sizes, and its refusals to open.
#include "setup_interfaces.h"
#include "setup_view.h"
#include "setup_view_testing.h"

#include "temp_dir.h"

#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using setup_ui::Request;
using setup_ui::Status;

constexpr std::uint32_t kBackground = 0xFF0B0E14; // the page's #0b0e14, opaque

setup_ui::Config discConfig() {
    setup_ui::Config config;
    config.title = "Testgame setup";
    config.message = "Testgame needs your TEST_001.01 disc image.";
    config.hint = "A .chd image of the original disc.";
    config.footer = "The original game is not included.";
    config.files = {{"disc", "", "Game disc"}};
    config.adopt_in_place = true;
    config.browse_label = "Choose disc image";
    config.accepted_message = "Disc accepted.";
    return config;
}

setup_ui::Config threeFiles() {
    setup_ui::Config config;
    config.title = "Files";
    config.files = {{"a", "a.bin", "First file"}, {"b", "b.bin", "Second file"}, {"c", "c.bin", "Third file"}};
    return config;
}

Rml::Element* element(const char* id) {
    Rml::Context* context = Rml::GetContext("setup");
    if (context == nullptr || context->GetNumDocuments() == 0) return nullptr;
    return context->GetDocument(0)->GetElementById(id);
}

// The text a paragraph shows, entities decoded.
std::string shownText(const char* id) {
    Rml::Element* e = element(id);
    if (e == nullptr) return "<missing>";
    std::string text;
    for (int i = 0; i < e->GetNumChildren(); ++i)
        if (auto* t = dynamic_cast<Rml::ElementText*>(e->GetChild(i))) text += t->GetText();
    return text;
}

void save(const std::vector<std::uint32_t>& pixels, int w, int h, const std::string& name) {
    fs::create_directories(SETUP_UI_TEST_OUTPUT);
    SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, const_cast<std::uint32_t*>(pixels.data()), w * 4);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(IMG_SavePNG(s, (fs::path(SETUP_UI_TEST_OUTPUT) / name).c_str()));
    SDL_DestroySurface(s);
}

// Pixels in an element's box that are not the page's background.
int inked(const std::vector<std::uint32_t>& pixels, int w, int h, Rml::Element* e) {
    const Rml::Vector2f at = e->GetAbsoluteOffset();
    const Rml::Vector2f size = e->GetBoxSize();
    int count = 0;
    for (int y = std::max(0, static_cast<int>(at.y)); y < std::min(h, static_cast<int>(at.y + size.y)); ++y)
        for (int x = std::max(0, static_cast<int>(at.x)); x < std::min(w, static_cast<int>(at.x + size.x)); ++x)
            count += pixels[static_cast<std::size_t>(y) * w + x] != kBackground;
    return count;
}

void push(SDL_Event event) {
    ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
}

SDL_Event key(SDL_Keycode code) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = code;
    e.key.down = true;
    return e;
}

// The event's text is borrowed: it must outlive the frame that takes it.
SDL_Event typed(const std::string& text) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.text = text.c_str();
    return e;
}

SDL_Event dropped(const std::string& path) {
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_FILE;
    e.drop.data = path.c_str();
    return e;
}

SDL_Event ofType(SDL_EventType type) {
    SDL_Event e{};
    e.type = type;
    return e;
}

// Pixels in an element's box drawn in the page's green (#4fc98a, a provided file's mark) and in its
// red (#ff6b6b, a refusal).
struct Hues {
    int green = 0;
    int red = 0;
};

Hues hues(const std::vector<std::uint32_t>& pixels, int w, int h, Rml::Element* e) {
    const Rml::Vector2f at = e->GetAbsoluteOffset();
    const Rml::Vector2f size = e->GetBoxSize();
    Hues found;
    for (int y = std::max(0, static_cast<int>(at.y)); y < std::min(h, static_cast<int>(at.y + size.y)); ++y)
        for (int x = std::max(0, static_cast<int>(at.x)); x < std::min(w, static_cast<int>(at.x + size.x)); ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * w + x];
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
            found.green += g > 0xB0 && r < 0x90;
            found.red += r > 0xC0 && g < 0x90;
        }
    return found;
}

// A press and release of the mouse at the middle of an element.
void click(Rml::Element* e) {
    ASSERT_NE(e, nullptr);
    const Rml::Vector2f at = e->GetAbsoluteOffset();
    const Rml::Vector2f size = e->GetBoxSize();
    SDL_Event down{};
    down.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    down.button.button = SDL_BUTTON_LEFT;
    down.button.down = true;
    down.button.x = at.x + size.x / 2;
    down.button.y = at.y + size.y / 2;
    push(down);
    SDL_Event up = down;
    up.type = SDL_EVENT_MOUSE_BUTTON_UP;
    up.button.down = false;
    push(up);
}

class SetupView : public ::testing::Test {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        fs::create_directories(dir.path() / "disc-folder");
    }
    void TearDown() override {
        setup_ui::testing::restore_font_candidates();
        SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    }
    static setup_ui::ViewOptions hidden(int w = 960, int h = 540, float scale = 0) {
        setup_ui::ViewOptions options;
        options.title = "setup";
        options.width = w;
        options.height = h;
        options.display_scale = scale;
        options.hidden = true;
        return options;
    }
    zentrix::test::TempDir dir{"zentrix-setup-view"};
};

struct SizeCase {
    int width, height;
    int expect_width, expect_height;
    const char* png;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height;
}

class SetupViewSizes : public SetupView, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SetupViewSizes, CaptureIsTheWholeSurfaceWithHeadingAndRowsDrawn) {
    const SizeCase& c = GetParam();
    setup_ui::Session session(threeFiles(), {}, {});
    setup_ui::View view(session, hidden(c.width, c.height));
    ASSERT_TRUE(view.open()) << view.last_error();
    view.frame();
    std::vector<std::uint32_t> pixels{1, 2, 3};
    int w = -1, h = -1;
    ASSERT_TRUE(view.capture(pixels, w, h));
    EXPECT_EQ(w, c.expect_width);
    EXPECT_EQ(h, c.expect_height);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    save(pixels, w, h, c.png);
    EXPECT_EQ(pixels[0], kBackground);
    Rml::Element* title = element("title");
    ASSERT_NE(title, nullptr);
    EXPECT_GT(inked(pixels, w, h, title), 50);
    Rml::Element* rows = element("rows");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->GetNumChildren(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Rml::Element* row = rows->GetChild(i);
        // Each row is on the page and below the one before it.
        EXPECT_LT(row->GetAbsoluteOffset().y + row->GetBoxSize().y, static_cast<float>(h) + 0.5f);
        if (i > 0) {
            EXPECT_GT(row->GetAbsoluteOffset().y, rows->GetChild(i - 1)->GetAbsoluteOffset().y);
        }
        EXPECT_GT(inked(pixels, w, h, row), 100);
    }
    view.close();
    EXPECT_FALSE(view.capture(pixels, w, h));
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(w, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupViewSizes,
                         ::testing::Values(SizeCase{960, 540, 960, 540, "setup_960x540.png"},
                                           SizeCase{200, 540, 320, 540, "setup_200x540.png"},
                                           SizeCase{100, 100, 320, 240, "setup_100x100.png"}));

TEST_F(SetupView, WordingIsEscapedAndTheSessionIsShown) {
    setup_ui::Config config = discConfig();
    config.title = "A & B <setup>";
    config.hint = "";
    setup_ui::Session session(config, {}, [](const std::vector<setup_ui::StagedFile>&) {
        return std::string("disc-folder is not <Testgame> & \"friends\"");
    });
    setup_ui::View view(session, hidden());
    ASSERT_TRUE(view.open()) << view.last_error();
    view.frame();
    EXPECT_EQ(shownText("title"), "A & B <setup>");
    EXPECT_EQ(shownText("message"), "Testgame needs your TEST_001.01 disc image.");
    // An empty hint replaces the document's own text.
    EXPECT_EQ(element("hint")->GetInnerRML(), "");
    EXPECT_EQ(shownText("footer"), "The original game is not included.");
    EXPECT_EQ(shownText("browse"), "Choose disc image");
    EXPECT_TRUE(element("start")->IsClassSet("disabled"));
    EXPECT_EQ(element("again")->GetProperty("visibility")->ToString(), "hidden");
    EXPECT_FALSE(element("rows")->GetChild(0)->IsClassSet("provided"));

    std::string error;
    ASSERT_EQ(session.add_selected({dir.path() / "disc-folder"}, error), 1u) << error;
    view.frame(); // draws the complete set, then the session judges it
    EXPECT_EQ(session.status(), Status::rejected);
    view.frame();
    EXPECT_EQ(shownText("status"), "disc-folder is not <Testgame> & \"friends\"");
    EXPECT_TRUE(element("status")->IsClassSet("rejected"));
    EXPECT_FALSE(element("status")->IsClassSet("accepted"));
    // The file is there: its row says so, whatever the verdict on it.
    EXPECT_TRUE(element("rows")->GetChild(0)->IsClassSet("provided"));
    EXPECT_TRUE(element("start")->IsClassSet("disabled"));
    EXPECT_EQ(shownText("again"), "Choose different files");
    EXPECT_EQ(element("again")->GetProperty("visibility")->ToString(), "visible");
    EXPECT_EQ(element("chooser")->GetProperty("visibility")->ToString(), "visible");

    session.set_progress(0.427);
    view.frame();
    EXPECT_EQ(element("progress-fill")->GetProperty("width")->ToString(), "42%");
    EXPECT_TRUE(element("progress")->IsClassSet("running"));
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(view.capture(pixels, w, h));
    save(pixels, w, h, "setup_rejected.png");
    // The status line is drawn in its red.
    int red = 0;
    Rml::Element* status = element("status");
    const Rml::Vector2f at = status->GetAbsoluteOffset();
    for (int y = static_cast<int>(at.y); y < static_cast<int>(at.y + status->GetBoxSize().y); ++y)
        for (int x = static_cast<int>(at.x); x < static_cast<int>(at.x + status->GetBoxSize().x); ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * w + x];
            red += ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x90;
        }
    EXPECT_GT(red, 20);
    // The present file's mark is filled green beside the red verdict.
    const Hues mark = hues(pixels, w, h, element("rows")->GetChild(0)->GetChild(0));
    EXPECT_GT(mark.green, 100);
    EXPECT_EQ(mark.red, 0);
}

TEST_F(SetupView, AcceptedSetHidesTheChooserAndEnablesStart) {
    setup_ui::Session session(discConfig(), {}, [](const std::vector<setup_ui::StagedFile>&) { return std::string(); });
    setup_ui::View view(session, hidden());
    ASSERT_TRUE(view.open()) << view.last_error();
    std::string error;
    ASSERT_EQ(session.add_selected({dir.path() / "disc-folder"}, error), 1u);
    view.frame();
    ASSERT_EQ(session.status(), Status::accepted);
    view.frame();
    EXPECT_EQ(shownText("status"), "Disc accepted.");
    EXPECT_TRUE(element("status")->IsClassSet("accepted"));
    EXPECT_FALSE(element("start")->IsClassSet("disabled"));
    EXPECT_EQ(element("chooser")->GetProperty("visibility")->ToString(), "hidden");
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(view.capture(pixels, w, h));
    save(pixels, w, h, "setup_accepted.png");
    EXPECT_TRUE(element("rows")->GetChild(0)->IsClassSet("provided"));
    const Hues mark = hues(pixels, w, h, element("rows")->GetChild(0)->GetChild(0));
    EXPECT_GT(mark.green, 100);
    EXPECT_EQ(mark.red, 0);
}

TEST_F(SetupView, KeysClicksAndCloseRequestsQueueRequests) {
    setup_ui::Session session(discConfig(), {}, {});
    setup_ui::View view(session, hidden());
    ASSERT_TRUE(view.open()) << view.last_error();
    view.frame();
    EXPECT_TRUE(view.poll().empty());

    push(key(SDLK_RETURN));
    push(key(SDLK_A)); // reaches nothing
    push(key(SDLK_SPACE));
    push(key(SDLK_ESCAPE));
    push(ofType(SDL_EVENT_QUIT));
    push(ofType(SDL_EVENT_WINDOW_CLOSE_REQUESTED));
    SDL_Event held = key(SDLK_RETURN); // a held key's repeat is a key down like the first
    held.key.repeat = true;
    push(held);
    view.frame();
    EXPECT_EQ(view.poll(), (std::vector<Request>{Request::choose_files, Request::choose_files, Request::close,
                                                 Request::close, Request::close, Request::choose_files}));
    EXPECT_TRUE(view.poll().empty());
    // Close is a request: the view runs until the caller finishes it.
    EXPECT_TRUE(view.running());

    click(element("browse"));
    view.frame();
    click(element("start")); // disabled, but a click is still passed on
    view.frame();
    EXPECT_EQ(view.poll(), (std::vector<Request>{Request::choose_files, Request::start}));

    std::string error;
    ASSERT_EQ(session.add_selected({dir.path() / "disc-folder"}, error), 1u);
    view.frame();
    ASSERT_EQ(session.status(), Status::accepted);
    push(key(SDLK_RETURN));
    push(key(SDLK_KP_ENTER));
    view.frame();
    click(element("again"));
    view.frame();
    EXPECT_EQ(view.poll(), (std::vector<Request>{Request::start, Request::start, Request::choose_files}));

    view.finish();
    EXPECT_FALSE(view.running());
    push(key(SDLK_RETURN));
    view.frame(); // not running: nothing is taken
    EXPECT_TRUE(view.poll().empty());
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
}

// Counts the events of one kind that reach an element.
class Counter : public Rml::EventListener {
public:
    void ProcessEvent(Rml::Event&) override { ++count; }
    int count = 0;
};

// The page has no field to type into, and besides the keys and close requests above only the pointer,
// touches and changes of the window's size or scale reach the view: no key reaches the document layer,
// and the wheel, typed text and a dropped file ask for nothing and change nothing, even where the page
// could scroll.
TEST_F(SetupView, NothingElseReachesThePage) {
    setup_ui::Session session(threeFiles(), {}, {});
    setup_ui::View view(session, hidden(320, 240));
    ASSERT_TRUE(view.open()) << view.last_error();
    view.frame();
    Rml::ElementDocument* page = Rml::GetContext("setup")->GetDocument(0);
    Rml::ElementList fields;
    page->QuerySelectorAll(fields, "input");
    EXPECT_TRUE(fields.empty());
    page->SetProperty("height", "100%");
    page->SetProperty("overflow-y", "auto");
    view.frame();
    ASSERT_GT(page->GetScrollHeight(), page->GetClientHeight()) << "the page is taller than the window";
    Counter keys, texts, scrolls;
    page->AddEventListener(Rml::EventId::Keydown, &keys);
    page->AddEventListener(Rml::EventId::Textinput, &texts);
    page->AddEventListener(Rml::EventId::Scroll, &scrolls);

    for (const SDL_Keycode code : {SDLK_A, SDLK_TAB, SDLK_BACKSPACE, SDLK_DOWN, SDLK_PAGEDOWN, SDLK_RETURN})
        push(key(code));
    const std::string text = "/discs/game.chd", drop = "/discs/dropped.chd";
    push(typed(text));
    push(dropped(drop));
    SDL_Event wheel{};
    wheel.type = SDL_EVENT_MOUSE_WHEEL;
    wheel.wheel.y = -3;
    wheel.wheel.mouse_x = 160;
    wheel.wheel.mouse_y = 120;
    push(wheel);
    view.frame();
    EXPECT_EQ(view.poll(), std::vector<Request>{Request::choose_files}) << "only Return asks for something";
    EXPECT_EQ(keys.count, 0);
    EXPECT_EQ(texts.count, 0);
    EXPECT_EQ(scrolls.count, 0);
    EXPECT_EQ(page->GetScrollTop(), 0.f);
    EXPECT_EQ(session.status(), Status::collecting);
    page->RemoveEventListener(Rml::EventId::Keydown, &keys);
    page->RemoveEventListener(Rml::EventId::Textinput, &texts);
    page->RemoveEventListener(Rml::EventId::Scroll, &scrolls);
}

// A verdict naming a long file, with no blank to wrap at: the status line shows the whole text, broken
// across lines that stay inside the panel.
TEST_F(SetupView, ALongFileNameWrapsInsideThePanel) {
    const std::string file = "kestrava-europe-en-fr-de-es-it-disc-one-made-from-my-own-disc-in-the-spring.chd";
    const std::string verdict = file + " is not a CHD disc image";
    setup_ui::Session session(discConfig(), {}, [&](const std::vector<setup_ui::StagedFile>&) { return verdict; });
    setup_ui::View view(session, hidden(480, 360));
    ASSERT_TRUE(view.open()) << view.last_error();
    std::string error;
    ASSERT_EQ(session.add_selected({dir.path() / "disc-folder"}, error), 1u) << error;
    view.frame();
    view.frame();
    ASSERT_EQ(session.status(), Status::rejected);
    EXPECT_EQ(shownText("status"), verdict);
    const Rml::Vector2f at = element("panel")->GetAbsoluteOffset();
    const Rml::Vector2f size = element("panel")->GetBoxSize();
    const auto& runs = element("status")->GetChild(0)->GetTextRuns();
    EXPECT_GT(runs.size(), 1u);
    std::string drawn;
    for (const auto& run : runs) {
        EXPECT_GE(run.origin.x, at.x) << run.text;
        EXPECT_LE(run.origin.x + run.width, at.x + size.x) << run.text;
        EXPECT_LE(run.line_top + run.line_height, at.y + size.y) << run.text;
        drawn += run.text;
    }
    std::string unblanked = verdict;
    std::erase(unblanked, ' ');
    EXPECT_EQ(drawn, unblanked);
}

struct MediaCase {
    int width, height;
    float scale;
    float title_px;    // the heading's font size in pixels
    float progress_px; // the progress bar's height, idle and running
    float running_px;
};

void PrintTo(const MediaCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << "@" << c.scale;
}

class SetupViewMedia : public SetupView, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(SetupViewMedia, SmallSizesTightenThePage) {
    const MediaCase& c = GetParam();
    setup_ui::Session session(threeFiles(), {}, {});
    setup_ui::View view(session, hidden(c.width, c.height, c.scale));
    ASSERT_TRUE(view.open()) << view.last_error();
    view.frame();
    EXPECT_FLOAT_EQ(element("title")->GetComputedValues().font_size, c.title_px);
    EXPECT_FLOAT_EQ(element("progress")->GetBoxSize().y, c.progress_px);
    session.set_progress(0.5);
    view.frame();
    view.frame();
    EXPECT_FLOAT_EQ(element("progress")->GetBoxSize().y, c.running_px);
    // Nothing of the page runs off the bottom at the sizes it is made for.
    Rml::Element* actions = element("actions");
    EXPECT_LE(actions->GetAbsoluteOffset().y + actions->GetBoxSize().y, static_cast<float>(std::max(c.height, 240)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupViewMedia,
                         ::testing::Values(MediaCase{960, 720, 1, 34, 10, 10},    // no block
                                           MediaCase{960, 540, 1, 28, 10, 10},    // at most 560dp high
                                           MediaCase{600, 720, 1, 26, 10, 10},    // at most 640dp wide
                                           MediaCase{960, 400, 1, 22, 0, 8},      // at most 440dp high
                                           MediaCase{1920, 1080, 2, 56, 20, 20},  // 960 × 540 dp
                                           MediaCase{1920, 800, 2, 44, 0, 16}));  // 960 × 400 dp

TEST_F(SetupView, RefusalsToOpen) {
    setup_ui::Session session(discConfig(), {}, {});
    const fs::path notes = dir.path() / "notes.txt";
    std::ofstream(notes) << "not a font, though long enough to be read";
    const fs::path tiny = dir.path() / "tiny.ttf"; // read whole, then refused by the font engine
    std::ofstream(tiny) << "ttf";
    const fs::path empty = dir.path() / "empty.ttf";
    std::ofstream{empty};
    struct Refusal {
        std::vector<std::string> candidates;
        std::string font_path;
        std::string error;
    };
    const Refusal refusals[] = {
        {{"/no/such/font.ttf", (dir.path() / "absent.ttf").string()},
         "",
         "no usable UI font was found; name one in ViewOptions::font_path"},
        {{},
         (dir.path() / "absent.ttf").string(),
         "the UI font could not be read: " + (dir.path() / "absent.ttf").string()},
        {{}, empty.string(), "the UI font could not be read: " + empty.string()},
        {{}, dir.path().string(), "the UI font could not be read: " + dir.path().string()},
        {{}, notes.string(), "the UI font could not be loaded: " + notes.string()},
        {{}, tiny.string(), "the UI font could not be loaded: " + tiny.string()},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        setup_ui::testing::set_font_candidates(r.candidates);
        setup_ui::ViewOptions options = hidden();
        options.font_path = r.font_path;
        setup_ui::View view(session, options);
        EXPECT_FALSE(view.open());
        EXPECT_EQ(view.last_error(), r.error);
        EXPECT_FALSE(view.running());
        // Everything opened on the way was closed: the layer is down.
        EXPECT_FALSE(Rml::IsInitialised());
        EXPECT_EQ(Rml::GetContext("setup"), nullptr);
        view.frame(); // nothing
    }
    setup_ui::testing::restore_font_candidates();

    // A layer already up belongs to someone else.
    ASSERT_TRUE(Rml::Initialise());
    setup_ui::View view(session, hidden());
    EXPECT_FALSE(view.open());
    EXPECT_EQ(view.last_error(), "RmlUi could not be initialised");
    EXPECT_TRUE(Rml::IsInitialised());
    Rml::Shutdown();

    // And once it is down again, the view opens, closes and opens again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(view.open()) << view.last_error();
        view.frame();
        view.close();
        view.close();
        EXPECT_FALSE(Rml::IsInitialised());
    }
}

TEST(SetupFileInterface, ServesTheBuiltInTextsAndRealFiles) {
    zentrix::test::TempDir dir{"zentrix-setup-files"};
    std::ofstream(dir.path() / "other.rcss", std::ios::binary) << "0123456789";
    setup_ui::SetupFileInterface files;
    const Rml::FileHandle rml = files.Open("setup.rml");
    const Rml::FileHandle rcss = files.Open("some/where\\setup.rcss");
    const Rml::FileHandle real = files.Open((dir.path() / "other.rcss").string());
    EXPECT_EQ(files.Open((dir.path() / "absent.rcss").string()), 0u);
    EXPECT_EQ(rml, 1u);
    EXPECT_EQ(rcss, 2u);
    EXPECT_EQ(real, 3u);
    std::string text;
    ASSERT_TRUE(files.LoadFile("setup.rml", text));
    EXPECT_NE(text.find("<h1 id=\"title\">Setup</h1>"), std::string::npos);

    char buffer[16] = {};
    EXPECT_TRUE(files.Seek(rcss, 0, SEEK_END));
    const std::size_t size = files.Tell(rcss);
    EXPECT_GT(size, 100u);
    EXPECT_FALSE(files.Seek(rcss, 1, SEEK_CUR));  // past the end
    EXPECT_FALSE(files.Seek(rcss, -1, SEEK_SET)); // before the start
    EXPECT_EQ(files.Tell(rcss), size);
    EXPECT_TRUE(files.Seek(rcss, -3, SEEK_END));
    EXPECT_EQ(files.Read(buffer, sizeof buffer, rcss), 3u); // what remains

    EXPECT_TRUE(files.Seek(real, 4, SEEK_SET));
    EXPECT_EQ(files.Read(buffer, 4, real), 4u);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    EXPECT_EQ(files.Read(buffer, sizeof buffer, real), 2u);
    EXPECT_TRUE(files.Seek(real, 1, SEEK_SET)); // after reading past the end
    EXPECT_EQ(files.Tell(real), 1u);

    files.Close(rml);
    EXPECT_EQ(files.Read(buffer, 1, rml), 0u);
    EXPECT_FALSE(files.Seek(rml, 0, SEEK_SET));
    EXPECT_EQ(files.Tell(rml), 0u);
    EXPECT_EQ(files.Read(buffer, 1, 99), 0u);
    // A closed file's handle is not given out again.
    EXPECT_EQ(files.Open("setup.rml"), 5u);
}

} // namespace
