// The visual debugger through a recording render interface: bring-up and toggling across contexts, the
// element tree, the inspected element's boxes and property origins, the outline drawn unclipped before
// the panel, the pointer on the panel, and the log.
#include "recording_render.h"
#include "rml_documents.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using rml_test::RecordingRender;
namespace Debugger = Rml::Debugger;

// Drives the debugger through its public calls and compares the tree rows, boxes, log lines and
// recorded draws that come back with written-out expectations. The fixture brings the library up
// with one context and one shown document, but leaves Debugger::Initialise to each test, so a test
// can change the document first. The debugger's state is global, not held by the fixture, and
// Rml::Shutdown is what resets it between tests. Checks that depend on layout need
// context->Update() after a change to the document; checks on drawing render one frame and read
// its list of draws.
const char* kSmall = R"(<rml><head><style>
div { display: block; }
#a { height: 20px; }
</style></head><body id="small"><div id="a" class="x y"><p>t</p><span id="s">u</span></div><div class="z"><img src="i.png"/></div></body></rml>)";

class RmlDebugger : public ::testing::Test {
protected:
    // The render interface goes in before Initialise, and the font before the document that has
    // text in it. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        Rml::SetRenderInterface(&render);
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans));
        context = Rml::CreateContext("c", {400, 300});
        // The second argument is the name the document goes by; it comes back in the tree's first
        // row as "document /tmp/small.rml #small".
        document = context->LoadDocumentFromMemory(kSmall, "/tmp/small.rml");
        ASSERT_NE(document, nullptr);
        document->Show();
        context->Update();
    }
    void TearDown() override { Rml::Shutdown(); }

    // Flattens the tree into strings, two spaces per level of depth, so one comparison covers
    // order, nesting and label: a row at depth 2 reads "    p".
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& row : Debugger::GetTree()) out.push_back(std::string(row.depth * 2, ' ') + row.label);
        return out;
    }
    // Opening a row brings up children that were not in the list being walked, so the tree is
    // fetched again until a whole pass finds nothing left to open.
    void expandAll() {
        for (bool more = true; more;) {
            more = false;
            for (const auto& row : Debugger::GetTree())
                if (row.expandable && !row.expanded) {
                    Debugger::SetExpanded(row.element, true);
                    more = true;
                }
        }
    }
    // The draws of one frame.
    std::vector<RecordingRender::Draw> frame(Rml::Context* c) {
        // Clearing first leaves only this frame's draws in the list. The return is a copy, so a
        // caller can hold one frame's draws across a later call.
        render.draws.clear();
        c->Render();
        return render.draws;
    }

    // A member, so it is still alive when TearDown shuts the library down. The two pointers below
    // are borrowed from the library and are not deleted here.
    RecordingRender render;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
};

// Does without the fixture because the first refusal has to be seen before Rml::Initialise has
// run.
TEST(RmlDebuggerBringUp, NeedsTheLayerAndAContext) {
    EXPECT_FALSE(Debugger::Initialise(nullptr));
    RecordingRender render;
    Rml::SetRenderInterface(&render);
    ASSERT_TRUE(Rml::Initialise());
    Rml::Context* context = Rml::CreateContext("c", {100, 100});
    EXPECT_FALSE(Debugger::SetContext(context)) << "not initialised yet";
    // Showing before Initialise does nothing and is not remembered either: after the successful
    // Initialise below, the debugger is still hidden.
    Debugger::SetVisible(true);
    EXPECT_FALSE(Debugger::IsVisible());
    EXPECT_FALSE(Debugger::Initialise(nullptr));
    EXPECT_TRUE(Debugger::Initialise(context));
    EXPECT_FALSE(Debugger::IsVisible()) << "starts hidden";
    {
        // The block limits the capture to the second Initialise, which must both return false and
        // say why in a warning.
        zentrix::test::LogCapture warnings(tallow::Level::warn);
        EXPECT_FALSE(Debugger::Initialise(context));
        EXPECT_TRUE(warnings.contains("the debugger is already initialised"));
    }
    Debugger::SetVisible(true);
    EXPECT_TRUE(Debugger::IsVisible());
    // A shutdown ends it; the next bring-up starts over.
    Rml::Shutdown();
    EXPECT_FALSE(Debugger::IsVisible());
    Rml::SetRenderInterface(&render);
    ASSERT_TRUE(Rml::Initialise());
    context = Rml::CreateContext("c", {100, 100});
    EXPECT_TRUE(Debugger::Initialise(context));
    EXPECT_FALSE(Debugger::IsVisible());
    Rml::Shutdown();
}

