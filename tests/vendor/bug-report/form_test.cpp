// The report form on the document layer without a window: its document against a golden file and the
// layer tests' own assembly, its layout (pictures two to a row above the fields, a panel that scrolls),
// escaping, the summary's limit, and scripted keys and clicks.
#include "bug_report/form.h"

#include "case_name.h"
#include "recording_render.h"
#include "rml_documents.h"
#include "temp_dir.h"

#include "rml/core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Draft;
using bug_report::Form;
using zentrix::test::TempDir;

// Font family first, then title. Both end up in the document text, so the golden file depends on
// them.
const bug_report::FormOptions kOptions{"Fira Sans", "Report a bug"};

// A file that cannot be opened gives an empty string, so a missing golden file fails the
// comparison below instead of passing unnoticed.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Item {
    const char* file;
    AttachmentRole role;
    const char* label;
};

// The attachments a report from the game holds when every capture worked and the owner journal is empty.
const std::vector<Item> kFullReport = {
    {"screen.png", AttachmentRole::screenshot, "On screen"},
    {"psx.png", AttachmentRole::reference, "GPU device render of the same frame"},
    {"motion.png", AttachmentRole::screenshot, "The last second of presents before the report"},
    {"repro.pad", AttachmentRole::reproduction, "Pad recording from boot"},
    {"memcard.mcr", AttachmentRole::reproduction, "Memory card the recording started from"},
    {"state.bin", AttachmentRole::reproduction, "Machine state at the reported frame"},
};

// A draft holding these attachments (small files standing for them).
Draft draftWith(const fs::path& root, const std::vector<Item>& items) {
    // Uses the current time, since nothing in these tests spells out a directory name; they ask
    // the draft for its directory instead.
    std::string error;
    std::optional<Draft> draft = Draft::open(root, "zentrix", std::chrono::system_clock::now(), error);
    EXPECT_TRUE(draft) << error;
    for (const Item& item : items) {
        // The stream is a temporary that closes the file at the end of this statement, so the file
        // is complete on disk when attach looks for it on the next line.
        std::ofstream(draft->directory() / item.file) << "x";
        EXPECT_TRUE(draft->attach(item.file, item.role, item.label, error)) << error;
    }
    return std::move(*draft);
}

// Collects the text below an element depth first, in document order, with the markup already
// decoded. A null element gives an empty string, so a missing element shows up as a text mismatch
// rather than a crash.
std::string textOf(Rml::Element* element) {
    std::string text;
    if (element == nullptr) return text;
    for (int i = 0; i < element->GetNumChildren(); ++i) {
        Rml::Element* child = element->GetChild(i);
        if (auto* t = dynamic_cast<Rml::ElementText*>(child))
            text += t->GetText();
        else
            text += textOf(child);
    }
    return text;
}

// Gives each test a fresh context of 800 by 600 and a draft that outlives the form, which the
// tests hold in a local variable. Input goes through the context, as a host would send it.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the context is created. A fatal failure in SetUp makes gtest skip the
        // test body, so the tests can rely on a context being there.
        ASSERT_TRUE(layer.ok);
        context = Rml::CreateContext("form", {800, 600});
        ASSERT_NE(context, nullptr);
    }

    // Replaces the fixture's draft, which destroys the one before it, so a test that opens a
    // second form has to reset the first beforehand. The Update lays the document out before a
    // test reads positions or clicks.
    std::unique_ptr<Form> open(const std::vector<Item>& items) {
        draft.emplace(draftWith(dir.path(), items));
        auto form = std::make_unique<Form>(*context, *draft, kOptions);
        context->Update();
        return form;
    }
    // Takes the first document of the context, which is the form's because these tests open no
    // other. Null after the form has gone.
    Rml::ElementDocument* document() const { return context->GetNumDocuments() ? context->GetDocument(0) : nullptr; }
    Rml::Element* byId(const char* id) const { return document() ? document()->GetElementById(id) : nullptr; }
    // The id of the focused element, or an empty string when nothing has the focus.
    std::string focused() const { return context->GetFocusElement() ? context->GetFocusElement()->GetId() : ""; }
    // Clicks at the middle of the element's box, so whatever lies at that point receives the
    // click, as with a real mouse.
    void clickAt(Rml::Element* element) {
        ASSERT_NE(element, nullptr);
        const Rml::Vector2f at = element->GetAbsoluteOffset();
        const Rml::Vector2f size = element->GetBoxSize();
        // The move has to come first, because the button calls carry no position and act where the
        // mouse was last.
        context->ProcessMouseMove(int(at.x + size.x / 2), int(at.y + size.y / 2), 0);
        context->ProcessMouseButtonDown(0, 0);
        context->ProcessMouseButtonUp(0, 0);
    }

    // Members are destroyed in reverse order: the draft goes first and removes its own directory
    // while the temporary directory around it still exists.
    TempDir dir{"bug-report-form"};
    rml_test::LayerScope layer;
    Rml::Context* context = nullptr;
    std::optional<Draft> draft;
};

