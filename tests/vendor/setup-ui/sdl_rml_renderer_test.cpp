// The setup screen's renderer on a software renderer over a surface: the edge cases of its geometry,
// textures and scissor, and documents read back pixel by pixel (written as PNG to the test output).
#include "sdl_rml_renderer.h"

#include "recording_render.h"
#include "rml_documents.h"

#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

// Channels are held as int so that failures print numbers instead of characters and packing them
// by shifts has room.
struct Pixel {
    int r, g, b, a;
};

// Owns a surface in memory and a software renderer that draws into it, so a test can read back
// single pixels with no window or graphics card.
class Canvas {
public:
    Canvas(int w, int h) : width(w), height(h) {
        surface = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888);
        renderer = SDL_CreateSoftwareRenderer(surface);
    }
    // The renderer draws into the surface, so it has to go first. Either can be null if creation
    // failed.
    ~Canvas() {
        if (renderer) SDL_DestroyRenderer(renderer);
        if (surface) SDL_DestroySurface(surface);
    }
    // Drops any clip left by earlier drawing as well, so that the next drawing starts with the
    // whole canvas open to it.
    void clear(Uint8 r, Uint8 g, Uint8 b) {
        SDL_SetRenderDrawColor(renderer, r, g, b, 255);
        SDL_SetRenderClipRect(renderer, nullptr);
        SDL_RenderClear(renderer);
    }
    // The coordinates must lie on the surface, as the result of the read is not checked.
    Pixel at(int x, int y) {
        // SDL queues draw commands; without the flush the surface could still hold the picture
        // from before them.
        SDL_FlushRenderer(renderer);
        Uint8 r, g, b, a;
        SDL_ReadSurfacePixel(surface, x, y, &r, &g, &b, &a);
        return {r, g, b, a};
    }
    // Writes a picture to look at. No check depends on it, and its result is ignored.
    void save(const std::string& name) {
        SDL_FlushRenderer(renderer);
        std::filesystem::create_directories(SETUP_UI_TEST_OUTPUT);
        IMG_SavePNG(surface, (std::filesystem::path(SETUP_UI_TEST_OUTPUT) / name).c_str());
    }
    int width, height;
    SDL_Surface* surface = nullptr;
    SDL_Renderer* renderer = nullptr;
};

Rml::Vertex vertex(float x, float y, Rml::ColourbPremultiplied c, float u = 0, float v = 0) { return {{x, y}, c, {u, v}}; }

// Two triangles over (x0, y0)-(x1, y1).
Rml::CompiledGeometryHandle quad(setup_ui::SdlRmlRenderer& r, float x0, float y0, float x1, float y1,
                                 Rml::ColourbPremultiplied c) {
    // Corners run clockwise from the top left, with texture coordinates spanning the whole
    // picture.
    Rml::Vertex v[] = {vertex(x0, y0, c, 0, 0), vertex(x1, y0, c, 1, 0), vertex(x1, y1, c, 1, 1), vertex(x0, y1, c, 0, 1)};
    // Both triangles use the diagonal from corner 0 to corner 2, so together they cover the
    // rectangle without a gap.
    int i[] = {0, 1, 2, 0, 2, 3};
    return r.CompileGeometry(v, i);
}

TEST(SdlRmlRenderer, PremultipliedVertexColourBecomesStraight) {
    // Compiling only converts vertices, so this test can do without a renderer.
    setup_ui::SdlRmlRenderer r(nullptr);
    auto handle = quad(r, 0, 0, 1, 1, {128, 64, 0, 128});
    const auto* g = r.geometry(handle);
    ASSERT_NE(g, nullptr);
    // Each colour channel is divided by alpha: 128 / 128 = 1 and 64 / 128 = 0.5, while alpha
    // itself becomes 128 / 255 = 0.502.
    EXPECT_NEAR(g->vertices[0].color.r, 1.0, 0.005);
    EXPECT_NEAR(g->vertices[0].color.g, 0.5, 0.005);
    EXPECT_NEAR(g->vertices[0].color.b, 0.0, 0.005);
    EXPECT_NEAR(g->vertices[0].color.a, 0.502, 0.001);
    // With alpha 0 there is nothing to divide by, so the colour has to come out as zero and not as
    // infinity.
    auto clear = quad(r, 0, 0, 1, 1, {10, 20, 30, 0});
    EXPECT_EQ(r.geometry(clear)->vertices[0].color.a, 0.f);
    EXPECT_EQ(r.geometry(clear)->vertices[0].color.r, 0.f);
}

