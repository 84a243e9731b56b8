// The cascade over the form's sheet, media blocks over a linked sheet, pseudo-classes set by code and
// the warnings of a sheet the layer does not understand.
#include "rml_documents.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using rml_test::LayerScope;

// Which pseudo-class is set before the styles are updated. With focus_other it goes on the
// description, whatever element the case looks at, to show that focus on one field does not colour
// another.
enum class State { none, hover, focus, focus_other };

// One expectation about one property of one element. The text is compared in all cases, the pixels
// only where dp is given.
struct CascadeCase {
    const char* name;
    const char* element;  // selector of the element looked at
    State state;
    const char* property;
    // Lengths keep the unit they were written in, such as 20dp, whatever the ratio. Opaque colours
    // read as six hex digits and translucent ones as eight, with alpha last.
    const char* specified; // the value in effect as text
    // A case with 20 expects 20 pixels at ratio 1 and 40 at ratio 2.
    float dp;              // when not negative: the computed pixels divided by the dp ratio
};

// The first column becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores. The textarea's 7.5em comes to 120dp because its font size is 16dp.
// Several rows cover values that no rule gives the element itself, such as the colour h1 inherits.
const CascadeCase kCascade[] = {
    {"save_plain", "#save", State::none, "background-color", "#2f66d6", -1},
    {"save_hover_beats_button_hover", "#save", State::hover, "background-color", "#4078ea", -1},
    {"save_focus", "#save", State::focus, "background-color", "#4078ea", -1},
    {"cancel_plain", "#cancel", State::none, "background-color", "#33353f", -1},
    {"cancel_hover", "#cancel", State::hover, "background-color", "#454857", -1},
    {"summary_unfocused", "#summary", State::none, "border-top-color", "#565a69", -1},
    {"summary_focused", "#summary", State::focus, "border-left-color", "#7fa8ff", -1},
    {"summary_while_description_focused", "#summary", State::focus_other, "border-top-color", "#565a69", -1},
    {"summary_hover_is_not_focus", "#summary", State::hover, "border-top-color", "#565a69", -1},
    {"description_focused", "#description", State::focus, "border-bottom-color", "#7fa8ff", -1},
    {"body_dim", "body", State::none, "background-color", "#000000b8", -1},
    {"panel_absolute", "#panel", State::none, "position", "absolute", -1},
    {"panel_inset", "#panel", State::none, "left", "3%", -1},
    {"panel_colour_with_alpha", "#panel", State::none, "background-color", "#1b1c21f4", -1},
    {"panel_padding_two_values", "#panel", State::none, "padding-left", "20dp", 20},
    {"panel_border_width", "#panel", State::none, "border-right-width", "1dp", 1},
    {"panel_overflow", "#panel", State::none, "overflow-y", "auto", -1},
    {"h1_bold", "h1", State::none, "font-weight", "700", -1},
    {"h1_inherits_colour", "h1", State::none, "color", "#e9e9ee", -1},
    {"h1_font_size", "h1", State::none, "font-size", "22dp", 22},
    {"caption_grey", ".caption", State::none, "color", "#a9abb8", -1},
    {"picture_width", ".picture", State::none, "width", "49%", -1},
    {"picture_image_descendant", ".picture img", State::none, "width", "100%", -1},
    {"label_margin", "label", State::none, "margin-top", "10dp", 10},
    {"field_border_box", "#summary", State::none, "box-sizing", "border-box", -1},
    {"field_colour", "#description", State::none, "color", "#f2f2f6", -1},
    {"textarea_height_in_em", "#description", State::none, "height", "7.5em", 120},
    {"hint_inherits_body_font_family", "#hint", State::none, "font-family", "Fira Sans", -1},
    {"hint_font_size", "#hint", State::none, "font-size", "14dp", 14},
    {"actions_flex", "#actions", State::none, "display", "flex", -1},
    {"actions_justify", "#actions", State::none, "justify-content", "flex-end", -1},
    {"actions_align", "#actions", State::none, "align-items", "center", -1},
    {"button_inline_block", "#cancel", State::none, "display", "inline-block", -1},
    {"button_cursor", "#save", State::none, "cursor", "pointer", -1},
    {"span_made_block", "#error", State::none, "display", "block", -1},
    {"unstyled_default", "#attached", State::none, "visibility", "visible", -1},
    {"radius_accepted", "#panel", State::none, "border-radius", "8dp", 8},
};

// Maps a property name to its computed pixels. A new row in the table that gives dp for another
// property needs a branch here too, since computed values have no lookup by name.
float pixelsOf(const Rml::Element& element, const std::string& property) {
    const auto& c = element.GetComputedValues();
    if (property == "padding-left") return c.padding_left.value;
    if (property == "border-right-width") return c.border_right_width;
    if (property == "font-size") return c.font_size;
    if (property == "margin-top") return c.margin_top.value;
    if (property == "height") return c.height.value;
    if (property == "border-radius") return c.border_radius;
    // This failure does not end the test, so a number still has to be returned.
    ADD_FAILURE() << "no pixel reading for " << property;
    return 0.f;
}

