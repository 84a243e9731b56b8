// The report form: its document is text assembled here (no file on disk), so every outside text that
// goes into it (labels, file names, the title, a refusal) is escaped and shows literally.
#include "bug_report/form.h"

#include "rml/core.h"

namespace bug_report {

namespace {

// After an opening line feed, each rule: the selector and " {", one declaration a line indented by two
// blanks, then "}".
constexpr const char* kSheet = R"(
body {
  width: 100%;
  height: 100%;
  background-color: #000000b8;
  color: #e9e9ee;
  font-size: 16dp;
}
#panel {
  position: absolute;
  left: 3%;
  right: 3%;
  top: 3%;
  bottom: 3%;
  padding: 16dp 20dp;
  background-color: #1b1c21f4;
  border: 1dp #4b4e5c;
  border-radius: 8dp;
  overflow-y: auto;
}
h1 {
  display: block;
  font-size: 22dp;
  font-weight: bold;
  margin-bottom: 12dp;
}
#pictures {
  display: flex;
  flex-direction: row;
  flex-wrap: wrap;
  justify-content: space-between;
}
.picture {
  display: block;
  width: 49%;
  margin-bottom: 10dp;
}
.picture img {
  display: block;
  width: 100%;
  border: 1dp #4b4e5c;
}
.caption {
  display: block;
  color: #a9abb8;
  font-size: 14dp;
  margin-top: 4dp;
}
label {
  display: block;
  color: #a9abb8;
  font-size: 14dp;
  margin-top: 10dp;
  margin-bottom: 4dp;
}
input.text, textarea {
  display: block;
  box-sizing: border-box;
  width: 100%;
  padding: 6dp 8dp;
  background-color: #0e0f13;
  border: 1dp #565a69;
  border-radius: 4dp;
  color: #f2f2f6;
}
input.text:focus, textarea:focus {
  border-color: #7fa8ff;
}
textarea {
  height: 7.5em;
}
#attached {
  display: block;
  color: #a9abb8;
  font-size: 14dp;
  margin-top: 10dp;
}
#error {
  display: block;
  color: #ff8a80;
  margin-top: 8dp;
}
#actions {
  display: flex;
  flex-direction: row;
  justify-content: flex-end;
  align-items: center;
  margin-top: 12dp;
}
#hint {
  color: #8b8d99;
  font-size: 14dp;
  margin-right: 16dp;
}
button {
  display: inline-block;
  padding: 7dp 18dp;
  margin-left: 8dp;
  border-radius: 4dp;
  background-color: #33353f;
  color: #f2f2f6;
  cursor: pointer;
}
button:hover, button:focus {
  background-color: #454857;
}
button#save {
  background-color: #2f66d6;
}
button#save:hover, button#save:focus {
  background-color: #4078ea;
}
)";

} // namespace

// Copies byte by byte, so multi-byte UTF-8 text passes through unchanged. Both kinds of quote are
// replaced as well, because formDocument puts results inside double-quoted attributes. Only the
// input is scanned, so an ampersand written here is not escaped again: "R&D" grows from 3 bytes to
// 7.
std::string escapeRml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The ids written here are a contract with Form::Impl, which finds "summary", "description" and
// "error" by name and recognises clicks on "cancel" and "save". Renaming one here alone silently
// disconnects it there.
std::string formDocument(const Report& report, const FormOptions& options) {
    const std::string title = escapeRml(options.title);
    std::string s = "<rml><head><title>" + title + "</title><style>" + kSheet + "body { font-family: \"" +
                    escapeRml(options.fontFamily) + "\"; }</style></head><body><div id=\"panel\"><h1>" + title +
                    "</h1><div id=\"pictures\">";
    for (const Attachment& a : report.attachments) {
        if (!isPicture(a.role)) continue;
        s += "<div class=\"picture\"><img src=\"" + escapeRml(a.file) + "\"/><span class=\"caption\">" +
             escapeRml(a.label) + "</span></div>";
    }
    s += "</div><label for=\"summary\">Summary</label><input type=\"text\" class=\"text\" id=\"summary\" "
         "maxlength=\"200\"/><label for=\"description\">What happened, and what you expected</label><textarea "
         "id=\"description\"></textarea>";
    std::string others;
    for (const Attachment& a : report.attachments) {
        // The complement of the test in the first loop, so an attachment appears either as a
        // picture or in this list, not in both.
        if (isPicture(a.role)) continue;
        // The comma goes before an item once something is listed. Labels "log" and "" with a
        // second file "state.bin" give "log, state.bin".
        if (!others.empty()) others += ", ";
        others += escapeRml(a.label.empty() ? a.file : a.label);
    }
    if (!others.empty()) s += "<span id=\"attached\">Also attached: " + others + "</span>";
    // The error element starts empty and is filled by rejectSave. The hint names the keys that
    // ProcessEvent handles, so the two have to change together.
    s += "<span id=\"error\"></span><div id=\"actions\"><span id=\"hint\">Esc cancel &#183; Ctrl+Enter "
         "save</span><button id=\"cancel\">Cancel</button><button id=\"save\">Save</button></div></div>"
         "</body></rml>";
    return s;
}