TEST_F(FormTest, AFullReportShowsThreePicturesAndListsTheOtherAttachments) {
    auto form = open(kFullReport);
    // Built separately from the form, from the same report and options, so the text can be
    // compared without reading it back out of the loaded document.
    const std::string text = bug_report::formDocument(draft->report(), kOptions);
    EXPECT_EQ(text, readText(fs::path(ZENTRIX_BUG_REPORT_GOLDEN) / "form_full_report.rml"));
    std::vector<rml_test::FormAttachment> pieces;
    // Screenshots and references are pictures and reproduction files are not, so three of the six
    // entries are shown and three are listed by label.
    for (const Item& item : kFullReport) pieces.push_back({item.file, item.label, bug_report::isPicture(item.role)});
    EXPECT_EQ(text, rml_test::formDocument(kOptions.title, kOptions.fontFamily, pieces))
        << "the document the layer's own tests assemble";

    ASSERT_TRUE(form->loaded());
    EXPECT_EQ(form->outcome(), Form::kOpen);
    EXPECT_EQ(document()->GetTitle(), "Report a bug");
    EXPECT_EQ(document()->GetSourceURL(), (draft->directory() / "bug-report.rml").string());
    EXPECT_TRUE(document()->IsModal());
    Rml::ElementList pictures;
    document()->GetElementsByClassName(pictures, "picture");
    // Asserted because the lines below index up to the third picture.
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(textOf(pictures[1]), "GPU device render of the same frame");
    // Two to a row, the third starting the next row, all above the fields; the other attachments, the
    // error line and the buttons follow the description.
    const auto at = [](Rml::Element* e) { return e != nullptr ? e->GetAbsoluteOffset() : Rml::Vector2f{-1, -1}; };
    // A missing element answers with (-1, -1), so the checks that it lies further down fail
    // without a null access.
    EXPECT_GT(at(pictures[1]).x, at(pictures[0]).x);
    EXPECT_EQ(at(pictures[1]).y, at(pictures[0]).y);
    EXPECT_EQ(at(pictures[2]).x, at(pictures[0]).x);
    EXPECT_GT(at(pictures[2]).y, at(pictures[0]).y);
    EXPECT_GT(at(byId("summary")).y, at(pictures[2]).y);
    EXPECT_GT(at(byId("description")).y, at(byId("summary")).y);
    EXPECT_GT(at(byId("attached")).y, at(byId("description")).y);
    EXPECT_GT(at(byId("save")).y, at(byId("attached")).y);
    // The labels appear in the order of attaching, joined by a comma and a blank.
    EXPECT_EQ(textOf(byId("attached")),
              "Also attached: Pad recording from boot, Memory card the recording started from, Machine state at "
              "the reported frame");
    // The form opens with the focus here; other tests rely on it and type without focusing
    // anything first.
    EXPECT_EQ(focused(), "summary");
}

TEST_F(FormTest, WithoutOtherAttachmentsThereIsNoAttachedLineAndLabelsShowLiterally) {
    auto form = open({{"screen.png", AttachmentRole::screenshot, "Fire & <Ice>"}});
    // Looks at the markup, where the label has to be escaped, while the caption check below looks
    // at the loaded document, where the same label has to read as it was given.
    EXPECT_NE(bug_report::formDocument(draft->report(), kOptions).find(">Fire &amp; &lt;Ice&gt;</span>"),
              std::string::npos);
    EXPECT_EQ(byId("attached"), nullptr);
    Rml::ElementList captions;
    document()->GetElementsByClassName(captions, "caption");
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_EQ(textOf(captions[0]), "Fire & <Ice>");
    // Destroyed before the next open, which replaces the draft this form was built on.
    form.reset();

    // No pictures: the pictures element is there and empty; an empty label lists the file name.
    form = open({{"notes.txt", AttachmentRole::context, ""}, {"a'b\".bin", AttachmentRole::context, ""}});
    ASSERT_NE(byId("pictures"), nullptr);
    EXPECT_EQ(byId("pictures")->GetNumChildren(), 0);
    EXPECT_EQ(textOf(byId("attached")), "Also attached: notes.txt, a'b\".bin");
}