// The parameter pairs a case with a dp ratio.
class RmlCascade : public ::testing::TestWithParam<std::tuple<CascadeCase, float>> {};

TEST_P(RmlCascade, FormSheetGivesTheValue) {
    const auto& [c, ratio] = GetParam();
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("form", {1280, 720});
    // The ratio is set before loading here; the media test below changes it on a loaded document.
    context->SetDensityIndependentPixelRatio(ratio);
    Rml::ElementDocument* document =
        context->LoadDocumentFromMemory(rml_test::formDocument("Report a bug", "Fira Sans", rml_test::sampleAttachments()));
    ASSERT_NE(document, nullptr);
    // The document element itself plays the part of body, so it is used directly instead of being
    // searched for among its descendants.
    Rml::Element* element = std::string(c.element) == "body" ? document : document->QuerySelector(c.element);
    ASSERT_NE(element, nullptr);
    // Pseudo-classes are set by hand, so the cascade is tested without mouse or focus handling.
    switch (c.state) {
    case State::none: break;
    case State::hover: element->SetPseudoClass("hover", true); break;
    case State::focus: element->SetPseudoClass("focus", true); break;
    case State::focus_other: document->GetElementById("description")->SetPseudoClass("focus", true); break;
    }
    // Styles are recomputed here; until then the pseudo-class has no effect on computed values.
    context->Update();
    // Gives the value in effect, including inherited and default ones, so null means the property
    // is not known at all.
    const Rml::Property* value = element->GetProperty(c.property);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->ToString(), c.specified);
    if (c.dp >= 0) {
        // For the textarea at ratio 2 this is 120 * 2 = 240 pixels, so the em has to follow the
        // scaled font size.
        EXPECT_FLOAT_EQ(pixelsOf(*element, c.property), c.dp * ratio);
    }
}

// Combine runs every case at both ratios.
INSTANTIATE_TEST_SUITE_P(FormSheet, RmlCascade, ::testing::Combine(::testing::ValuesIn(kCascade), ::testing::Values(1.f, 2.f)),
                         [](const auto& info) {
                             // Builds names such as save_plain_dp1. The ratio is cut to a whole
                             // number, so adding 1.5 beside 1 would give duplicate names, which
                             // googletest rejects.
                             return std::string(std::get<0>(info.param).name) + "_dp" +
                                    std::to_string(static_cast<int>(std::get<1>(info.param)));
                         });

// Covers both directions: the focused border colour has to appear after one update and the plain
// one has to come back after the next, with nothing left over from the earlier result.
TEST(RmlCascadeState, FocusAppliesOnlyWhileSet) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("form", {1280, 720});
    Rml::ElementDocument* document =
        context->LoadDocumentFromMemory(rml_test::formDocument("Report a bug", "Fira Sans", {}));
    Rml::Element* summary = document->GetElementById("summary");
    summary->SetPseudoClass("focus", true);
    context->Update();
    EXPECT_EQ(summary->GetComputedValues().border_top_color, (Rml::Colourb{0x7f, 0xa8, 0xff, 255}));
    summary->SetPseudoClass("focus", false);
    context->Update();
    EXPECT_EQ(summary->GetComputedValues().border_top_color, (Rml::Colourb{0x56, 0x5a, 0x69, 255}));
}

