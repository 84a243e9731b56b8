// Layout and drawing through a recording render interface: the form's boxes at two dp ratios, fonts
// from files and memory, fallback faces and glyph pages, geometry kept while nothing changes, a value
// wider than its field, lengths far out of range, overflow-wrap, the memory a long broken word takes, and
// an absolutely positioned box laid out once inside stretched flex items.
#include "heap_peak.h"
#include "recording_render.h"
#include "rml_documents.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

using rml_test::LayerScope;
using rml_test::RecordingRender;

struct Rect {
    float x, y, w, h;
    float right() const { return x + w; }
    float bottom() const { return y + h; }
};

Rect boxOf(const Rml::Element* e) {
    auto at = e->GetAbsoluteOffset();
    auto size = e->GetBoxSize();
    return {at.x, at.y, size.x, size.y};
}

class RmlFormLayout : public ::testing::TestWithParam<float> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSansBold));
        context = Rml::CreateContext("form", {1280, 720});
        context->SetDensityIndependentPixelRatio(GetParam());
        document = context->LoadDocumentFromMemory(
            rml_test::formDocument("Report a bug", "DejaVu Sans", rml_test::sampleAttachments()), "/tmp/draft/bug-report.rml");
        ASSERT_NE(document, nullptr);
        document->Show();
        context->Update();
    }
    void TearDown() override { Rml::Shutdown(); }
    Rml::Element* byId(const char* id) { return document->GetElementById(id); }
    float dp(float v) const { return v * GetParam(); }

    RecordingRender render;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
};

TEST_P(RmlFormLayout, PanelIsInsetThreePercent) {
    Rect panel = boxOf(byId("panel"));
    EXPECT_NEAR(panel.x, 1280 * 0.03f, 0.01);
    EXPECT_NEAR(panel.y, 720 * 0.03f, 0.01);
    EXPECT_NEAR(panel.w, 1280 * 0.94f, 0.01);
    EXPECT_NEAR(panel.h, 720 * 0.94f, 0.01);
}

TEST_P(RmlFormLayout, PicturesTwoToARowThenANewRow) {
    Rml::ElementList pictures;
    document->GetElementsByClassName(pictures, "picture");
    ASSERT_EQ(pictures.size(), 3u);
    Rect row = boxOf(byId("pictures"));
    Rect a = boxOf(pictures[0]), b = boxOf(pictures[1]), c = boxOf(pictures[2]);
    EXPECT_NEAR(a.w, row.w * 0.49f, 0.01);
    EXPECT_NEAR(a.x, row.x, 0.01);
    EXPECT_NEAR(b.right(), row.right(), 0.01); // space-between
    EXPECT_EQ(a.y, b.y);
    EXPECT_NEAR(c.x, row.x, 0.01);
    EXPECT_GE(c.y, a.bottom() + dp(10) - 0.01); // below the first row and its margin
    // The image's content fills its picture's width (its 1dp border lies outside, as the sheet's
    // content-box sizing says) at the source's aspect ratio (320 x 240).
    Rect image = boxOf(pictures[0]->GetFirstChild());
    EXPECT_NEAR(image.w, a.w + dp(2), 0.01);
    EXPECT_NEAR(image.h, a.w * 240.f / 320.f + dp(2), 0.02);
    EXPECT_EQ(render.loaded.front(), "/tmp/draft/screen.png");
}

TEST_P(RmlFormLayout, FieldsAreFullWidthBorderBoxes) {
    Rml::Element* panel = byId("panel");
    Rect p = boxOf(panel);
    float inner_left = p.x + dp(1) + dp(20), inner_width = p.w - 2 * dp(1) - 2 * dp(20);
    for (const char* id : {"summary", "description"}) {
        Rect f = boxOf(byId(id));
        EXPECT_NEAR(f.x, inner_left, 0.01) << id;
        EXPECT_NEAR(f.w, inner_width, 0.01) << id;
    }
    EXPECT_NEAR(boxOf(byId("description")).h, dp(16) * 7.5f, 0.01);
}