// The panel scrolls when the report holds more than the window: at the smallest window the buttons lie
// below the pictures and the fields, and scrolling brings each of them into the panel.
TEST_F(FormTest, ThePanelScrollsToWhatLiesBelowThePictures) {
    // Both faces go in before the form opens, so its first layout already has them.
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSans, true));
    ASSERT_TRUE(Rml::LoadFontFace(rml_test::kDejaVuSansBold, true));
    auto form = open(kFullReport);
    // The form opens at 800 by 600 and is made smaller afterwards, so the layout also has to
    // follow a change of size.
    context->SetDimensions({320, 240});
    context->Update();
    Rml::Element* panel = byId("panel");
    ASSERT_NE(panel, nullptr);
    // The precondition of the whole test: if everything fitted, the loop below would pass without
    // any scrolling.
    EXPECT_GT(panel->GetScrollHeight(), panel->GetClientHeight());
    EXPECT_EQ(panel->GetScrollTop(), 0.f);
    for (const char* id : {"summary", "description", "cancel", "save"}) {
        Rml::Element* e = byId(id);
        ASSERT_NE(e, nullptr) << id;
        e->ScrollIntoView();
        context->Update();
        const float top = panel->GetAbsoluteOffset().y;
        const float bottom = top + panel->GetBoxSize().y;
        // Read after scrolling and updating, so it is where the element now stands on screen. Both
        // its top and its bottom edge have to lie within the panel, so being partly visible is not
        // enough.
        const float y = e->GetAbsoluteOffset().y;
        EXPECT_GE(y, top) << id;
        EXPECT_LE(y + e->GetBoxSize().y, bottom) << id;
    }
    EXPECT_GT(panel->GetScrollTop(), 0.f) << "the buttons needed scrolling";
}

TEST_F(FormTest, TheSummaryTakesAtMost200Characters) {
    auto form = open({});
    // 150 a's, 40 b's and the umlaut make 191 characters, so 9 of the 60 c's still fit. The umlaut
    // takes two bytes; a limit counted in bytes would leave room for just 8. All of it arrives as
    // one input, so the limit has to cut inside a piece of text rather than refuse it whole.
    context->ProcessTextInput(std::string(150, 'a') + std::string(40, 'b') + "\xC3\xA4" + std::string(60, 'c'));
    const std::string summary = form->text().summary;
    EXPECT_EQ(summary, std::string(150, 'a') + std::string(40, 'b') + "\xC3\xA4" + std::string(9, 'c'));
    form->fill({"filled", "line one\nline two"});
    EXPECT_EQ(form->text().summary, "filled");
    EXPECT_EQ(form->text().description, "line one\nline two");
}

struct KeyCase {
    const char* what;
    const char* focus; // where the keys start
    std::vector<std::pair<int, int>> keys; // key identifier, modifiers
    std::uint8_t outcome;
    const char* focusAfter;
    // Shows where typing went before and after the keys. With the focus starting in the summary,
    // "a" goes there, Return moves on and "b" lands here, so the row expects "b"; starting in the
    // description, Return gives "a\nb".
    const char* description; // the description after typing "a", the keys, then "b", each where the focus is
};

// Combines the fixture's helpers with the table below; WithParamInterface is the gtest way to add
// a parameter to an existing fixture.
class FormKeyTest : public FormTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(FormKeyTest, KeysMoveTheFocusOrDecide) {
    const KeyCase& c = GetParam();
    auto form = open(kFullReport);
    ASSERT_TRUE(byId(c.focus)->Focus(false));
    context->ProcessTextInput("a");
    for (const auto& [key, modifiers] : c.keys) context->ProcessKeyDown(Rml::Input::KeyIdentifier(key), modifiers);
    // Read after all the keys of the row, so a row with several keys also proves that the first
    // decision stands.
    EXPECT_EQ(form->outcome(), c.outcome);
    EXPECT_EQ(focused(), c.focusAfter);
    context->ProcessTextInput("b");
    EXPECT_EQ(form->text().description, c.description);
}

using namespace Rml::Input;
// Ctrl with Return asks to save from either field and adds no line, so the description row ends as
// "ab". In the row with three keys Escape decides; the later Return does not even move the focus.
// With the focus on a button, typed text reaches neither field and a plain Return decides nothing.
const KeyCase kKeyCases[] = {
    {"return in the summary moves to the description", "summary", {{KI_RETURN, 0}}, Form::kOpen, "description", "b"},
    {"return in the description adds a line", "description", {{KI_RETURN, 0}}, Form::kOpen, "description", "a\nb"},
    {"ctrl return in the summary saves", "summary", {{KI_RETURN, KM_CTRL}}, Form::kSaveRequested, "summary", ""},
    {"ctrl return in the description saves", "description", {{KI_RETURN, KM_CTRL}}, Form::kSaveRequested,
     "description", "ab"},
    {"escape in the summary cancels", "summary", {{KI_ESCAPE, 0}}, Form::kCancelRequested, "summary", ""},
    {"escape in the description cancels", "description", {{KI_ESCAPE, 0}}, Form::kCancelRequested, "description",
     "ab"},
    {"keys after the outcome are ignored", "summary", {{KI_ESCAPE, 0}, {KI_RETURN, KM_CTRL}, {KI_RETURN, 0}},
     Form::kCancelRequested, "summary", ""},
    {"return on a button passes on", "save", {{KI_RETURN, 0}}, Form::kOpen, "save", ""},
};

