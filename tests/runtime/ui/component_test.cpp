// The menu's widget base over the document layer, without a GPU: where focus lands, what disabling does,
// which listeners are registered and that they never touch an element the layer let go of, and the
// writers that change an element's content only when it differs.
#include "log_capture.h"
#include "rml/context.h"
#include "rml/core.h"
#include "rml/element.h"
#include "rml/event.h"
#include "tallow/log.h"
#include "ui/component.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using zentrix::test::LogCapture;

namespace {

constexpr const char* kDocument = R"(<rml><head><style>
body { font-size: 16px; }
button, div { display: block; height: 20px; }
.gone { display: none; }
</style></head><body>
<div id="outer"><p id="text">plain</p><button id="hidden" class="gone">h</button><button id="first">a</button><button id="second">b</button></div>
<div id="host"><button id="doomed">d</button></div>
<span></span>
</body></rml>)";

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Rml::Initialise());
        context_ = Rml::CreateContext("components", {320, 240});
        ASSERT_NE(context_, nullptr);
        document_ = context_->LoadDocumentFromMemory(kDocument);
        ASSERT_NE(document_, nullptr);
        document_->Show();
        context_->Update();
    }
    void TearDown() override {
        tallow::enable_channel("rmlui", false);
        Rml::Shutdown();
    }

    Rml::Element* byId(const char* id) const { return document_->GetElementById(id); }
    std::string focused() const {
        const Rml::Element* element = context_->GetFocusElement();
        return element ? element->GetId() : "";
    }

    Rml::Context* context_ = nullptr;
    Rml::ElementDocument* document_ = nullptr;
};