TEST(SdlRmlRenderer, TextureZeroAndReleasedTexturesDrawUntextured) {
    Canvas canvas(16, 8);
    setup_ui::SdlRmlRenderer r(canvas.renderer);
    std::vector<unsigned char> blue = {0, 0, 255, 255};
    auto texture = r.GenerateTexture(blue, {1, 1});
    ASSERT_NE(texture, 0u);
    r.ReleaseTexture(texture);
    canvas.clear(0, 0, 0);
    auto handle = quad(r, 0, 0, 16, 8, {0, 200, 0, 255});
    r.RenderGeometry(handle, {0, 0}, 0);
    EXPECT_EQ(canvas.at(4, 4).g, 200);
    canvas.clear(0, 0, 0);
    // The handle is stale by now. Had the blue texture still been applied, it would have
    // multiplied the quad's green down to 0, so 200 shows a plain fill.
    r.RenderGeometry(handle, {0, 0}, texture);
    Pixel p = canvas.at(4, 4);
    EXPECT_EQ(p.g, 200);
    EXPECT_EQ(p.b, 0);
    // A handle past the textures made draws untextured as well.
    canvas.clear(0, 0, 0);
    r.RenderGeometry(handle, {0, 0}, 99);
    EXPECT_EQ(canvas.at(4, 4).g, 200);
}

TEST(SdlRmlRenderer, ZeroSizedTextureAnswersZero) {
    Canvas canvas(4, 4);
    setup_ui::SdlRmlRenderer r(canvas.renderer);
    std::vector<unsigned char> none;
    // Width and height are each tried as zero on their own.
    EXPECT_EQ(r.GenerateTexture(none, {0, 4}), 0u);
    EXPECT_EQ(r.GenerateTexture(none, {4, 0}), 0u);
    // Fewer bytes than the size names are refused rather than read past their end.
    std::vector<unsigned char> one = {0, 0, 255, 255};
    // Two by two pixels need 16 bytes and only 4 are given.
    EXPECT_EQ(r.GenerateTexture(one, {2, 2}), 0u);
    // Nothing was made: the next texture takes the first handle.
    EXPECT_EQ(r.GenerateTexture(one, {1, 1}), 1u);
}

TEST(SdlRmlRenderer, ScissorEnabledBeforeAnyRegionClipsEverything) {
    Canvas canvas(8, 8);
    setup_ui::SdlRmlRenderer r(canvas.renderer);
    canvas.clear(0, 0, 0);
    r.EnableScissorRegion(true);
    // Starts from values the test does not expect, so a read that fails cannot pass for an empty
    // clip.
    SDL_Rect clip{-1, -1, -1, -1};
    SDL_GetRenderClipRect(canvas.renderer, &clip);
    EXPECT_EQ(clip.x, 0);
    EXPECT_EQ(clip.y, 0);
    EXPECT_EQ(clip.w, 0);
    EXPECT_EQ(clip.h, 0);
    // SDL also reports an empty rectangle when clipping is off, so the zeros above prove little
    // alone. A white quad that leaves the pixel black settles it.
    r.RenderGeometry(quad(r, 0, 0, 8, 8, {255, 255, 255, 255}), {0, 0}, 0);
    EXPECT_EQ(canvas.at(3, 3).r, 0);
    // Clipping is already on, so the new region has to take effect without another enable. It
    // covers pixels 2 and 3 on both axes, which puts (3, 3) inside and (5, 5) outside.
    r.SetScissorRegion(Rml::Rectanglei::FromCorners({2, 2}, {4, 4}));
    r.RenderGeometry(quad(r, 0, 0, 8, 8, {255, 255, 255, 255}), {0, 0}, 0);
    EXPECT_EQ(canvas.at(3, 3).r, 255);
    EXPECT_EQ(canvas.at(5, 5).r, 0);
    r.EnableScissorRegion(false);
    EXPECT_FALSE(SDL_RenderClipEnabled(canvas.renderer));
}