TEST_P(RmlFormLayout, SaveAndCancelSitAtTheRightAfterTheHint) {
    Rect actions = boxOf(byId("actions"));
    Rect hint = boxOf(byId("hint")), cancel = boxOf(byId("cancel")), save = boxOf(byId("save"));
    EXPECT_NEAR(save.right(), actions.right(), 0.01);
    EXPECT_NEAR(cancel.right() + dp(8), save.x, 0.01);
    EXPECT_NEAR(hint.right() + dp(16) + dp(8), cancel.x, 0.01);
    EXPECT_GT(hint.w, 0.f);
    // Centred on one line: the hint's middle is the buttons' middle.
    EXPECT_NEAR(hint.y + hint.h / 2, save.y + save.h / 2, 0.51);
}

TEST_P(RmlFormLayout, PanelOverflowScrollsAndIsClipped) {
    // A short screen: the panel's content no longer fits.
    context->SetDimensions({1280, 300});
    context->Update();
    Rml::Element* panel = byId("panel");
    ASSERT_GT(panel->GetScrollHeight(), panel->GetClientHeight());
    float before = boxOf(byId("save")).y;
    panel->SetScrollTop(1e6f);
    EXPECT_FLOAT_EQ(panel->GetScrollTop(), panel->GetScrollHeight() - panel->GetClientHeight());
    EXPECT_NEAR(boxOf(byId("save")).y, before - panel->GetScrollTop(), 0.01);
    render.draws.clear();
    context->Render();
    Rect p = boxOf(panel);
    bool clipped_any = false;
    for (const auto& d : render.draws) {
        if (!d.scissor) continue;
        clipped_any = true;
        EXPECT_EQ(d.region.Left(), static_cast<int>(std::floor(p.x + dp(1))));
        EXPECT_EQ(d.region.Bottom(), static_cast<int>(std::ceil(p.bottom() - dp(1))));
        EXPECT_FLOAT_EQ(d.translation.y, -panel->GetScrollTop());
    }
    EXPECT_TRUE(clipped_any);
    EXPECT_FALSE(render.scissor); // left disabled after the frame
}

TEST_P(RmlFormLayout, UnchangedDocumentCompilesNothingAgain) {
    context->Render();
    ASSERT_GT(render.compiled, 0);
    ASSERT_GT(render.generated, 0);
    const int compiled = render.compiled, generated = render.generated;
    context->Update();
    context->Render();
    EXPECT_EQ(render.compiled, compiled);
    EXPECT_EQ(render.generated, generated);
    // A change of text compiles again.
    byId("error")->SetInnerRML("write a one-line summary first");
    context->Update();
    context->Render();
    EXPECT_GT(render.compiled, compiled);
}

INSTANTIATE_TEST_SUITE_P(DpRatios, RmlFormLayout, ::testing::Values(1.f, 2.f),
                         [](const auto& info) { return "dp" + std::to_string(static_cast<int>(info.param)); });

// A value wider than its field: the text scrolls sideways with the caret, and no glyph is drawn outside the
// field's box, whatever the field's kind and the dp ratio.
struct FieldCase {
    const char* name;
    const char* type;
    float ratio;
};

class RmlLongFieldValue : public ::testing::TestWithParam<FieldCase> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        context = Rml::CreateContext("field", {480, 200});
        context->SetDensityIndependentPixelRatio(GetParam().ratio);
        document = context->LoadDocumentFromMemory(
            std::string("<rml><head><style>body { font-size: 16dp; } div { display: flex; align-items: center; } "
                        "#f { display: block; box-sizing: border-box; width: 60%; padding: 6dp 8dp; "
                        "border: 1dp #3a4560; color: #e8ecf4; } #use { padding: 6dp 14dp; }</style></head><body>"
                        "<div><input type=\"") +
            GetParam().type + "\" id=\"f\"/><button id=\"use\">Use</button></div></body></rml>");
        ASSERT_NE(document, nullptr);
        document->Show();
        field = Rml::AsTextField(document->GetElementById("f"));
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->Focus(false));
        context->Update();
    }
    void TearDown() override { Rml::Shutdown(); }

    // The field's content box, left and right.
    float contentLeft() const { return boxOf(field).x + dp(1) + dp(8); }
    float contentRight() const { return boxOf(field).right() - dp(1) - dp(8); }
    float dp(float v) const { return v * GetParam().ratio; }
    const Rml::Element::TextRun& run() const { return field->GetTextRuns().at(0); }

    RecordingRender render;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    Rml::ElementFormControlInput* field = nullptr;
};