// Follows one pane through sheet rules keyed on pseudo-classes that only code sets, then through
// values set by code on top of them.
TEST(RmlCascadeState, PaneShowsFromTheNextUpdate) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("menu", {640, 480});
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>pane { display: none; } pane:shown { display: block; } tab:selected { color: #f00; }"
        "row:disabled { visibility: hidden; }</style></head>"
        "<body><tab-bar><tab>A</tab></tab-bar><pane id=\"p\"><row id=\"r\">x</row></pane></body></rml>");
    ASSERT_NE(document, nullptr);
    Rml::Element* pane = document->GetElementById("p");
    // Loading already computes the styles, so this can be read with no Update before it.
    EXPECT_EQ(pane->GetComputedValues().display, Rml::Style::Display::None);
    pane->SetPseudoClass("shown", true);
    // Setting the pseudo-class alone changes nothing yet. Code that reads computed values straight
    // after it still sees the old ones.
    EXPECT_EQ(pane->GetComputedValues().display, Rml::Style::Display::None);
    context->Update();
    EXPECT_EQ(pane->GetComputedValues().display, Rml::Style::Display::Block);
    Rml::Element* tab = document->QuerySelector("tab");
    tab->SetPseudoClass("selected", true);
    Rml::Element* row = document->GetElementById("r");
    row->SetPseudoClass("disabled", true);
    context->Update();
    // The sheet says #f00; the short form reads back expanded to six digits.
    EXPECT_EQ(tab->GetProperty("color")->ToString(), "#ff0000");
    EXPECT_EQ(row->GetComputedValues().visibility, Rml::Style::Visibility::Hidden);
    // What code sets wins over the sheet, and leaves with RemoveProperty.
    EXPECT_TRUE(pane->SetProperty("display", "none"));
    // The row is still disabled, so the sheet keeps asking for hidden while this value overrides
    // it.
    EXPECT_TRUE(row->SetProperty("visibility", "visible"));
    EXPECT_TRUE(row->SetProperty("width", "40%"));
    // A value that cannot be parsed is refused and leaves the earlier one in place, which the 40%
    // checked below confirms.
    EXPECT_FALSE(row->SetProperty("width", "wide"));
    context->Update();
    EXPECT_EQ(pane->GetComputedValues().display, Rml::Style::Display::None);
    EXPECT_EQ(row->GetComputedValues().visibility, Rml::Style::Visibility::Visible);
    EXPECT_EQ(row->GetComputedValues().width, (Rml::Style::LengthPercentageAuto{Rml::Style::LengthPercentageAuto::Percentage, 40.f}));
    // The pane still has shown set, so taking the override away brings back block and not the
    // sheet's first value, none.
    pane->RemoveProperty("display");
    context->Update();
    EXPECT_EQ(pane->GetComputedValues().display, Rml::Style::Display::Block);
}

// A setup-like screen: the sheet is linked relative to the document and tightens at 560dp high, 640dp
// wide and 440dp high.
const char* kSetupSheet = R"(
body { background-color: #0b0e14; color: #e8ecf4; font-family: setup; font-size: 19dp; }
div, p, h1 { display: block; }
#screen { max-width: 640dp; margin: 0 auto; }
h1 { font-size: 32dp; }
#browse { font-size: 20dp; }
#progress { height: 10dp; visibility: hidden; }
@media (max-height: 560dp) {
  h1 { font-size: 26dp; }
}
@media (max-width: 640dp) {
  #browse { font-size: 17dp; }
}
@media (max-height: 440dp) {
  h1 { font-size: 22dp; }
  #progress { height: 0dp; }
  #progress.running { height: 10dp; }
}
)";

// Window size and expected results are both in dp; the test multiplies them by the ratio.
struct MediaCase {
    const char* name;
    int width_dp, height_dp;
    float h1_dp, browse_dp, progress_dp;
};

// The limits are inclusive: a height of 560 matches max-height 560dp and 561 does not. At 440 both
// height blocks apply, and the later one wins with 22dp over 26dp. The smallest window also meets
// the width limit, so it gets the reduced browse font as well.
const MediaCase kMedia[] = {
    {"roomy", 960, 600, 32, 20, 10},
    {"just_above_560_high", 960, 561, 32, 20, 10},
    {"at_560_high", 960, 560, 26, 20, 10},
    {"just_above_640_wide", 641, 600, 32, 20, 10},
    {"at_640_wide", 640, 600, 32, 17, 10},
    {"just_above_440_high", 960, 441, 26, 20, 10},
    {"at_440_high", 960, 440, 22, 20, 0},
    {"small_both", 320, 240, 22, 17, 0},
};

// Pairs a window size with a dp ratio, as the cascade suite does with its cases.
class RmlMedia : public ::testing::TestWithParam<std::tuple<MediaCase, float>> {};