TEST(SdlRmlRenderer, ColouredTextureBlendsPremultipliedInByteOrder) {
    Canvas canvas(8, 8);
    setup_ui::SdlRmlRenderer r(canvas.renderer);
    // Bytes R, G, B, A, premultiplied: orange at half coverage.
    std::vector<unsigned char> orange = {100, 50, 0, 128};
    auto texture = r.GenerateTexture(orange, {1, 1});
    canvas.clear(0, 0, 200);
    // White vertices leave the texture's colours unchanged. Premultiplied red is added as it is
    // and gives 100, where straight blending would halve it; blue is 200 * 127 / 255, about 99.6.
    // Swapped bytes would put the orange's red into blue.
    r.RenderGeometry(quad(r, 0, 0, 8, 8, {255, 255, 255, 255}), {0, 0}, texture);
    Pixel p = canvas.at(4, 4);
    EXPECT_NEAR(p.r, 100, 1);
    EXPECT_NEAR(p.g, 50, 1);
    EXPECT_NEAR(p.b, 200 * (255 - 128) / 255.0, 1);
}

// The layer over the renderer, with DejaVu Sans, for one test.
class DrawnDocument : public ::testing::Test {
protected:
    explicit DrawnDocument(int w = 1280, int h = 720) : canvas(w, h), render(canvas.renderer) {}
    void SetUp() override {
        // The render interface has to be set before the layer is initialised.
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSansBold));
        context = Rml::CreateContext("setup", {canvas.width, canvas.height});
    }
    // The fixture's members are destroyed after TearDown, so the renderer and canvas still exist
    // while the layer shuts down.
    void TearDown() override { Rml::Shutdown(); }
    // Gives null if the document cannot be loaded. The Update at the end lays it out, so offsets
    // and sizes can be read straight after the call.
    Rml::ElementDocument* load(const std::string& rml) {
        Rml::ElementDocument* d = context->LoadDocumentFromMemory(rml, "/tmp/setup/doc.rml");
        if (d) d->Show();
        context->Update();
        return d;
    }
    // The colour is the backdrop that the document is blended over. The Update picks up styles,
    // scrolling or hover changed since the last drawing.
    void draw(Uint8 r = 0, Uint8 g = 0, Uint8 b = 0) {
        canvas.clear(r, g, b);
        context->Update();
        context->Render();
    }

    // Images are not drawn by the setup renderer; this one answers every image with a solid green
    // picture so that the layer's image boxes can be seen.
    class ImageRenderer : public setup_ui::SdlRmlRenderer {
    public:
        using SdlRmlRenderer::SdlRmlRenderer;
        // Four by three opaque pixels at four bytes each. The reported size gives the image its
        // 4:3 shape when only its width is styled.
        Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const std::string&) override {
            std::vector<unsigned char> green(4 * 3 * 4);
            // Only green and alpha are set; at full alpha the premultiplied and straight forms are
            // the same.
            for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
            dimensions = {4, 3};
            return GenerateTexture(green, dimensions);
        }
    };

    // Must stay above render: members are built in this order and destroyed in reverse, and render
    // is constructed with the canvas's SDL renderer.
    Canvas canvas;
    ImageRenderer render;
    Rml::Context* context = nullptr;
};