TEST_P(RmlLongFieldValue, ScrollsWithTheCaretAndIsClippedToTheField) {
    const std::string path = "/home/player/Games/PlayStation/Kestrava (Europe) (En,Fr,De)/kestrava-disc-one.chd";
    context->ProcessTextInput(path);
    context->Update();
    ASSERT_EQ(field->GetValue(), path);
    ASSERT_GT(run().width, contentRight() - contentLeft()) << "the value is wider than the field";
    const Rect box = boxOf(field);
    const Rect use = boxOf(document->GetElementById("use"));
    EXPECT_LE(box.right(), use.x + 0.01f) << "the field keeps its width";

    // The caret at the end: the text's end, and the caret after it, are in view at the field's right.
    EXPECT_GT(field->GetScrollLeft(), 0.f);
    EXPECT_LE(run().origin.x + run().width + 1.f, contentRight() + 0.01f);
    EXPECT_GE(run().origin.x + run().width + 1.f, contentRight() - 0.01f);

    // Every glyph of the field is drawn inside the field's borders.
    render.draws.clear();
    context->Render();
    const int left = static_cast<int>(std::floor(box.x + dp(1))), right = static_cast<int>(std::ceil(box.right() - dp(1)));
    int glyphs = 0;
    for (const auto& draw : render.draws) {
        const auto& mesh = render.meshes.at(draw.geometry);
        if (draw.texture == 0 || mesh.vertices.empty()) continue;
        // Only the field's text, scrolled, reaches left of the field (the button's word is right of it).
        bool scrolledOut = false;
        for (const auto& v : mesh.vertices)
            scrolledOut = scrolledOut || v.position.x < box.x;
        if (!scrolledOut) continue;
        ++glyphs;
        EXPECT_TRUE(draw.scissor);
        EXPECT_EQ(draw.region.Left(), left);
        EXPECT_EQ(draw.region.Right(), right);
    }
    EXPECT_GT(glyphs, 0) << "the long value's glyphs reach past the field and are clipped";

    // Home brings the start into view; the caret walks right and the text follows it only once it
    // reaches the field's right edge; End brings the end back.
    context->ProcessKeyDown(Rml::Input::KI_HOME, 0);
    context->Update();
    EXPECT_EQ(field->GetScrollLeft(), 0.f);
    EXPECT_FLOAT_EQ(run().origin.x, contentLeft());
    const float atEnd = [&] {
        context->ProcessKeyDown(Rml::Input::KI_END, 0);
        context->Update();
        const float scroll = field->GetScrollLeft();
        context->ProcessKeyDown(Rml::Input::KI_HOME, 0);
        context->Update();
        return scroll;
    }();
    float last = 0.f;
    std::size_t firstScrolled = 0;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        context->ProcessKeyDown(Rml::Input::KI_RIGHT, 0);
        context->Update();
        const float scroll = field->GetScrollLeft();
        EXPECT_GE(scroll, last) << i;
        EXPECT_FLOAT_EQ(run().origin.x, contentLeft() - scroll) << i;
        if (scroll > 0.f && firstScrolled == 0) firstScrolled = i;
        last = scroll;
    }
    EXPECT_GT(firstScrolled, 5u) << "the text stays put while the caret is inside the field";
    EXPECT_FLOAT_EQ(last, atEnd);
    context->ProcessKeyDown(Rml::Input::KI_HOME, 0);
    context->ProcessKeyDown(Rml::Input::KI_END, 0);
    context->Update();
    EXPECT_GE(run().origin.x + run().width + 1.f, contentRight() - 0.01f);

    // A value that fits is not scrolled, wherever the caret was.
    field->SetValue("/games/kr.chd");
    context->Update();
    EXPECT_EQ(field->GetScrollLeft(), 0.f);
    EXPECT_FLOAT_EQ(run().origin.x, contentLeft());
}

