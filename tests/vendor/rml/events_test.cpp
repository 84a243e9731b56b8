// Events, focus and listeners without a window: a menu-like document of three panes, listener
// lifetimes across SetInnerRML and closing, and the capture and bubble order.
#include "recording_render.h"
#include "rml_documents.h"

#include <gtest/gtest.h>

namespace {

using rml_test::LayerScope;

// Sends keys, clicks and scroll requests to documents in a context with no window, then compares
// the focused id, the scroll offset or the calls the listeners logged. The focus tests share one
// fixture whose menu has only its middle pane shown; the listener tests each load a small document
// of their own. Listeners belong to the tests and elements only point to them, so a listener must
// stay alive until OnDetach has reported the end of each registration.
const char* kMenu = R"(<rml><head><style>
body { font-size: 16px; }
pane { display: none; overflow-y: auto; height: 100px; }
pane:shown { display: block; }
row { display: block; height: 30px; tab-index: auto; }
</style></head><body>
<pane id="p0"><row id="a0">a</row><row id="a1">b</row></pane>
<pane id="p1"><row id="b0">0</row><row id="b1">1</row><row id="b2">2</row><row id="b3">3</row><row id="b4">4</row><row id="b5">5</row><row id="b6">6</row><row id="b7">7</row><row id="b8">8</row></pane>
<pane id="p2"><row id="c0">c</row></pane>
</body></rml>)";

class RmlFocus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer.ok);
        context = Rml::CreateContext("menu", {640, 480});
        document = context->LoadDocumentFromMemory(kMenu);
        ASSERT_NE(document, nullptr);
        document->Show();
        // The sheet displays a pane only while it has this pseudo-class, so p1 alone is laid out
        // by the update below. Its nine rows of 30px make 270px of content in a pane of 100px.
        document->GetElementById("p1")->SetPseudoClass("shown", true);
        context->Update();
    }
    // An empty result means that nothing has the focus, or that the focused element has no id.
    std::string focused() const {
        Rml::Element* f = context->GetFocusElement();
        return f ? f->GetId() : "";
    }
    LayerScope layer;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
};