TEST_F(DrawnDocument, TextPixelsLieOnlyInsideLineBoxes) {
    auto* document = load(rml_test::formDocument("Report a bug", "DejaVu Sans", rml_test::sampleAttachments()));
    ASSERT_NE(document, nullptr);
    // Once with text, once with every text hidden by a transparent colour: the difference is the text.
    draw(30, 30, 30);
    canvas.save("form.png");
    // Filled row by row, so the pixel at (x, y) is found at y * width + x in the comparison below.
    std::vector<Pixel> with;
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; ++x) with.push_back(canvas.at(x, y));
    std::vector<std::pair<Rml::Vector2f, Rml::Vector2f>> boxes;
    // Walks down to the text nodes and collects the rectangle of each run, from the top of its
    // line to the bottom. It is a std::function so that the lambda can call itself.
    std::function<void(Rml::Element*)> hide = [&](Rml::Element* e) {
        for (int i = 0; i < e->GetNumChildren(); ++i) {
            Rml::Element* c = e->GetChild(i);
            if (c->IsTextNode()) {
                for (const auto& run : c->GetTextRuns())
                    boxes.push_back({{run.origin.x, run.line_top}, {run.origin.x + run.width, run.line_top + run.line_height}});
            } else {
                hide(c);
            }
        }
    };
    hide(document);
    ASSERT_FALSE(boxes.empty());
    Rml::ElementList all;
    document->QuerySelectorAll(all, "*");
    // Colour does not affect layout, so both pictures have the same boxes and differ only where
    // glyphs were drawn.
    for (auto* e : all) e->SetProperty("color", "#00000000");
    document->SetProperty("color", "#00000000");
    draw(30, 30, 30);
    int differing = 0, outside = 0;
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; ++x) {
            Pixel a = with[static_cast<std::size_t>(y * canvas.width + x)], b = canvas.at(x, y);
            if (a.r == b.r && a.g == b.g && a.b == b.b) continue;
            ++differing;
            bool inside = false;
            // Glyphs may overhang their run slightly, so two pixels are allowed at the sides.
            // Above and below there is no such allowance.
            for (auto& [lo, hi] : boxes)
                inside |= x >= lo.x - 2 && x <= hi.x + 2 && y >= lo.y && y < hi.y;
            outside += !inside;
        }
    // Guards the next check, which would also pass if no text had been drawn.
    EXPECT_GT(differing, 500);
    EXPECT_EQ(outside, 0);
    // The panel scrolled to its end shows the fields and the buttons, clipped at the panel's edge.
    for (auto* e : all) e->RemoveProperty("color");
    // Taking the overrides away lets the sheet's colours return for the second picture.
    document->RemoveProperty("color");
    context->Update();
    Rml::Element* panel = document->GetElementById("panel");
    panel->SetScrollTop(panel->GetScrollHeight());
    draw(30, 30, 30);
    canvas.save("form_scrolled.png");
    // Along the row just above the panel nothing scrolled out of it shows: only the dimmed backdrop.
    Pixel dimmed = {static_cast<int>(30 * (255 - 0xb8) / 255.0 + 0.5), 0, 0, 0};
    const Rml::Vector2f origin = panel->GetAbsoluteOffset();
    const int above = static_cast<int>(origin.y) - 2;
    // The panel's extent is held to the canvas so that no pixel outside it is read, and the
    // assertion below makes sure the loop has something to check.
    const int left = std::max(0, static_cast<int>(origin.x));
    const int right = std::min(canvas.width, static_cast<int>(origin.x + panel->GetOffsetWidth()));
    ASSERT_LT(left, right);
    for (int x = left; x < right; ++x)
        ASSERT_NEAR(canvas.at(x, above).r, dimmed.r, 1) << x << "," << above;
}

