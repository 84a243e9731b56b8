#pragma once
// The form that asks the player for a report's text: one document built in code in a context its host
// owns, showing the draft's pictures with their captions (two to a row), a one-line summary, a
// description box, the other attachments by label (or file name), and Cancel and Save. It decides
// nothing about the report: it records whether the player asked to save or to cancel, hands the typed
// text over, and shows a refusal.
//
// The host delivers input to the context, updates and draws it, polls `outcome()` and destroys the form
// when it is done. Every call, and the layer's event dispatch into the form, happens on the thread that
// owns the context; the form takes no lock.
#include "bug_report/report.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Rml {
class Context;
}

namespace bug_report {

struct FormOptions {
    std::string fontFamily; // of the document's body; the host has loaded its faces
    std::string title;      // the document's title and heading
};

// Every text the form inserts into its markup goes through this: & < > " and ' become entities.
std::string escapeRml(std::string_view text);
// The form's document for a report, exactly as the form loads it.
std::string formDocument(const Report& report, const FormOptions& options);

class Form {
public:
    enum : std::uint8_t { kOpen = 0, kSaveRequested = 1, kCancelRequested = 2 };

    // Builds and shows the document at once, modal, with the summary focused. A document that does not
    // load leaves the form cancelled (and not loaded).
    Form(Rml::Context& context, const Draft& draft, const FormOptions& options);
    // Removes the form's listeners and closes its document.
    ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    bool loaded() const;
    std::uint8_t outcome() const;
    // The summary's and the description's values; empty texts without a document.
    PlayerText text() const;
    void fill(const PlayerText& text);
    // Shows the message as plain text in the error line and takes input again.
    void rejectSave(std::string_view message);
    // From the open state of a loaded form only; nothing otherwise.
    void requestSave();
    void requestCancel();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace bug_report