// Visibility carries through this test from step to step: the loop must end with the panel shown,
// because the move to the other context then expects it to be visible still.
TEST_F(RmlDebugger, TogglesAndFollowsItsContext) {
    Rml::Context* other = Rml::CreateContext("other", {400, 300});
    ASSERT_TRUE(Debugger::Initialise(context));
    // The baseline: what the page alone draws while the debugger is initialised but hidden. Later
    // frames are compared with it, so more draws mean the panel is there and an equal count means
    // it left nothing behind.
    const std::size_t plain = frame(context).size();
    EXPECT_EQ(frame(other).size(), 0u);

    // The overlay's toggle: show, hide, show.
    for (bool want : {true, false, true}) {
        // Flips whatever the state is now. From hidden this gives true, false, true, matching the
        // list.
        Debugger::SetVisible(!Debugger::IsVisible());
        EXPECT_EQ(Debugger::IsVisible(), want);
        EXPECT_EQ(frame(context).size() > plain, want) << "the panel draws only while shown";
    }
    // Moved to another context it draws there, and no longer over the first.
    ASSERT_TRUE(Debugger::SetContext(other));
    EXPECT_TRUE(Debugger::IsVisible());
    EXPECT_EQ(frame(context).size(), plain);
    EXPECT_GT(frame(other).size(), 0u);
    EXPECT_EQ(Debugger::GetTree().size(), 0u) << "the other context holds no document";
    // A context that goes takes the debugger off it, hidden; it comes back on the next context given.
    Rml::RemoveContext("other");
    EXPECT_FALSE(Debugger::IsVisible());
    Debugger::SetVisible(true);
    EXPECT_FALSE(Debugger::IsVisible()) << "on no context";
    ASSERT_TRUE(Debugger::SetContext(context));
    Debugger::SetVisible(true);
    EXPECT_TRUE(Debugger::IsVisible());
    // The tree follows the context as well: its first row is this context's document again, after
    // being empty on the other one.
    EXPECT_EQ(Debugger::GetTree().front().element, document);
    // Taken off by hand.
    ASSERT_TRUE(Debugger::SetContext(nullptr));
    EXPECT_FALSE(Debugger::IsVisible());
    EXPECT_EQ(frame(context).size(), plain);
}