TEST_F(DrawnDocument, TranslucentBackgroundBlendsPremultiplied) {
    load("<rml><head><style>#box { display: block; width: 100px; height: 50px; background-color: #c0804066; }"
         "</style></head><body><div id=\"box\"></div></body></rml>");
    draw(20, 100, 220);
    Pixel p = canvas.at(50, 25);
    // Alpha 0x66 is 0.4, so red is 192 * 0.4 + 20 * 0.6 = 88.8. Multiplying the colour by alpha
    // twice, or not at all, would miss this by far more than the tolerance.
    const double a = 0x66 / 255.0;
    EXPECT_NEAR(p.r, 0xc0 * a + 20 * (1 - a), 1.0);
    EXPECT_NEAR(p.g, 0x80 * a + 100 * (1 - a), 1.0);
    EXPECT_NEAR(p.b, 0x40 * a + 220 * (1 - a), 1.0);
    // The box is 100 pixels wide, so 150 still shows the backdrop.
    Pixel outside = canvas.at(150, 25);
    EXPECT_EQ(outside.r, 20);
}

TEST_F(DrawnDocument, ColouredTextEdgesKeepTheirHue) {
    auto* document = load("<rml><head><style>body { font-family: \"DejaVu Sans\"; font-size: 40px; color: #ff0000; }"
                          "</style></head><body>Swirl &amp; curve</body></rml>");
    ASSERT_NE(document, nullptr);
    draw(0, 0, 64);
    canvas.save("coloured_text.png");
    int edges = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 400; ++x) {
            Pixel p = canvas.at(x, y);
            // Neither the text nor the backdrop has green, so any that shows comes from wrong
            // blending.
            ASSERT_LE(p.g, 1) << x << "," << y;
            // Bare backdrop and fully covered pixels say nothing about edges.
            if (p.r == 0 || p.r == 255) continue;
            // Red over dark blue at coverage c: r = 255 c and b = 64 (1 - c).
            ++edges;
            // At half coverage red is about 128 and blue 32, which adds up to 1. Blue has only 64
            // steps here, so rounding alone shifts the sum by more than a hundredth, hence the
            // tolerance.
            EXPECT_NEAR(p.r / 255.0 + p.b / 64.0, 1.0, 0.06) << x << "," << y;
        }
    // Makes sure enough edge pixels were checked for the loop to mean something.
    EXPECT_GT(edges, 50);
}

TEST_F(DrawnDocument, ImageFillsItsBox) {
    auto* document = load("<rml><head><style>#pic { display: block; width: 200px; margin-left: 10px; }</style></head>"
                          "<body><img id=\"pic\" src=\"shot.png\"/></body></rml>");
    ASSERT_NE(document, nullptr);
    draw();
    Rml::Element* pic = document->GetElementById("pic");
    // Only the width is styled; the height follows from the picture's 4:3 shape as 200 * 3 / 4 =
    // 150.
    EXPECT_FLOAT_EQ(pic->GetBoxSize().y, 150.f);
    // The box covers x from 10 to 209 and y from 0 to 149, so these points lie one pixel inside
    // the corners, plus one in the middle.
    for (auto [x, y] : {std::pair{11, 1}, {208, 1}, {11, 148}, {208, 148}, {100, 75}})
        EXPECT_EQ(canvas.at(x, y).g, 255) << x << "," << y;
    // Points just left, right and below, where a box drawn too large would show.
    for (auto [x, y] : {std::pair{8, 10}, {212, 10}, {100, 152}}) EXPECT_EQ(canvas.at(x, y).g, 0) << x << "," << y;
}