TEST_F(RmlFocus, TabVisitsOnlyTheShownPaneInOrderAndWraps) {
    std::vector<std::string> seen;
    // Ten presses for nine rows: the first goes from no focus to b0, the ninth reaches b8 and the
    // tenth wraps round to b0. Shift then wraps the other way, from b0 to b8.
    for (int i = 0; i < 10; ++i) {
        context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
        seen.push_back(focused());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b0"}));
    context->ProcessKeyDown(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
    EXPECT_EQ(focused(), "b8");
    context->ProcessKeyDown(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
    EXPECT_EQ(focused(), "b7");
    EXPECT_TRUE(document->GetElementById("b7")->IsPseudoClassSet("focus"));
    EXPECT_TRUE(document->GetElementById("b7")->IsPseudoClassSet("focus-visible"));
    EXPECT_FALSE(document->GetElementById("b8")->IsPseudoClassSet("focus"));
}

TEST_F(RmlFocus, HiddenRowCannotTakeFocus) {
    EXPECT_FALSE(document->GetElementById("a0")->Focus(true));
    EXPECT_EQ(focused(), "");
    EXPECT_TRUE(document->GetElementById("b1")->Focus(true));
    // A refused Focus returns false and also leaves the focus where it was, on b1.
    EXPECT_FALSE(document->GetElementById("c0")->Focus(true));
    EXPECT_EQ(focused(), "b1");
    // Hiding the pane takes its rows out from the next update.
    document->GetElementById("p1")->SetPseudoClass("shown", false);
    document->GetElementById("p0")->SetPseudoClass("shown", true);
    context->Update();
    EXPECT_FALSE(document->GetElementById("b2")->Focus(true));
    EXPECT_TRUE(document->GetElementById("a1")->Focus(true));
}

TEST_F(RmlFocus, FocusingARowBelowTheFoldScrollsItIntoView) {
    Rml::Element* pane = document->GetElementById("p1");
    ASSERT_FLOAT_EQ(pane->GetScrollHeight(), 270.f);
    Rml::Element* row = document->GetElementById("b8");
    ASSERT_TRUE(row->Focus(true));
    row->ScrollIntoView();
    // The last row spans 240 to 270 in the content, so the smallest scroll that shows it whole
    // lines its bottom up with the pane's: 270 - 100 = 170. The next check says the same in
    // absolute positions.
    EXPECT_FLOAT_EQ(pane->GetScrollTop(), 270.f - 100.f);
    EXPECT_FLOAT_EQ(row->GetAbsoluteOffset().y + 30.f, pane->GetAbsoluteOffset().y + 100.f);
    // Back up to the first row: nearest alignment puts it at the top.
    document->GetElementById("b0")->ScrollIntoView();
    EXPECT_FLOAT_EQ(pane->GetScrollTop(), 0.f);
    // Tab navigation scrolls too.
    for (int i = 0; i < 5; ++i) context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(focused(), "b4");
    EXPECT_FLOAT_EQ(pane->GetScrollTop(), 150.f - 100.f);
}

// Writes one line per call, such as "cap:click@doc", so the order of calls can be compared as a
// list. The log is borrowed and must outlive the recorder.
class Recorder : public Rml::EventListener {
public:
    explicit Recorder(std::vector<std::string>* log, std::string name, bool stop = false)
        : log_(log), name_(std::move(name)), stop_(stop) {}
    void ProcessEvent(Rml::Event& e) override {
        // Names the element whose listener is running, not the target: a click on inner is logged
        // at doc by the document's own listeners.
        log_->push_back(name_ + ":" + e.GetType() + "@" + e.GetCurrentElement()->GetId());
        if (stop_) e.StopPropagation();
    }
    void OnDetach(Rml::Element*) override { ++detached; }
    int detached = 0;

private:
    std::vector<std::string>* log_;
    std::string name_;
    bool stop_;
};

TEST(RmlEvents, CaptureThenTargetThenBubbleAndStop) {
    // Listeners outlive the layer that holds them.
    std::vector<std::string> log;
    Recorder cap(&log, "cap"), bub(&log, "bub"), tgt(&log, "tgt"), stopper(&log, "stop", true);
    // Locals are destroyed in reverse order, so declaring the layer after the listeners makes it
    // go first, and whatever it still tells them reaches live objects.
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {200, 200});
    auto* d = context->LoadDocumentFromMemory("<rml><body id=\"doc\"><div id=\"outer\"><p id=\"inner\">x</p></div></body></rml>");
    d->AddEventListener(Rml::EventId::Click, &cap, true);
    d->AddEventListener(Rml::EventId::Click, &bub, false);
    d->GetElementById("inner")->AddEventListener("click", &tgt);
    EXPECT_TRUE(d->GetElementById("inner")->DispatchEvent(Rml::EventId::Click));
    EXPECT_EQ(log, (std::vector<std::string>{"cap:click@doc", "tgt:click@inner", "bub:click@doc"}));
    log.clear();
    // Registered for the capture phase on the element between the document and the target, so it
    // runs after cap and before tgt. Stopping there keeps both tgt and bub from being called, and
    // DispatchEvent returns false.
    d->GetElementById("outer")->AddEventListener(Rml::EventId::Click, &stopper, true);
    EXPECT_FALSE(d->GetElementById("inner")->DispatchEvent(Rml::EventId::Click));
    EXPECT_EQ(log, (std::vector<std::string>{"cap:click@doc", "stop:click@outer"}));
    d->GetElementById("outer")->RemoveEventListener(Rml::EventId::Click, &stopper, true);
    EXPECT_EQ(stopper.detached, 1);
}

// A listener that removes itself from its element when destroyed, unless the element let it go first.
class Scoped : public Rml::EventListener {
public:
    Scoped(Rml::Element* e, int* calls) : element_(e), calls_(calls) { e->AddEventListener(Rml::EventId::Click, this); }
    // Removing the listener can call OnDetach on this same object. That works because the
    // destructor's body is still running and the members still exist.
    ~Scoped() override {
        if (element_) element_->RemoveEventListener(Rml::EventId::Click, this);
    }
    void ProcessEvent(Rml::Event&) override { ++*calls_; }
    void OnDetach(Rml::Element* e) override {
        ++detached;
        // Forgetting the element here is what keeps the destructor from calling into one that is
        // already destroyed.
        if (e == element_) element_ = nullptr;
    }
    int detached = 0;

private:
    Rml::Element* element_;
    int* calls_;
};

TEST(RmlEvents, ListenerOfAReplacedElementIsDetachedAndSafeToDestroy) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {200, 200});
    auto* d = context->LoadDocumentFromMemory("<rml><body><div id=\"host\"><button id=\"b\">x</button></div></body></rml>");
    int calls = 0;
    auto listener = std::make_unique<Scoped>(d->GetElementById("b"), &calls);
    d->GetElementById("b")->Click();
    EXPECT_EQ(calls, 1);
    // The new button has the same id but is another element, so the listener does not move over to
    // it: the second click leaves the count at 1.
    d->GetElementById("host")->SetInnerRML("<button id=\"b\">y</button>");
    EXPECT_EQ(listener->detached, 1);
    d->GetElementById("b")->Click();
    EXPECT_EQ(calls, 1);
    listener.reset(); // must not touch the destroyed button (AddressSanitizer watches)
}

TEST(RmlEvents, ClosingADocumentDetachesEachListenerOnce) {
    LayerScope layer;
    Rml::Context* context = Rml::CreateContext("c", {200, 200});
    auto* d = context->LoadDocumentFromMemory("<rml><body><div id=\"a\"><p id=\"b\">x</p></div></body></rml>");
    std::vector<std::string> log;
    // Declared after the layer, these are destroyed before it, so closing the document must have
    // released all of them by the end of the test.
    Recorder on_doc(&log, "d"), on_a(&log, "a"), on_b(&log, "b"), twice(&log, "t");
    d->AddEventListener(Rml::EventId::Keydown, &on_doc, true);
    d->GetElementById("a")->AddEventListener(Rml::EventId::Click, &on_a);
    d->GetElementById("b")->AddEventListener(Rml::EventId::Click, &on_b);
    d->GetElementById("b")->AddEventListener(Rml::EventId::Click, &twice);
    d->GetElementById("b")->AddEventListener(Rml::EventId::Keydown, &twice);
    d->Close();
    context->Update();
    EXPECT_EQ(on_doc.detached, 1);
    EXPECT_EQ(on_a.detached, 1);
    EXPECT_EQ(on_b.detached, 1);
    EXPECT_EQ(twice.detached, 2); // once per registration
    // Removing a context detaches too.
    auto* e = context->LoadDocumentFromMemory("<rml><body><p id=\"p\">x</p></body></rml>");
    Recorder last(&log, "l");
    e->GetElementById("p")->AddEventListener(Rml::EventId::Click, &last);
    Rml::RemoveContext("c");
    EXPECT_EQ(last.detached, 1);
}

} // namespace