TEST_F(RmlDebugger, TreeListsTheDocumentInOrderAndCollapses) {
    ASSERT_TRUE(Debugger::Initialise(context));
    // The starting state: the document is open and the elements below it are closed. A label is
    // the tag, then the id, then each class, as in div#a.x.y.
    EXPECT_EQ(labels(), (std::vector<std::string>{"document /tmp/small.rml #small", "  div#a.x.y", "  div.z"}));
    expandAll();
    // Six rows when all is open. The texts "t" and "u" get no row, as text nodes are left out of
    // the tree.
    EXPECT_EQ(labels(), (std::vector<std::string>{"document /tmp/small.rml #small", "  div#a.x.y", "    p", "    span#s",
                                                  "  div.z", "    img"}));
    Rml::Element* a = document->GetElementById("a");
    Debugger::SetExpanded(a, false);
    EXPECT_EQ(labels(), (std::vector<std::string>{"document /tmp/small.rml #small", "  div#a.x.y", "  div.z", "    img"}));
    // Selecting an element opens the way to it.
    ASSERT_TRUE(Debugger::Select(document->GetElementById("s")));
    EXPECT_EQ(labels().size(), 6u);
    // Collapsing the document leaves its row alone; a hidden document says so.
    Debugger::SetExpanded(document, false);
    document->Hide();
    EXPECT_EQ(labels(), (std::vector<std::string>{"document /tmp/small.rml #small (hidden)"}));
    // What changes in the document changes the tree; a removed selection is forgotten.
    Debugger::SetExpanded(document, true);
    // Replaces the children of div#a and so destroys the selected span, while the pointer a stays
    // good. The rows below also show that closing the document kept the state under it: div#a and
    // div.z come back open.
    a->SetInnerRML("<b id=\"new\"></b>");
    EXPECT_EQ(Debugger::GetSelected(), nullptr);
    EXPECT_EQ(labels(), (std::vector<std::string>{"document /tmp/small.rml #small (hidden)", "  div#a.x.y", "    b#new",
                                                  "  div.z", "    img"}));
    // Only elements of the debugger's context can be selected, and no text node.
    Rml::Context* other = Rml::CreateContext("other", {10, 10});
    Rml::ElementDocument* foreign = other->LoadDocumentFromMemory("<rml><body><p/></body></rml>");
    EXPECT_FALSE(Debugger::Select(foreign->GetFirstChild()));
    // The text node hangs under a, in the debugger's own context, so being a text node is the only
    // ground left for refusing it.
    Rml::Element* text = a->AppendChild(document->CreateTextNode("t"));
    EXPECT_FALSE(Debugger::Select(text));
    EXPECT_EQ(Debugger::GetSelected(), nullptr);
    EXPECT_TRUE(Debugger::Select(a));
    EXPECT_EQ(Debugger::GetSelected(), a);
}

// One styled element and what inspecting it must give. The sheet and body are pasted into a
// document, and the body must hold an element with the id t. Boxes are listed from the inside out,
// content, padding, border, margin, each as a position and then a size.
struct InspectCase {
    const char* name;
    const char* sheet;
    const char* body;
    float dp_ratio;
    Debugger::Boxes boxes;
    // name, value, computed, origin
    std::vector<std::array<const char*, 4>> properties;
};

// In the first case left and top put the margin box at (10, 20). Adding the 5px margin gives (15,
// 25) for the border box, the 2px border gives (17, 27), and the padding, 4px at the side and 3px
// on top, gives (21, 30) for the content. Outwards, 100x50 grows to 108x56, 112x60 and 122x70.
std::vector<InspectCase> inspectCases() {
    // In the second case 2em of the body's 10px is 20px, the 1em margin uses that new size, 4dp at
    // ratio 2 is 8px, and 50% of the 400px context is 200px, though the computed width stays
    // "50%". In the third, the 7px margin set from code leaves 393px, and div.c beats .c, so the
    // height is 9px.
    return {
        {"absolute_box_with_every_edge",
         "#t { position: absolute; left: 10px; top: 20px; width: 100px; height: 50px; margin: 5px; "
         "border: 2px #ffffff; padding: 3px 4px; }",
         "<div id=\"t\"></div>",
         1.f,
         {{{21, 30}, {100, 50}}, {{17, 27}, {108, 56}}, {{15, 25}, {112, 60}}, {{10, 20}, {122, 70}}},
         {{"width", "100px", "100px", "#t"},
          {"margin-left", "5px", "5px", "#t"},
          {"padding-right", "4px", "4px", "#t"},
          {"position", "absolute", "absolute", "#t"},
          {"color", "#ffffff", "#ffffff", "default"}}},
        {"em_and_dp_at_ratio_two",
         "body { font-size: 10px; } div { display: block; } #t { font-size: 2em; margin-left: 1em; padding-top: 4dp; "
         "width: 50%; }",
         "<div id=\"t\"></div>",
         2.f,
         {{{20, 8}, {200, 0}}, {{20, 0}, {200, 8}}, {{20, 0}, {200, 8}}, {{0, 0}, {220, 8}}},
         {{"font-size", "2em", "20px", "#t"},
          {"margin-left", "1em", "20px", "#t"},
          {"padding-top", "4dp", "8px", "#t"},
          {"width", "50%", "50%", "#t"},
          {"display", "block", "block", "div"}}},
        {"inherited_code_and_specificity",
         "div { display: block; } #outer { color: #ff0000; } .c { height: 5px; } div.c { height: 9px; }",
         "<div id=\"outer\"><div id=\"t\" class=\"c\"></div></div>",
         1.f,
         {{{0, 0}, {393, 9}}, {{0, 0}, {393, 9}}, {{0, 0}, {393, 9}}, {{0, 0}, {400, 9}}},
         {{"color", "#ff0000", "#ff0000", "inherited"},
          {"height", "9px", "9px", "div.c"},
          {"margin-right", "7px", "7px", "code"},
          {"font-weight", "400", "400", "default"}}},
    };
}