INSTANTIATE_TEST_SUITE_P(Fields, RmlLongFieldValue,
                         ::testing::Values(FieldCase{"text_dp1", "text", 1.f}, FieldCase{"text_dp2", "text", 2.f},
                                           FieldCase{"password_dp1", "password", 1.f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths far outside any page: each leaves finite boxes within the layer's coordinate range, and the
// scissor of the scrolling box around them is made of in-range integers.
struct HostileCase {
    const char* name;
    const char* sheet;
};

class RmlHostileLengths : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    }
    void TearDown() override { Rml::Shutdown(); }
    RecordingRender render;
};

void expectInRange(const Rml::Element* e) {
    constexpr float kRange = 1e9f;
    auto at = e->GetAbsoluteOffset();
    auto size = e->GetBoxSize();
    for (float v : {at.x, at.y, size.x, size.y, e->GetScrollTop(), e->GetScrollHeight()}) {
        ASSERT_TRUE(std::isfinite(v)) << e->GetTagName() << " " << e->GetAttribute("id", "");
        ASSERT_LE(std::fabs(v), kRange) << e->GetTagName() << " " << e->GetAttribute("id", "");
    }
    for (const auto& run : e->GetTextRuns())
        for (float v : {run.origin.x, run.origin.y, run.width, run.line_top, run.line_height}) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), kRange);
        }
    const auto& c = e->GetComputedValues();
    for (const auto* l : {&c.margin_top, &c.margin_left, &c.width, &c.height, &c.left, &c.top, &c.padding_top})
        ASSERT_LE(std::fabs(l->value), 1e6f) << e->GetTagName();
    ASSERT_LE(c.font_size, 1e6f);
    for (int i = 0; i < e->GetNumChildren(); ++i) expectInRange(e->GetChild(i));
}

TEST_P(RmlHostileLengths, BoxesAndScissorStayInRange) {
    Rml::Context* context = Rml::CreateContext("hostile", {320, 240});
    context->SetDensityIndependentPixelRatio(1e30f); // refused: the ratio stays 1
    EXPECT_EQ(context->GetDensityIndependentPixelRatio(), 1.f);
    std::string nest;
    for (int i = 0; i < 12; ++i) nest += "<div class=\"n\">";
    nest += "deep";
    for (int i = 0; i < 12; ++i) nest += "</div>";
    Rml::ElementDocument* d = context->LoadDocumentFromMemory(
        std::string("<rml><head><style>div { display: block; } #box { overflow-y: auto; height: 100px; } "
                    "#inner { background-color: #ff0000; height: 10px; } ") +
        GetParam().sheet +
        "</style></head><body><div id=\"box\"><div id=\"target\"><div id=\"inner\">x</div></div>"
        "<div id=\"second\">y</div>" + nest + "</div></body></rml>");
    ASSERT_NE(d, nullptr);
    d->Show();
    zentrix::test::LogCapture quiet;
    context->Update();
    Rml::Element* box = d->GetElementById("box");
    box->SetScrollTop(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(box->GetScrollTop(), 0.f);
    box->SetScrollTop(1e38f);
    render.draws.clear();
    context->Render();
    expectInRange(d);
    bool clipped = false;
    for (const auto& draw : render.draws) {
        if (!draw.scissor) continue;
        clipped = true;
        for (int v : {draw.region.Left(), draw.region.Top(), draw.region.Right(), draw.region.Bottom()})
            EXPECT_LE(std::abs(v), 1000000000);
        EXPECT_GE(draw.region.Width(), 0);
        EXPECT_GE(draw.region.Height(), 0);
    }
    EXPECT_TRUE(clipped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmlHostileLengths,
    ::testing::Values(HostileCase{"negative_margin", "#box { margin: -1e38px; } #target { margin-top: -1e38px; }"},
                      HostileCase{"huge_width_and_padding", "#box { width: 3e38px; padding: 1e38px; border: 1e38px #fff; }"},
                      HostileCase{"em_of_a_huge_font", "#box { font-size: 1e38px; margin-left: -1e38em; } #inner { height: 1e38em; }"},
                      HostileCase{"nested_percentages", ".n { width: 1e38%; margin-left: -1e30%; padding-left: 1e6%; }"},
                      HostileCase{"absolute_far_away", "#box { position: relative; } #target { position: absolute; top: -1e38px; "
                                                       "left: 1e38%; right: -1e38dp; width: auto; }"},
                      HostileCase{"many_tall_siblings", "#second, .n { height: 1e38px; margin-bottom: 1e38px; }"}),
    [](const auto& info) { return std::string(info.param.name); });

// overflow-wrap in inline flow. Under break-word (set on an ancestor and inherited) a word no line of
// the block holds starts a line of its own and is broken into pieces that each fit, at code point
// boundaries, the words after it going on from its last piece; without it the word stays whole and runs
// past the block, as it always did. A block narrower than any glyph still takes one code point a line.
struct BreakCase {
    const char* name;
    const char* word;
    const char* wrap; // the outer block's overflow-wrap, or "" for none set
    float width;      // the paragraph's width in px
};

// How many code points `text` holds, and whether it is whole UTF-8: no sequence cut short, no
// continuation byte where a code point starts.
std::size_t CodePoints(const std::string& text, bool& whole) {
    whole = true;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) whole = false;
        const std::size_t length = b < 0xC0 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i + length > text.size()) whole = false;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            whole = whole && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        i += length;
    }
    return count;
}