TEST_P(RmlMedia, BlocksApplyAtTheirLimits) {
    const auto& [c, ratio] = GetParam();
    // Declared before the layer, so the directory is removed only after the layer has gone out of
    // scope.
    zentrix::test::TempDir dir;
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the document is loaded. The link names the sheet without a path, which
        // is why both files share one directory.
        std::ofstream(dir.path() / "setup.rcss") << kSetupSheet;
        std::ofstream(dir.path() / "setup.rml")
            << "<rml><head><link type=\"text/rcss\" href=\"setup.rcss\"/><title>Setup</title></head><body>"
               "<div id=\"screen\"><h1 id=\"title\">Setup</h1><button id=\"browse\">Choose files</button>"
               "<div id=\"progress\"><div id=\"progress-fill\"></div></div></div></body></rml>";
    }
    LayerScope layer;
    // At one pixel by one, all three media blocks match. The real size and ratio follow only after
    // loading, so the blocks have to be judged again and not just once at load time.
    Rml::Context* context = Rml::CreateContext("setup", {1, 1});
    Rml::ElementDocument* document = context->LoadDocument((dir.path() / "setup.rml").string());
    ASSERT_NE(document, nullptr);
    context->SetDensityIndependentPixelRatio(ratio);
    // The limits are in dp, so the window grows with the ratio: the case at 560 high is 1120
    // pixels high at ratio 2 and must still match.
    context->SetDimensions({static_cast<int>(c.width_dp * ratio), static_cast<int>(c.height_dp * ratio)});
    context->Update();
    EXPECT_FLOAT_EQ(document->GetElementById("title")->GetComputedValues().font_size, c.h1_dp * ratio);
    EXPECT_FLOAT_EQ(document->GetElementById("browse")->GetComputedValues().font_size, c.browse_dp * ratio);
    EXPECT_FLOAT_EQ(document->GetElementById("progress")->GetComputedValues().height.value, c.progress_dp * ratio);
    // In low windows the bar has no height until it runs. There the rule with id and class
    // outweighs the one with the id alone; in higher windows the height was 10dp already, so the
    // result is the same for all cases.
    document->GetElementById("progress")->SetClass("running", true);
    context->Update();
    EXPECT_FLOAT_EQ(document->GetElementById("progress")->GetComputedValues().height.value, 10 * ratio);
    const auto& screen = document->GetElementById("screen")->GetComputedValues();
    // The shorthand margin of 0 auto has to reach the left side as auto and keep that type, not
    // turn into a number.
    EXPECT_EQ(screen.margin_left.type, Rml::Style::LengthPercentageAuto::Auto);
    EXPECT_FLOAT_EQ(screen.max_width.value, 640 * ratio);
    // The rule for body lands on the document element.
    EXPECT_EQ(document->GetComputedValues().font_family, "setup");
}

INSTANTIATE_TEST_SUITE_P(SetupSheet, RmlMedia, ::testing::Combine(::testing::ValuesIn(kMedia), ::testing::Values(1.f, 2.f)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_dp" +
                                    std::to_string(static_cast<int>(std::get<1>(info.param)));
                         });

TEST(RmlSheet, UnknownPropertyWarnsOnceAndIsIgnored) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    // Must exist before the document is loaded, since the warnings are issued while its sheet is
    // read.
    zentrix::test::LogCapture warnings(tallow::Level::warn);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>p { text-shadow: 1px; color: #abc; } div { text-shadow: 2px; } "
        "p { color: red; } p > span { color: #fff; }</style></head><body><p id=\"p\">x</p></body></rml>");
    ASSERT_NE(document, nullptr);
    // Two rules use the property, yet it is reported once.
    EXPECT_EQ(warnings.count("unknown property 'text-shadow'"), 1u);
    // Colour names are not understood here. Only that declaration is dropped, so the paragraph
    // keeps #abc from the first rule although the second comes later.
    EXPECT_EQ(warnings.count("'red'"), 1u);
    // The child combinator is unsupported, and the warning quotes the selector.
    EXPECT_EQ(warnings.count("p > span"), 1u);
    EXPECT_EQ(document->GetElementById("p")->GetProperty("color")->ToString(), "#aabbcc");
    // A second document with the same fault stays quiet.
    context->LoadDocumentFromMemory("<rml><head><style>a { text-shadow: 3px; }</style></head><body/></rml>");
    // The count stays at one across documents, so the memory of reported properties outlives a
    // single sheet.
    EXPECT_EQ(warnings.count("unknown property 'text-shadow'"), 1u);
}

// Rules overlap on purpose, and the weaker ones often come later so that order alone would give
// the wrong answer.
TEST(RmlSheet, SpecificityThenSourceOrder) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {640, 480});
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>#x { color: #010101; } div p.k { color: #020202; } p.k { color: #030303; } "
        "p { color: #040404; } div p { width: 5px; } p { width: 6px; } p { width: 7px; }</style></head>"
        "<body><div><section><p id=\"x\" class=\"k\">a</p><p class=\"k\">b</p><p>c</p></section></div></body></rml>");
    ASSERT_NE(document, nullptr);
    Rml::ElementList ps;
    // The checks below index this list, so they rely on it being in document order.
    document->GetElementsByTagName(ps, "p");
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0]->GetProperty("color")->ToString(), "#010101");
    // Two types and a class outweigh p.k, though p.k comes later. The section between div and p
    // shows that the descendant need not be a direct child.
    EXPECT_EQ(ps[1]->GetProperty("color")->ToString(), "#020202");
    EXPECT_EQ(ps[2]->GetProperty("color")->ToString(), "#040404");
    // For the same reason 5px from div p stands against the later 6px and 7px from plain p.
    EXPECT_EQ(ps[2]->GetProperty("width")->ToString(), "5px");
    // Text inherits from its element.
    EXPECT_EQ(ps[1]->GetFirstChild()->GetComputedValues().color, (Rml::Colourb{2, 2, 2, 255}));
}

} // namespace