// Focus goes to the element itself, else to the first child in adoption order that takes it; a disabled
// component takes none and asks none of its children.
TEST_F(ComponentTest, FocusFallsToTheFirstChildThatTakesIt) {
    const struct {
        const char* name;
        std::vector<const char*> children; // adopted in this order under "outer" (which cannot take focus)
        bool disableOuter;
        bool focuses;
        const char* lands; // the focused element's id afterwards ("" for none)
    } cases[] = {
        {"text, hidden, then two buttons", {"text", "hidden", "first", "second"}, false, true, "first"},
        {"adopted the other way round", {"second", "first"}, false, true, "second"},
        {"nothing that takes focus", {"text", "hidden"}, false, false, ""},
        {"the component disabled", {"first", "second"}, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (Rml::Element* element = context_->GetFocusElement()) element->Blur();
        psx::ui::Component outer(byId("outer"));
        for (const char* id : c.children) outer.adopt<psx::ui::Component>(byId(id));
        if (c.disableOuter) outer.set_disabled(true);
        EXPECT_EQ(outer.focus(), c.focuses);
        EXPECT_EQ(focused(), c.lands);
        outer.set_disabled(false);
    }
}

TEST_F(ComponentTest, DisablingBlursOnceAndEnablingUndoesIt) {
    Rml::Element* button = byId("first");
    psx::ui::Component row(button);
    ASSERT_TRUE(row.focus());
    EXPECT_FALSE(row.disabled());

    row.set_disabled(true);
    EXPECT_TRUE(row.disabled());
    EXPECT_TRUE(button->IsPseudoClassSet("disabled"));
    ASSERT_NE(button->GetAttribute("disabled"), nullptr);
    EXPECT_EQ(*button->GetAttribute("disabled"), "");
    EXPECT_EQ(focused(), "") << "a focused element is blurred";

    // A second call changes nothing: the attribute removed by hand stays removed, focus stays.
    button->RemoveAttribute("disabled");
    ASSERT_TRUE(button->Focus(true));
    row.set_disabled(true);
    EXPECT_EQ(button->GetAttribute("disabled"), nullptr);
    EXPECT_EQ(focused(), "first");

    row.set_disabled(false);
    EXPECT_FALSE(row.disabled());
    EXPECT_FALSE(button->IsPseudoClassSet("disabled"));

    row.set_selected(true);
    EXPECT_TRUE(row.selected());
    EXPECT_TRUE(button->IsPseudoClassSet("selected"));
    row.set_selected(false);
    EXPECT_FALSE(row.selected());

    // Without an element nothing is disabled, selected or focused.
    psx::ui::Component none(nullptr);
    none.set_disabled(true);
    none.set_selected(true);
    EXPECT_FALSE(none.disabled());
    EXPECT_FALSE(none.selected());
    EXPECT_FALSE(none.focus());
}

TEST_F(ComponentTest, ContainsWalksUpToTheComponentsElement) {
    const psx::ui::Component outer(byId("outer"));
    const psx::ui::Component none(nullptr);
    const struct {
        const psx::ui::Component* component;
        Rml::Element* element;
        bool contains;
    } cases[] = {
        {&outer, byId("outer"), true},  {&outer, byId("second"), true}, {&outer, byId("doomed"), false},
        {&outer, document_, false},     {&outer, nullptr, false},       {&none, byId("second"), false},
        {&none, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element ? c.element->GetTagName() + "#" + c.element->GetId() : "null");
        EXPECT_EQ(c.component->contains(c.element), c.contains);
    }
}

// A listener goes on the given element, else on the component's own; with neither nothing is
// registered. When the layer lets go of the element first, the component's end does not touch it
// (the sanitizer watches the freed button).
TEST_F(ComponentTest, ListenersFollowTheirElementAndOutliveItSafely) {
    int hostClicks = 0, doomedClicks = 0;
    {
        psx::ui::Component none(nullptr);
        none.listen(nullptr, Rml::EventId::Click, [](Rml::Event&) { ADD_FAILURE() << "never registered"; });
        EXPECT_EQ(none.listenerCount(), 0u);

        psx::ui::Component host(byId("host"));
        host.listen(nullptr, Rml::EventId::Click, [&](Rml::Event&) { ++hostClicks; });
        host.listen(byId("doomed"), Rml::EventId::Click, [&](Rml::Event&) { ++doomedClicks; });
        EXPECT_EQ(host.listenerCount(), 2u);
        byId("doomed")->Click();
        EXPECT_EQ(doomedClicks, 1);
        EXPECT_EQ(hostClicks, 1) << "the click bubbles to the component's own element";

        byId("host")->SetInnerRML("<button id=\"doomed\">again</button>");
        byId("doomed")->Click();
        EXPECT_EQ(doomedClicks, 1) << "the new button has no listener";
        EXPECT_EQ(hostClicks, 2);
    }
    byId("host")->Click();
    EXPECT_EQ(hostClicks, 2) << "the component's end removed its listener";
}

TEST_F(ComponentTest, TextIsWrittenOnlyWhenItDiffers) {
    Rml::Element* text = byId("text");
    Rml::ElementList spans;
    document_->GetElementsByTagName(spans, "span");
    ASSERT_EQ(spans.size(), 1u);
    Rml::Element* span = spans.front();
    tallow::enable_channel("rmlui", true);
    LogCapture log;
    const std::uint64_t before = psx::ui::markupWrites();
    for (int frame = 0; frame < 3; ++frame) psx::ui::set_text(text, "a < b & \"c\"");
    EXPECT_EQ(psx::ui::markupWrites(), before + 1) << "an unchanged text is written once";
    EXPECT_EQ(text->GetInnerRML(), "a &lt; b &amp; &quot;c&quot;");
    psx::ui::set_markup(span, "<b>x</b>");
    psx::ui::set_markup(nullptr, "ignored");
    EXPECT_EQ(psx::ui::markupWrites(), before + 2);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("[rmlui] text #text = \"a < b & \"c\"\""), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[1].find("[rmlui] text span = \"<b>x</b>\""), std::string::npos) << log.lines[1];

    tallow::enable_channel("rmlui", false);
    psx::ui::set_text(text, "quiet");
    EXPECT_EQ(log.lines.size(), 2u) << "no debug line while the channel is off";
    EXPECT_EQ(text->GetInnerRML(), "quiet");
}

} // namespace