class RmlOverflowWrap : public ::testing::TestWithParam<BreakCase> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    }
    void TearDown() override { Rml::Shutdown(); }
    RecordingRender render;
};

TEST_P(RmlOverflowWrap, ALongWordBreaksOnlyUnderBreakWord) {
    const BreakCase& c = GetParam();
    Rml::Context* context = Rml::CreateContext("wrap", {400, 300});
    std::string sheet = "body { font-family: DejaVu Sans; font-size: 16px; } div, p { display: block; } p { width: " +
                        std::to_string(c.width) + "px; }";
    if (*c.wrap) sheet += std::string(" #outer { overflow-wrap: ") + c.wrap + "; }";
    Rml::ElementDocument* d = context->LoadDocumentFromMemory(
        "<rml><head><style>" + sheet + "</style></head><body><div id=\"outer\"><p id=\"p\">See " +
        Rml::StringUtilities::EncodeRml(c.word) + " and more.</p></div><p id=\"blank\">a b</p></body></rml>");
    ASSERT_NE(d, nullptr);
    d->Show();
    context->Update();
    Rml::Element* p = d->GetElementById("p");
    ASSERT_EQ(p->GetNumChildren(), 1);
    const Rml::Element* text = p->GetChild(0);
    EXPECT_EQ(text->GetComputedValues().overflow_wrap, std::string(c.wrap) == "break-word"
                                                             ? Rml::Style::OverflowWrap::BreakWord
                                                             : Rml::Style::OverflowWrap::Normal);
    const Rect box = boxOf(p);
    const auto& runs = text->GetTextRuns();
    std::string shown;
    for (const auto& run : runs) shown += run.text;
    EXPECT_EQ(shown, std::string("See") + c.word + "andmore.") << "every byte is shown once, in order";
    bool whole = true;
    if (c.width < 1.f) {
        // No glyph fits: every word goes one code point a line.
        float line = -1.f;
        for (const auto& run : runs) {
            EXPECT_EQ(CodePoints(run.text, whole), 1u) << run.text;
            EXPECT_TRUE(whole) << run.text;
            EXPECT_GT(run.line_top, line) << run.text;
            line = run.line_top;
        }
        EXPECT_EQ(runs.size(), 3u + CodePoints(c.word, whole) + 3u + 5u);
        return;
    }
    ASSERT_GE(runs.size(), 4u);
    ASSERT_EQ(runs.front().text, "See");
    const std::vector<Rml::Element::TextRun> word(runs.begin() + 1, runs.end() - 2);
    if (std::string(c.wrap) != "break-word") {
        // Whole, on a line of its own, past the block's right edge.
        ASSERT_EQ(word.size(), 1u);
        EXPECT_EQ(word[0].text, c.word);
        EXPECT_GT(word[0].line_top, runs.front().line_top);
        EXPECT_GT(word[0].origin.x + word[0].width, box.right());
        return;
    }
    ASSERT_GE(word.size(), 3u) << "a word three widths long takes three lines or more";
    float line = runs.front().line_top;
    for (std::size_t i = 0; i < word.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& piece = word[i];
        EXPECT_GE(CodePoints(piece.text, whole), 1u);
        EXPECT_TRUE(whole) << "broken between code points";
        EXPECT_GT(piece.line_top, line) << "each piece starts a line, the first one too";
        line = piece.line_top;
        EXPECT_FLOAT_EQ(piece.origin.x, box.x);
        EXPECT_LE(piece.origin.x + piece.width, box.right() + 0.01f) << "inside the block";
    }
    // The words after it go on from its last piece where they fit, and the block holds every line.
    const auto& blank = d->GetElementById("blank")->GetChild(0)->GetTextRuns();
    ASSERT_EQ(blank.size(), 2u);
    const float space = blank[1].origin.x - (blank[0].origin.x + blank[0].width);
    const auto& after = runs[runs.size() - 2];
    if (after.line_top == word.back().line_top) {
        EXPECT_FLOAT_EQ(after.origin.x, word.back().origin.x + word.back().width + space);
    } else {
        EXPECT_GT(word.back().width + space + after.width, box.w) << "'and' would have fit after the last piece";
    }
    EXPECT_GE(box.bottom() + 0.01f, runs.back().line_top + runs.back().line_height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmlOverflowWrap,
    ::testing::Values(
        BreakCase{"path_break_word", "/home/player/discs/kestrava-europe-disc-one-made-from-my-own-disc.chd", "break-word", 120},
        BreakCase{"path_normal", "/home/player/discs/kestrava-europe-disc-one-made-from-my-own-disc.chd", "normal", 120},
        BreakCase{"path_unset", "/home/player/discs/kestrava-europe-disc-one-made-from-my-own-disc.chd", "", 120},
        BreakCase{"multibyte_break_word", "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e"
                                          "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e"
                                          "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e",
                  "break-word", 60},
        BreakCase{"multibyte_unset", "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e"
                                     "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e"
                                     "Gr\xc3\xbc\xc3\x9f" "e\xe2\x86\x92Stra\xc3\x9f" "e\xe2\x82\xac\xf0\x9d\x84\x9e",
                  "", 60},
        BreakCase{"narrower_than_a_glyph", "\xc3\xa4\xe2\x86\x92z", "break-word", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A word with no blank, far longer than its line, broken under break-word: laying it out takes memory in
// proportion to its bytes and its pieces, as each piece holds only its own bytes. (Were each piece to
// start as a copy of the whole word, a word of n bytes in k pieces would hold about k·n bytes at once.)
struct LongWordCase {
    const char* name;
    std::size_t bytes;
    float width; // the paragraph's width in px
};

class RmlLongWord : public ::testing::TestWithParam<LongWordCase> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    }
    void TearDown() override { Rml::Shutdown(); }
    RecordingRender render;
};

TEST_P(RmlLongWord, TakesMemoryInProportionToItsLength) {
    const LongWordCase& c = GetParam();
    const std::string part = "/kestrava-disc-one-made-from-my-own-disc";
    std::string word;
    while (word.size() < c.bytes) word += part;
    word.resize(c.bytes);
    // The word's glyphs are drawn into the font's page as the document loads, by a paragraph of their own,
    // so that what the word's layout takes is measured alone.
    Rml::Context* context = Rml::CreateContext("long", {400, 300});
    Rml::ElementDocument* d = context->LoadDocumentFromMemory(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 16px; } p { display: block; width: " +
        std::to_string(c.width) + "px; overflow-wrap: break-word; }</style></head><body><p>" + part +
        "</p><p id=\"p\"></p></body></rml>");
    ASSERT_NE(d, nullptr);
    d->Show();
    Rml::Element* p = d->GetElementById("p");
    p->SetInnerRML(word);
    rml_test::StartHeapPeak();
    context->Update();
    const std::size_t peak = rml_test::HeapPeak();
    ASSERT_EQ(p->GetNumChildren(), 1);
    const auto& runs = p->GetChild(0)->GetTextRuns();
    std::size_t shown = 0;
    for (const auto& run : runs) shown += run.text.size();
    EXPECT_EQ(shown, word.size()) << "every byte is shown once";
    ASSERT_GT(runs.size(), c.bytes / 64) << "the word is broken into many pieces";
    // A few copies of the word, and for each piece its bytes and its bookkeeping (its place in the line
    // being filled, its run).
    const std::size_t bound = 16 * c.bytes + 512 * runs.size() + (64u << 10);
    EXPECT_LE(peak, bound) << runs.size() << " pieces";
}

INSTANTIATE_TEST_SUITE_P(Cases, RmlLongWord,
                         ::testing::Values(LongWordCase{"one_code_point_a_line", 16384, 0},
                                           LongWordCase{"a_path_in_a_narrow_panel", 32768, 280}),
                         [](const auto& info) { return std::string(info.param.name); });

// An absolutely positioned box inside flex items that a line stretches (laid out a second time at the
// line's height) keeps one text run, placed from its containing block.
struct AbsoluteCase {
    const char* name;
    const char* sheet;
    const char* body;
    const char* containingBlock; // the id of the positioned box, or null for the document
};

class RmlAbsoluteBox : public ::testing::TestWithParam<AbsoluteCase> {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    }
    void TearDown() override { Rml::Shutdown(); }
    RecordingRender render;
};

TEST_P(RmlAbsoluteBox, IsLaidOutOnceWithOneRunForItsWord) {
    const AbsoluteCase& c = GetParam();
    Rml::Context* context = Rml::CreateContext("absolute", {640, 480});
    Rml::ElementDocument* d = context->LoadDocumentFromMemory(std::string("<rml><head><style>") + c.sheet +
                                                              "</style></head><body>" + c.body + "</body></rml>");
    ASSERT_NE(d, nullptr);
    d->Show();
    context->Update();
    Rml::Element* box = d->GetElementById("a");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->GetNumChildren(), 1);
    const auto& runs = box->GetChild(0)->GetTextRuns();
    ASSERT_EQ(runs.size(), 1u) << "one run, at one place";
    EXPECT_EQ(runs[0].text, "word");
    Rect block{0.f, 0.f, 0.f, 0.f};
    if (c.containingBlock) {
        const Rml::Element* holder = d->GetElementById(c.containingBlock);
        ASSERT_NE(holder, nullptr);
        block = boxOf(holder);
    }
    EXPECT_FLOAT_EQ(runs[0].origin.x, block.x + 10.f);
    EXPECT_FLOAT_EQ(runs[0].line_top, block.y + 20.f);
    EXPECT_FLOAT_EQ(boxOf(box).x, block.x + 10.f);
    EXPECT_FLOAT_EQ(boxOf(box).y, block.y + 20.f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmlAbsoluteBox,
    ::testing::Values(
        // The box's flex item is shorter than its line's other item, so the line stretches it.
        AbsoluteCase{"stretched_item",
                     "body{padding:50px} #f{display:flex;margin-left:100px} #a{position:absolute;left:10px;top:20px}",
                     "<div id=\"f\"><div><div id=\"a\">word</div></div><div>tail</div></div>", nullptr},
        // Two nested lines stretch it: before the mend the box was collected four times.
        AbsoluteCase{"stretched_twice",
                     "body{padding:50px} #f{display:flex;margin-left:100px} .row{display:flex} #m{height:50px} "
                     "#t{height:100px} #a{position:absolute;left:10px;top:20px}",
                     "<div id=\"f\"><div class=\"row\"><div><div id=\"a\">word</div></div><div id=\"m\">mid</div>"
                     "</div><div id=\"t\">tail</div></div>",
                     nullptr},
        // A positioned flex item holds the box itself, and holds it once after stretching too.
        AbsoluteCase{"positioned_item",
                     "body{padding:50px} #f{display:flex;margin-left:100px} #p{position:relative} #t{height:100px} "
                     "#a{position:absolute;left:10px;top:20px}",
                     "<div id=\"f\"><div id=\"p\"><div id=\"a\">word</div></div><div id=\"t\">tail</div></div>",
                     "p"}),
    [](const ::testing::TestParamInfo<AbsoluteCase>& info) { return std::string(info.param.name); });

class RmlFonts : public ::testing::Test {
protected:
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
    }
    void TearDown() override { Rml::Shutdown(); }

    float widthOf(const std::string& family, const std::string& weight, const std::string& text) {
        Rml::Context* context = Rml::GetContext("fonts");
        if (!context) context = Rml::CreateContext("fonts", {2000, 200});
        Rml::ElementDocument* d = context->LoadDocumentFromMemory(
            "<rml><head><style>body { font-size: 20px; } p { display: block; }</style></head><body><p style=\"\" id=\"p\">" +
            Rml::StringUtilities::EncodeRml(text) + "</p></body></rml>");
        Rml::Element* p = d->GetElementById("p");
        p->SetProperty("font-family", family);
        p->SetProperty("font-weight", weight);
        context->Update();
        float width = 0.f;
        for (const auto& run : p->GetFirstChild()->GetTextRuns()) width += run.width;
        d->Close();
        context->Update();
        return width;
    }

    RecordingRender render;
};

