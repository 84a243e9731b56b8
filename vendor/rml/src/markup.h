#pragma once
// The tolerant markup reader: elements, double-quoted attributes, self-closing tags, text with
// entities, comments. Malformed input never stops it; its faults are warned about at most once per text in
// each of three classes (syntax, nesting, depth), and an unclosed <!...> or <?...> takes the rest unwarned.
#include "rml/core.h"

namespace Rml {

class MarkupParser {
public:
    MarkupParser(const String& text, String source);
    // Appends what the text holds to `root`'s children.
    void Parse(Element* root);
    // A whole document: the title, sheets (inline and linked) and the body's content and attributes.
    // False when there is no <rml> element.
    bool BuildDocument(ElementDocument& document, FileInterface& files);

private:
    void WarnOnce(bool& flag, const String& what);
    static void AppendText(std::vector<Element*>& stack, String text);

    const String& text_;
    String source_;
    std::vector<String> overflow_tags_;
    bool warned_syntax_ = false;
    bool warned_nesting_ = false;
    bool warned_depth_ = false;
};

namespace detail {
// A new element of the given tag (form controls get their own class).
ElementPtr InstanceElement(const String& tag);
} // namespace detail

} // namespace Rml