// Has no SetUp: the sheet and the pixel ratio come from the parameter, so the test body does the
// bringing up and only the shutdown is shared.
class RmlDebuggerInspect : public ::testing::TestWithParam<InspectCase> {
protected:
    void TearDown() override { Rml::Shutdown(); }
    RecordingRender render;
};

// EXPECT rather than ASSERT, so one run reports every number that is off, with the name of the box
// beside it.
void expectBox(const char* which, const Debugger::Box& got, const Debugger::Box& want) {
    EXPECT_FLOAT_EQ(got.position.x, want.position.x) << which;
    EXPECT_FLOAT_EQ(got.position.y, want.position.y) << which;
    EXPECT_FLOAT_EQ(got.size.x, want.size.x) << which;
    EXPECT_FLOAT_EQ(got.size.y, want.size.y) << which;
}

TEST_P(RmlDebuggerInspect, SelectedElementYieldsItsBoxesAndProperties) {
    const InspectCase& c = GetParam();
    Rml::SetRenderInterface(&render);
    ASSERT_TRUE(Rml::Initialise());
    Rml::Context* context = Rml::CreateContext("c", {400, 300});
    context->SetDensityIndependentPixelRatio(c.dp_ratio);
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        std::string("<rml><head><style>") + c.sheet + "</style></head><body>" + c.body + "</body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    Rml::Element* t = document->GetElementById("t");
    // Only this case sets a property from code. It supplies the row whose origin is "code", and it
    // has to happen before the update because the expected widths depend on it.
    if (std::string(c.name) == "inherited_code_and_specificity") t->SetProperty("margin-right", "7px");
    context->Update();
    ASSERT_TRUE(Debugger::Initialise(context));
    ASSERT_TRUE(Debugger::Select(t));
    EXPECT_EQ(Debugger::GetInspected(), t);
    Debugger::Boxes boxes;
    std::vector<Debugger::PropertyRow> properties;
    ASSERT_TRUE(Debugger::Inspect(t, boxes, properties));
    expectBox("content", boxes.content, c.boxes.content);
    expectBox("padding", boxes.padding, c.boxes.padding);
    expectBox("border", boxes.border, c.boxes.border);
    expectBox("margin", boxes.margin, c.boxes.margin);
    // Inspect lists every property, including those no rule sets, which is why rows with the
    // origin "default" can be looked up below.
    EXPECT_EQ(properties.size(), Rml::kPropertyCount);
    for (const auto& want : c.properties) {
        auto it = std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return p.name == want[0]; });
        // Fatal on purpose: the lines after it read through the iterator, which must not be the
        // end.
        ASSERT_NE(it, properties.end()) << want[0];
        EXPECT_EQ(it->value, want[1]) << want[0];
        EXPECT_EQ(it->computed, want[2]) << want[0];
        EXPECT_EQ(it->origin, want[3]) << want[0];
    }
    // A null element and one not displayed have no boxes.
    EXPECT_FALSE(Debugger::Inspect(nullptr, boxes, properties));
    t->SetProperty("display", "none");
    context->Update();
    EXPECT_FALSE(Debugger::Inspect(t, boxes, properties));
}