TEST_F(RmlFonts, FamilyAndWeightFromTheFileBoldByWeight) {
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSansBold));
    float regular = widthOf("DejaVu Sans", "normal", "Summary");
    float bold = widthOf("DejaVu Sans", "bold", "Summary");
    EXPECT_GT(regular, 0.f);
    EXPECT_GT(bold, regular);
    EXPECT_FLOAT_EQ(widthOf("\"DejaVu Sans\"", "700", "Summary"), bold);
}

TEST_F(RmlFonts, FaceFromMemoryUnderItsGivenFamily) {
    std::ifstream file(rml_test::kDejaVuSans, std::ios::binary);
    std::vector<Rml::byte> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(bytes.data(), bytes.size()), "setup",
                                  Rml::Style::FontStyle::Normal, Rml::Style::FontWeight::Normal, true));
    bytes.assign(bytes.size(), 0); // the layer keeps its own copy
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_GT(widthOf("setup", "normal", "Choose files"), 0.f);
    EXPECT_TRUE(warnings.lines.empty());
}

TEST_F(RmlFonts, MissingFamilyDrawsWithTheFirstFaceAndWarnsOnce) {
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    float a = widthOf("Fira Sans", "normal", "Cancel");
    float b = widthOf("Fira Sans", "normal", "Cancel");
    EXPECT_FLOAT_EQ(a, widthOf("DejaVu Sans", "normal", "Cancel"));
    EXPECT_FLOAT_EQ(a, b);
    EXPECT_EQ(warnings.count("no font face of the family 'Fira Sans'"), 1u);
}