TEST_F(DrawnDocument, SetupLikeScreenPicture) {
    auto* document = load(
        "<rml><head><style>body { background-color: #0b0e14; color: #e8ecf4; font-family: \"DejaVu Sans\"; font-size: 19px; }"
        "div, p, h1 { display: block; } #screen { max-width: 640px; margin: 0 auto; padding: 24px; }"
        "h1 { font-size: 32px; font-weight: bold; margin-bottom: 12px; } p { color: #8b93a7; }"
        ".row { display: flex; align-items: center; margin-top: 8px; }"
        ".mark { display: inline-block; width: 30px; height: 30px; background-color: #1b2233; border: 2px #3a4560; margin-right: 12px; }"
        ".provided .mark { background-color: #4fc98a; border-color: #4fc98a; }"
        "button { display: inline-block; padding: 10px 24px; background-color: #5aa2ff; color: #0b0e14; margin-top: 16px; }"
        "</style></head><body><div id=\"screen\"><h1>Kestrava setup</h1><p>Choose the game disc \xe2\x86\x92 a CHD image "
        "of a disc you own \xc2\xb7 nothing is copied \xe2\x80\x94 it is checked where it lies.</p><div id=\"rows\">"
        "<div class=\"row provided\"><span class=\"mark\"></span><span class=\"label\">Game disc</span></div>"
        "<div class=\"row\"><span class=\"mark\"></span><span class=\"label\">Memory card</span></div></div>"
        "<button id=\"browse\">Choose files</button></div></body></rml>");
    ASSERT_NE(document, nullptr);
    draw();
    canvas.save("setup_like.png");
    Rml::Element* screen = document->GetElementById("screen");
    // Padding is added to the maximum width, 640 + 2 * 24 = 688, and the auto margins share the
    // rest equally, which puts the left edge at 296.
    EXPECT_FLOAT_EQ(screen->GetAbsoluteOffset().x, (1280.f - 688.f) / 2.f);
    Pixel mark = canvas.at(static_cast<int>(screen->GetAbsoluteOffset().x) + 24 + 15, 0);
    (void)mark;
    Rml::ElementList marks;
    document->GetElementsByClassName(marks, "mark");
    ASSERT_EQ(marks.size(), 2u);
    auto at = marks[0]->GetAbsoluteOffset();
    // The mark is 30 pixels plus a 2 pixel border on both sides, 34 in all, so 17 is its centre.
    // The first row is the provided one, whose two-class rule replaces the plain mark's dark fill.
    Pixel filled = canvas.at(static_cast<int>(at.x) + 17, static_cast<int>(at.y) + 17);
    EXPECT_EQ(filled.r, 0x4f);
    EXPECT_EQ(filled.g, 0xc9);
}

} // namespace

namespace {

TEST_F(DrawnDocument, HoverAndFocusChangeTheButtonsDrawnColour) {
    auto* document = load(rml_test::formDocument("Report a bug", "DejaVu Sans", {}));
    ASSERT_NE(document, nullptr);
    // Three pixels in from the corner is past the edge but still clear of the label, so the sample
    // is the button's background.
    auto corner = [&](const char* id) {
        auto at = document->GetElementById(id)->GetAbsoluteOffset();
        return std::pair{static_cast<int>(at.x) + 3, static_cast<int>(at.y) + 3};
    };
    // Packs the channels as 0xRRGGBB, so the result can be compared with the colours as the sheet
    // writes them.
    auto colour = [&](const char* id) {
        auto [x, y] = corner(id);
        Pixel p = canvas.at(x, y);
        return (p.r << 16) | (p.g << 8) | p.b;
    };
    draw();
    EXPECT_EQ(colour("save"), 0x2f66d6);
    EXPECT_EQ(colour("cancel"), 0x33353f);
    auto [sx, sy] = corner("save");
    // Only the button under the pointer may change; Cancel is checked again for that reason.
    context->ProcessMouseMove(sx, sy, 0);
    draw();
    EXPECT_EQ(colour("save"), 0x4078ea);
    EXPECT_EQ(colour("cancel"), 0x33353f);
    ASSERT_TRUE(document->GetElementById("cancel")->Focus(true));
    // Takes the pointer off Save so that its hover colour goes, leaving the focus on Cancel as the
    // only state that can change a colour.
    context->ProcessMouseMove(0, 0, 0);
    draw();
    canvas.save("form_cancel_focused.png");
    EXPECT_EQ(colour("save"), 0x2f66d6);
    EXPECT_EQ(colour("cancel"), 0x454857);
}

} // namespace