INSTANTIATE_TEST_SUITE_P(Scripts, FormKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return zentrix::test::caseName(info.param.what); });

TEST_F(FormTest, AClickOnSavesTextSavesAndARefusalOpensTheFormAgain) {
    auto form = open(kFullReport);
    // Two blanks in the summary serve as the user's input that has to survive the refusal further
    // down.
    context->ProcessTextInput("  ");
    clickAt(byId("hint"));
    EXPECT_EQ(form->outcome(), Form::kOpen) << "a click elsewhere decides nothing";

    // The click lands on the button's text: the walk up reaches the button.
    Rml::Element* save = byId("save");
    ASSERT_GT(save->GetNumChildren(), 0);
    EXPECT_TRUE(save->GetChild(0)->IsTextNode());
    // Sent straight to the text node, so the event starts below the button and not on it.
    save->GetChild(0)->Click();
    EXPECT_EQ(form->outcome(), Form::kSaveRequested);
    clickAt(byId("cancel"));
    EXPECT_EQ(form->outcome(), Form::kSaveRequested) << "input after the outcome is ignored";

    // Stands for a host whose commit was refused. The form goes back to open, shows the reason
    // with its angle brackets as plain text, and keeps what was typed.
    form->rejectSave("write a one-line summary first <now>");
    EXPECT_EQ(form->outcome(), Form::kOpen);
    EXPECT_EQ(textOf(byId("error")), "write a one-line summary first <now>");
    EXPECT_EQ(form->text().summary, "  ");
    // The same element pointer still works, since a refusal keeps the document rather than loading
    // a new one.
    clickAt(save);
    EXPECT_EQ(form->outcome(), Form::kSaveRequested);

    form->rejectSave("again");
    // requestCancel and requestSave follow the rule for clicks and keys: the first decision counts
    // until rejectSave opens the form again.
    form->requestCancel();
    EXPECT_EQ(form->outcome(), Form::kCancelRequested);
    form->requestSave();
    EXPECT_EQ(form->outcome(), Form::kCancelRequested);
    clickAt(save);
    EXPECT_EQ(form->outcome(), Form::kCancelRequested);

    // Destroying the form closes its document.
    form.reset();
    // Lets the context finish any pending removal before its documents are counted.
    context->Update();
    EXPECT_EQ(context->GetNumDocuments(), 0);
}

// A host that removes its context before it destroys the form: the document goes with the context, and
// the form no longer reaches for it.
TEST_F(FormTest, AFormOutlivingItsContextIsHarmless) {
    auto form = open(kFullReport);
    ASSERT_TRUE(form->loaded());
    // The name has to match the one SetUp used to create the context.
    ASSERT_TRUE(Rml::RemoveContext("form"));
    // Cleared because the context it pointed to is gone and the fixture's helpers would go through
    // it.
    context = nullptr;
    EXPECT_FALSE(form->loaded());
    EXPECT_EQ(form->text().summary, "");
    form->fill({"a", "b"});
    form->rejectSave("no");
    form->requestSave();
    // Without a document the requests and fills are ignored, so the outcome stays what it was when
    // the context went, here still open.
    EXPECT_EQ(form->outcome(), Form::kOpen);
    form.reset();
}

// A host that polls the outcome sees a cancel at once and can drop the form, instead of waiting
// for input that nothing on screen can take.
TEST_F(FormTest, ADocumentThatDoesNotLoadIsACancelledForm) {
    draft.emplace(draftWith(dir.path(), {}));
    // The title alone is as long as the markup limit, so the tags around it push the document past
    // it.
    const bug_report::FormOptions huge{"Fira Sans", std::string(Rml::kMaxMarkupBytes, 'x')};
    Form form(*context, *draft, huge);
    EXPECT_FALSE(form.loaded());
    EXPECT_EQ(form.outcome(), Form::kCancelRequested);
    form.fill({"a", "b"});
    form.rejectSave("no");
    form.requestSave();
    // rejectSave reopens a loaded form but not this one: with no document to show, the cancel is
    // final.
    EXPECT_EQ(form.outcome(), Form::kCancelRequested);
    EXPECT_EQ(form.text().summary, "");
    EXPECT_EQ(form.text().description, "");
}

} // namespace