// The glyph quads a text draws: their count, and the height of the tallest.
std::pair<int, float> glyphQuads(RecordingRender& render, const std::string& family, const std::string& text) {
    Rml::Context* context = Rml::CreateContext("glyphs", {400, 100});
    Rml::ElementDocument* d = context->LoadDocumentFromMemory(
        "<rml><head><style>body { font-size: 20px; }</style></head><body>" + Rml::StringUtilities::EncodeRml(text) + "</body></rml>");
    d->SetProperty("font-family", family);
    d->Show();
    context->Update();
    render.draws.clear();
    context->Render();
    int quads = 0;
    float tallest = 0.f;
    for (const auto& draw : render.draws) {
        if (!draw.texture) continue;
        const auto& mesh = render.meshes.at(draw.geometry);
        for (std::size_t i = 0; i + 3 < mesh.vertices.size(); i += 4) {
            ++quads;
            tallest = std::max(tallest, mesh.vertices[i + 2].position.y - mesh.vertices[i].position.y);
        }
    }
    Rml::RemoveContext("glyphs");
    return {quads, tallest};
}

TEST_F(RmlFonts, FallbackFaceSuppliesMissingCodePoints) {
    // U+2312 (a flat arc) is in DejaVu Sans Mono but not in DejaVu Sans, whose missing-glyph box is tall.
    const std::string arc = "\xe2\x8c\x92";
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    auto without = glyphQuads(render, "DejaVu Sans", arc);
    Rml::Shutdown();
    Rml::SetRenderInterface(&render);
    ASSERT_TRUE(Rml::Initialise());
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSansMono, true));
    auto with = glyphQuads(render, "DejaVu Sans", arc);
    auto mono = glyphQuads(render, "DejaVu Sans Mono", arc);
    ASSERT_EQ(with.first, 1);
    EXPECT_EQ(with.second, mono.second);
    EXPECT_LT(with.second, without.second);
    // The prompts' other characters come from the face itself.
    EXPECT_EQ(glyphQuads(render, "DejaVu Sans", "\xe2\x86\x92\xc2\xb7\xe2\x80\x94").first, 3);
}

TEST_F(RmlFonts, RefusedFontFileLeavesTheOthers) {
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    EXPECT_FALSE(Rml::LoadFontFace("/nonexistent/font.ttf"));
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    EXPECT_GT(widthOf("DejaVu Sans", "normal", "x"), 0.f);
}

TEST_F(RmlFonts, GlyphPagesArePremultipliedWhite) {
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
    Rml::Context* context = Rml::CreateContext("c", {400, 100});
    Rml::ElementDocument* d = context->LoadDocumentFromMemory("<rml><body>W</body></rml>");
    d->Show();
    context->Update();
    context->Render();
    ASSERT_EQ(render.generated, 1);
    bool inked = false;
    for (std::size_t i = 0; i + 3 < render.last_pixels.size(); i += 4) {
        const auto* px = &render.last_pixels[i];
        ASSERT_TRUE(px[0] == px[3] && px[1] == px[3] && px[2] == px[3]);
        inked |= px[3] > 0;
    }
    EXPECT_TRUE(inked);
}

} // namespace