// Registers itself with the document as a raw listener pointer and turns clicks and keys into one
// outcome value, which the owner reads through Form.
class Form::Impl : public Rml::EventListener {
public:
    Impl(Rml::Context& context, const Draft& draft, const FormOptions& options) {
        // Relative names in the document (the pictures) resolve against the draft directory.
        const std::string source = (draft.directory() / "bug-report.rml").string();
        document = context.LoadDocumentFromMemory(formDocument(draft.report(), options), source);
        if (document == nullptr) {
            // A document that fails to load counts as a cancel, so an owner watching the outcome
            // is not left with a form that stays open and shows nothing.
            outcome = kCancelRequested;
            return;
        }
        // Clicks are taken as they bubble up, but keys in the capture phase, so this listener sees
        // Escape and Ctrl+Enter before the focused text field and can keep them from it.
        document->AddEventListener(Rml::EventId::Click, this, false);
        document->AddEventListener(Rml::EventId::Keydown, this, true);
        document->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
        // Comes after Show, which gives the focus to the document itself; the other way round, the
        // summary field would lose it again.
        if (Rml::Element* summary = document->GetElementById("summary")) summary->Focus(false);
    }

    ~Impl() override {
        if (document == nullptr) return;
        // Removing a listener calls OnDetach, which clears the member, so the remaining calls go
        // through this local copy. The phase flags must match those used when adding. The
        // listeners go before Close because the context may destroy the document later than this
        // object.
        Rml::ElementDocument* d = document;
        d->RemoveEventListener(Rml::EventId::Click, this, false);
        d->RemoveEventListener(Rml::EventId::Keydown, this, true);
        d->Close();
    }

    // The document went away under the form (its context was removed first): forget it, so that nothing
    // reaches through a dangling pointer.
    void OnDetach(Rml::Element* element) override {
        // From here on loaded() is false, text() is empty, and filling, rejecting or requesting
        // does nothing; the outcome keeps its last value.
        if (element == document) document = nullptr;
    }

    void ProcessEvent(Rml::Event& event) override {
        // The first choice stands: later events are ignored until rejectSave opens the form again.
        if (outcome != kOpen || document == nullptr) return;
        if (event.GetId() == Rml::EventId::Click) {
            // A click can land on something inside a button, such as its text, so the walk goes up
            // through the parents until an id matches. A click elsewhere runs out of parents and
            // changes nothing.
            for (Rml::Element* e = event.GetTargetElement(); e != nullptr; e = e->GetParentNode()) {
                const std::string& id = e->GetId();
                if (id == "cancel") {
                    outcome = kCancelRequested;
                    return;
                }
                if (id == "save") {
                    outcome = kSaveRequested;
                    return;
                }
            }
            return;
        }
        if (event.GetId() != Rml::EventId::Keydown) return;
        const int key = event.GetParameter<int>("key_identifier", Rml::Input::KI_UNKNOWN);
        const bool ctrl = event.GetParameter<int>("ctrl_key", 0) != 0;
        if (key == Rml::Input::KI_ESCAPE) {
            outcome = kCancelRequested;
            event.StopPropagation();
        } else if (key == Rml::Input::KI_RETURN && ctrl) {
            outcome = kSaveRequested;
            event.StopPropagation();
        } else if (key == Rml::Input::KI_RETURN) {
            // Plain Enter acts only in the summary field, where it moves on to the description.
            // Anywhere else the event travels on, so Enter in the description still reaches the
            // text area.
            Rml::Context* context = document->GetContext();
            Rml::Element* focused = context ? context->GetFocusElement() : nullptr;
            if (focused != nullptr && focused->GetId() == "summary") {
                if (Rml::Element* description = document->GetElementById("description")) description->Focus(false);
                event.StopPropagation();
            }
        }
    }

    std::string valueOf(const char* id) const {
        if (document == nullptr) return {};
        // The cast of a null pointer is null, so a missing id and an element that is not a form
        // control both end in an empty string.
        auto* control = dynamic_cast<Rml::ElementFormControl*>(document->GetElementById(id));
        return control ? control->GetValue() : std::string();
    }

    void setValue(const char* id, const std::string& value) {
        if (document == nullptr) return;
        if (auto* control = dynamic_cast<Rml::ElementFormControl*>(document->GetElementById(id)))
            control->SetValue(value);
    }

    // Answers a save request that could not be carried out: shows the reason in place of any
    // earlier one and reopens the form. What the player typed stays in the fields.
    void rejectSave(std::string_view message) {
        if (document == nullptr) return;
        if (Rml::Element* error = document->GetElementById("error")) error->SetInnerRML(escapeRml(message));
        outcome = kOpen;
    }

    // Not owned: the context holds the document. Null after a failed load or once the document has
    // detached.
    Rml::ElementDocument* document = nullptr;
    // Leaves kOpen on the first choice or a failed load; only rejectSave sets it back.
    std::uint8_t outcome = kOpen;
};

// Impl sits on the heap, so the address registered as listener stays fixed for its whole life.
Form::Form(Rml::Context& context, const Draft& draft, const FormOptions& options)
    : impl_(std::make_unique<Impl>(context, draft, options)) {}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Form::~Form() = default;

bool Form::loaded() const {
    return impl_->document != nullptr;
}

std::uint8_t Form::outcome() const {
    return impl_->outcome;
}

// Reads the live fields, so it has to be called while the document still exists.
PlayerText Form::text() const {
    return {impl_->valueOf("summary"), impl_->valueOf("description")};
}

void Form::fill(const PlayerText& text) {
    impl_->setValue("summary", text.summary);
    impl_->setValue("description", text.description);
}

void Form::rejectSave(std::string_view message) {
    impl_->rejectSave(message);
}

// Has the same effect as the Save button, but does not replace a choice already made.
void Form::requestSave() {
    if (impl_->document != nullptr && impl_->outcome == kOpen) impl_->outcome = kSaveRequested;
}

void Form::requestCancel() {
    if (impl_->document != nullptr && impl_->outcome == kOpen) impl_->outcome = kCancelRequested;
}

} // namespace bug_report