// GoogleTest takes only letters, digits and underscores in these names, so a new case needs a name
// of that form that no other case has.
INSTANTIATE_TEST_SUITE_P(Styles, RmlDebuggerInspect, ::testing::ValuesIn(inspectCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RmlDebugger, OutlineDrawsUnclippedBeforeThePanel) {
    document->SetInnerRML("<div id=\"t\"></div>");
    // With no border, the border and padding boxes coincide. The 5px margin puts both at (5, 5),
    // and the 3px padding puts the content at (8, 8).
    document->GetElementById("t")->SetProperty("height", "10px");
    document->GetElementById("t")->SetProperty("margin", "5px");
    document->GetElementById("t")->SetProperty("padding", "3px");
    context->Update();
    ASSERT_TRUE(Debugger::Initialise(context));
    Debugger::SetVisible(true);
    ASSERT_TRUE(Debugger::Select(document->GetElementById("t")));
    context->Update();
    const auto draws = frame(context);
    // The outline: four boxes of four edges, margin first.
    auto outline = std::find_if(draws.begin(), draws.end(), [&](const auto& d) {
        // Picks the outline out by its mesh: four boxes of four edges with four vertices each make
        // 64, and the first vertex has the margin box's colour. Each box takes 16 vertices, so the
        // border box starts at 16 and the content box at 48.
        const auto& mesh = render.meshes.at(d.geometry);
        return mesh.vertices.size() == 64u && mesh.vertices[0].colour == Rml::ColourbPremultiplied{240, 160, 48, 255};
    });
    ASSERT_NE(outline, draws.end());
    EXPECT_FALSE(outline->scissor);
    const auto& mesh = render.meshes.at(outline->geometry);
    EXPECT_EQ(mesh.vertices[0].position, (Rml::Vector2f{0, 0})) << "the margin box's corner";
    EXPECT_EQ(mesh.vertices[16].position, (Rml::Vector2f{5, 5})) << "the border box's corner";
    EXPECT_EQ(mesh.vertices[16 * 3].position, (Rml::Vector2f{8, 8})) << "the content box's corner";
    EXPECT_EQ(mesh.vertices[16 * 3].colour, (Rml::ColourbPremultiplied{74, 160, 255, 255}));
    // The distance to the end counts the outline itself, so it must exceed 1 for at least one draw
    // to follow.
    EXPECT_GT(draws.end() - outline, 1) << "the panel comes after the outline";
    // An unchanged outline is compiled once.
    const int compiled = render.compiled;
    frame(context);
    EXPECT_EQ(render.compiled, compiled);
    // Hidden, nothing of it is drawn.
    Debugger::SetVisible(false);
    for (const auto& d : frame(context)) EXPECT_NE(d.geometry, outline->geometry);
}

// The first div is as tall as the context, so wherever the pointer stands there is page under the
// panel that could wrongly be hovered.
TEST_F(RmlDebugger, PointerOnThePanelIsTheDebuggersAndHoversTheTreeInOrder) {
    document->SetInnerRML("<div id=\"under\"></div><div id=\"left\"></div>");
    document->GetElementById("under")->SetProperty("height", "300px");
    ASSERT_TRUE(Debugger::Initialise(context));
    Debugger::SetVisible(true);
    expandAll();
    context->Update();
    // Down the panel, the rows hover their elements in the tree's order.
    std::vector<Rml::Element*> seen;
    for (int y = 0; y < 300; ++y) {
        EXPECT_FALSE(context->ProcessMouseMove(380, y, 0)) << "the panel keeps the pointer";
        EXPECT_EQ(context->GetHoverElement(), nullptr) << "nothing under the panel is hovered";
        Rml::Element* inspected = Debugger::GetInspected();
        // Many pixels fall on one row, so an element is noted only when it differs from the last
        // one, and heights with no row are passed over. The result has one entry per row and can
        // be compared with the tree.
        if (inspected && (seen.empty() || seen.back() != inspected)) seen.push_back(inspected);
    }
    std::vector<Rml::Element*> rows;
    for (const auto& row : Debugger::GetTree()) rows.push_back(row.element);
    EXPECT_EQ(seen, rows);
    // A click on a row selects its element and reaches no document.
    int on_left = -1;
    // Finds the row by trying each height, so the test does not depend on the row size. The loop
    // stops at the first hit with the pointer still there, and the click below lands on that row.
    for (int y = 0; y < 300 && on_left < 0; ++y) {
        context->ProcessMouseMove(380, y, 0);
        if (Debugger::GetInspected() == document->GetElementById("left")) on_left = y;
    }
    ASSERT_GE(on_left, 0);
    EXPECT_FALSE(context->ProcessMouseButtonDown(0, 0));
    EXPECT_FALSE(context->ProcessMouseButtonUp(0, 0));
    EXPECT_EQ(Debugger::GetSelected(), document->GetElementById("left"));
    EXPECT_EQ(context->GetFocusElement(), nullptr);
    // Off the panel the page is hovered again, and the selection is what is inspected.
    context->ProcessMouseMove(10, 10, 0);
    EXPECT_EQ(context->GetHoverElement(), document->GetElementById("under"));
    EXPECT_EQ(Debugger::GetInspected(), document->GetElementById("left"));
    // Without a selection, the page element under the pointer is.
    Debugger::Select(nullptr);
    EXPECT_EQ(Debugger::GetInspected(), document->GetElementById("under"));
    // A row whose element went before the panel caught up hovers and selects nothing.
    context->ProcessMouseMove(380, on_left, 0);
    // No update follows, so the panel still has the row of an element that is gone. Hovering and
    // clicking it must give null rather than the old pointer, while the panel still keeps the
    // click.
    document->SetInnerRML("");
    EXPECT_EQ(Debugger::GetInspected(), nullptr);
    context->ProcessMouseMove(380, on_left + 1, 0);
    EXPECT_FALSE(context->ProcessMouseButtonDown(0, 0));
    EXPECT_EQ(Debugger::GetSelected(), nullptr);
    EXPECT_EQ(Debugger::GetInspected(), nullptr);
}

TEST_F(RmlDebugger, LogKeepsTheLastEventsAndWarnings) {
    ASSERT_TRUE(Debugger::Initialise(context));
    Rml::Element* a = document->GetElementById("a");
    a->Click();
    context->ProcessMouseMove(1, 1, 0);
    {
        // Holds the capture around the one call meant to warn. The debugger's own log still
        // receives the warning, as the second entry shows.
        zentrix::test::LogCapture quiet;
        EXPECT_FALSE(a->SetProperty("width", "wide"));
    }
    std::vector<std::string> log = Debugger::GetLog();
    ASSERT_EQ(log.size(), 2u) << "pointer motion is left out";
    EXPECT_EQ(log[0], "click on div#a.x.y");
    EXPECT_EQ(log[1], "warning: the value 'wide' of property 'width' is not one it takes; ignored");
    // With the two entries above this makes 42 events, more than the log keeps: its size stays at
    // kLogLines, and the newest event is the last line.
    for (int i = 0; i < 40; ++i) document->GetElementById("s")->DispatchEvent(Rml::EventId::Keydown);
    log = Debugger::GetLog();
    EXPECT_EQ(log.size(), Debugger::kLogLines);
    EXPECT_EQ(log.back(), "keydown on span#s");
}

} // namespace
