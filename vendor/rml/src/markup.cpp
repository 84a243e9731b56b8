// Reading and writing markup: entities, the tolerant tag parser, documents' head parts, and the
// serialiser behind GetInnerRML.
#include "internal.h"
#include "markup.h"
#include "rml/form_control.h"

#include <cstring>

namespace Rml {

namespace StringUtilities {

// Escapes the four characters that could be read as markup in text or in a double-quoted value, so
// a<b becomes a&lt;b. An apostrophe passes through as it is, which holds only because WriteRML
// puts attribute values in double quotes.
String EncodeRml(const String& text) {
    String out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// Expects a code point DecodeEntity has already checked: surrogates and values above 0x10FFFF are
// not refused here. 0x20AC takes the three-byte branch and comes out as E2 82 AC.
void AppendUtf8(String& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the reference at `at` (which holds '&') and its bytes, or 0 when it is none.
std::size_t DecodeEntity(const String& text, std::size_t at, String& bytes) {
    static constexpr std::pair<const char*, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    // A partial match counts for nothing: the whole name with its semicolon must be there, so &amp
    // without one falls through and ends up as plain text.
    for (auto [name, value] : kNamed) {
        std::size_t len = std::strlen(name);
        if (text.compare(at, len, name) == 0) {
            bytes.assign(1, value);
            return len;
        }
    }
    // The shortest numeric reference is four characters, such as &#9; so this test also keeps the
    // reads of at + 1 and at + 2 inside the text.
    if (at + 3 >= text.size() || text[at + 1] != '#') return 0;
    std::size_t i = at + 2;
    bool hex = text[i] == 'x' || text[i] == 'X';
    if (hex) ++i;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    // Eight digits always fit in 32 bits, even as hex. A ninth digit stops the loop short of the
    // semicolon, so the reference is refused instead of overflowing.
    for (; i < text.size() && digits < 8; ++i, ++digits) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits == 0 || i >= text.size() || text[i] != ';') return 0;
    // Zero, surrogates and values past the Unicode range have no valid UTF-8 form, so the
    // reference is left in the text as written.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    bytes.clear();
    AppendUtf8(bytes, cp);
    // The length counts from the ampersand through the semicolon: &#x41; yields the byte A and a
    // length of 6.
    return i + 1 - at;
}

} // namespace

// Makes a single pass and never rescans what it has decoded, so &amp;lt; becomes &lt; and not a
// bare bracket. An ampersand that starts no known reference is copied unchanged.
String DecodeRml(const String& text) {
    String out;
    out.reserve(text.size());
    String bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (std::size_t len = DecodeEntity(text, i, bytes)) {
                out += bytes;
                i += len;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace StringUtilities

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.'; }
bool IsMarkupSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

} // namespace

MarkupParser::MarkupParser(const String& text, String source) : text_(text), source_(std::move(source)) {}

// Each flag covers a group of problems, not one message: a stray bracket and an unquoted attribute
// share warned_syntax_, so whichever comes first silences the other.
void MarkupParser::WarnOnce(bool& flag, const String& what) {
    if (flag) return;
    flag = true;
    detail::Warn(source_ + ": " + what);
}

void MarkupParser::AppendText(std::vector<Element*>& stack, String text) {
    if (text.empty()) return;
    stack.back()->AppendChild(std::make_unique<ElementText>(std::move(text)));
}

// Walks the text once, keeping the open elements on a stack whose bottom entry is root. Each
// element joins its parent as soon as its opening tag is read, so whatever is left open at the end
// is already in the tree. Bad markup is reported and read past; every branch moves pos forward,
// which is what ends the loop.
void MarkupParser::Parse(Element* root) {
    std::vector<Element*> stack{root};
    int depth_overflow = 0;
    const String& t = text_;
    const std::size_t n = t.size();
    std::size_t pos = 0;
    String pending_text;
    // Text is gathered raw and decoded only here, so "a < b" ends up as one node although the
    // bracket was added separately. This must run before the stack changes or a new element is
    // attached, or the text would land in the wrong parent or in the wrong order.
    auto flush_text = [&] {
        if (!pending_text.empty()) AppendText(stack, StringUtilities::DecodeRml(pending_text));
        pending_text.clear();
    };
    while (pos < n) {
        if (t[pos] != '<') {
            std::size_t next = t.find('<', pos);
            if (next == String::npos) next = n;
            pending_text.append(t, pos, next - pos);
            pos = next;
            continue;
        }
        // Tested before the general <! case because a comment may contain '>' and must run to its
        // own end mark.
        if (t.compare(pos, 4, "<!--") == 0) {
            flush_text();
            std::size_t end = t.find("-->", pos + 4);
            if (end == String::npos) {
                WarnOnce(warned_syntax_, "unterminated comment; the rest of the markup is ignored");
                pos = n;
            } else {
                pos = end + 3;
            }
            continue;
        }
        if (pos + 1 < n && (t[pos + 1] == '!' || t[pos + 1] == '?')) {
            flush_text();
            std::size_t end = t.find('>', pos);
            pos = end == String::npos ? n : end + 1;
            continue;
        }
        // Anything between the name and '>' is ignored, so </div x> closes a div. Without a name
        // or a '>', only the '<' is taken as text and reading resumes at the next character.
        if (pos + 1 < n && t[pos + 1] == '/') {
            std::size_t at = pos + 2;
            std::size_t name_end = at;
            while (name_end < n && IsNameChar(t[name_end])) ++name_end;
            std::size_t close = t.find('>', name_end);
            if (name_end == at || close == String::npos) {
                WarnOnce(warned_syntax_, "malformed closing tag; read as text");
                pending_text += t[pos++];
                continue;
            }
            flush_text();
            String name = t.substr(at, name_end - at);
            pos = close + 1;
            // Elements past the depth limit are not on the stack, so their closing tags must be
            // used up here first. Otherwise the </div> of a div that was too deep would close an
            // outer div that is still open.
            if (depth_overflow > 0 && name == overflow_tags_.back()) {
                overflow_tags_.pop_back();
                --depth_overflow;
                continue;
            }
            // The stack size stands for "not found", since no entry has that index.
            std::size_t match = stack.size();
            // Searches from the innermost element outwards and stops at index 1, so root can never
            // be closed and the stack is never empty.
            for (std::size_t i = stack.size(); i-- > 1;)
                if (stack[i]->GetTagName() == name) {
                    match = i;
                    break;
                }
            if (match == stack.size()) {
                WarnOnce(warned_nesting_, "closing tag </" + name + "> matches no open element; ignored");
                continue;
            }
            if (match != stack.size() - 1)
                WarnOnce(warned_nesting_, "closing tag </" + name + "> closes elements left open inside it");
            // Closes the match and everything opened inside it. For <a><b></a> the stack root, a,
            // b is cut back to root; the elements themselves stay in the tree.
            stack.resize(match);
            continue;
        }
        // An opening tag.
        std::size_t at = pos + 1;
        if (at >= n || !IsNameStart(t[at])) {
            WarnOnce(warned_syntax_, "a '<' that opens no tag; read as text");
            pending_text += t[pos++];
            continue;
        }
        std::size_t name_end = at;
        while (name_end < n && IsNameChar(t[name_end])) ++name_end;
        String name = t.substr(at, name_end - at);
        std::vector<std::pair<String, String>> attributes;
        std::size_t i = name_end;
        bool self_closing = false;
        // Stays false when the text runs out inside the tag, in which case no element is created.
        bool complete = false;
        while (i < n) {
            while (i < n && IsMarkupSpace(t[i])) ++i;
            if (i >= n) break;
            if (t[i] == '>') {
                ++i;
                complete = true;
                break;
            }
            if (t[i] == '/' && i + 1 < n && t[i + 1] == '>') {
                i += 2;
                self_closing = true;
                complete = true;
                break;
            }
            std::size_t an = i;
            while (i < n && !IsMarkupSpace(t[i]) && t[i] != '=' && t[i] != '>' && t[i] != '/' && t[i] != '"' && t[i] != '\'')
                ++i;
            // A character that can't start an attribute name, such as a lone slash or quote, is
            // stepped over by hand; without that the loop would never advance.
            if (i == an) {
                WarnOnce(warned_syntax_, "stray character in tag <" + name + ">; skipped");
                ++i;
                continue;
            }
            String attr = t.substr(an, i - an);
            while (i < n && IsMarkupSpace(t[i])) ++i;
            // An attribute without '=' keeps this empty value.
            String value;
            if (i < n && t[i] == '=') {
                ++i;
                while (i < n && IsMarkupSpace(t[i])) ++i;
                if (i < n && (t[i] == '"' || t[i] == '\'')) {
                    char quote = t[i];
                    // Only the same kind of quote ends the value, so it may hold '>' or the other
                    // quote. If none follows, moving to the end leaves the tag incomplete.
                    std::size_t end = t.find(quote, i + 1);
                    if (end == String::npos) {
                        i = n;
                        break;
                    }
                    // Decoding comes after the end has been found, so a &quot; inside the value
                    // can't end it early.
                    value = StringUtilities::DecodeRml(t.substr(i + 1, end - i - 1));
                    i = end + 1;
                } else {
                    WarnOnce(warned_syntax_, "attribute " + attr + " of <" + name + "> is not quoted");
                    // An unquoted value ends only at white space or '>', so a slash right before
                    // '>' becomes part of it.
                    std::size_t vs = i;
                    while (i < n && !IsMarkupSpace(t[i]) && t[i] != '>') ++i;
                    value = StringUtilities::DecodeRml(t.substr(vs, i - vs));
                }
            }
            // A repeated attribute keeps its first position but takes its last value: a="1" b="2"
            // a="3" gives a=3, b=2.
            bool replaced = false;
            for (auto& [k, v] : attributes)
                if (k == attr) {
                    v = value;
                    replaced = true;
                }
            if (!replaced) attributes.emplace_back(std::move(attr), std::move(value));
        }
        if (!complete) {
            WarnOnce(warned_syntax_, "unterminated tag <" + name + ">; the rest of the markup is ignored");
            pos = n;
            break;
        }
        flush_text();
        pos = i;
        ElementPtr element = detail::InstanceElement(name);
        for (auto& [k, v] : attributes) element->SetAttribute(k, v);
        element->self_closing_ = self_closing;
        // Taken before the move below, which leaves element null.
        Element* raw = element.get();
        stack.back()->AppendChild(std::move(element));
        // A self-closed element is never pushed, so what follows becomes its sibling and no
        // closing tag is expected. This also keeps it out of the sheet and depth handling below.
        if (self_closing) continue;
        // The text is stored undecoded and the closing tag is consumed here, which is why the
        // element is not pushed. Without a closing tag the sheet takes the rest of the markup.
        if (name == "style") {
            // Sheet text is not markup: it runs to the closing tag as it stands.
            std::size_t end = t.find("</style", pos);
            if (end == String::npos) end = n;
            if (end > pos) raw->AppendChild(std::make_unique<ElementText>(t.substr(pos, end - pos)));
            std::size_t close = end < n ? t.find('>', end) : String::npos;
            pos = close == String::npos ? n : close + 1;
            continue;
        }
        // The stack also counts root, so this is true once kMaxElementDepth elements are open
        // beneath it. The name is remembered so that the matching closing tag can be told apart
        // from those of elements on the stack.
        if (static_cast<int>(stack.size()) > kMaxElementDepth) {
            // Too deep: the element stays where it is and its content joins it as siblings.
            WarnOnce(warned_depth_, "elements nested deeper than " + std::to_string(kMaxElementDepth) +
                                        " levels are attached at that level");
            overflow_tags_.push_back(name);
            ++depth_overflow;
            continue;
        }
        stack.push_back(raw);
    }
    flush_text();
    if (stack.size() > 1) WarnOnce(warned_nesting_, "elements left open at the end of the markup");
}

namespace {

// A sheet's text is read as it stands up to its closing tag, so it is written back as it stands; only a
// closing tag inside it (text set by code) is broken, so that the markup still closes where it should.
void WriteSheetText(const String& text, String& out) {
    // Copies up to each closing tag and replaces its '<' with an entity; 7 is the length of the
    // search text. BuildDocument decodes a head sheet before parsing it, which turns the entity
    // back.
    for (std::size_t at = 0;;) {
        std::size_t close = text.find("</style", at);
        if (close == String::npos) {
            out.append(text, at, String::npos);
            return;
        }
        out.append(text, at, close - at);
        out += "&lt;/style";
        at = close + 7;
    }
}

} // namespace

// Writes the children but not the element's own tag, calling itself for each child's content. The
// style test looks at this element, the parent of the text, because sheet text must not be
// escaped.
void Element::WriteRML(String& out) const {
    for (const auto& child : children_) {
        if (child->IsTextNode()) {
            const String& text = static_cast<const ElementText&>(*child).GetText();
            if (tag_ == "style") WriteSheetText(text, out);
            else out += StringUtilities::EncodeRml(text);
            continue;
        }
        out += '<';
        out += child->tag_;
        for (const auto& [name, value] : child->attributes_) {
            out += ' ';
            out += name;
            out += "=\"";
            out += StringUtilities::EncodeRml(value);
            out += '"';
        }
        // The short form needs both conditions: an element parsed as self-closing that has since
        // gained children gets a full pair of tags, and an empty <div></div> stays a pair.
        if (child->children_.empty() && child->self_closing_) {
            out += "/>";
            continue;
        }
        out += '>';
        child->WriteRML(out);
        out += "</";
        out += child->tag_;
        out += '>';
    }
}

String Element::GetInnerRML() const {
    String out;
    WriteRML(out);
    return out;
}

// The size is checked before anything is removed, so refused markup leaves the present children in
// place. Otherwise they are all removed first and the new ones are parsed straight into this
// element.
void Element::SetInnerRML(const String& rml) {
    if (rml.size() > kMaxMarkupBytes) {
        detail::Warn("markup of " + std::to_string(rml.size()) + " bytes refused: the limit is " +
                     std::to_string(kMaxMarkupBytes));
        return;
    }
    while (!children_.empty()) RemoveChild(children_.back().get());
    MarkupParser parser(rml, "inner markup of <" + tag_ + ">");
    parser.Parse(this);
    DirtyStyle();
}

namespace {

// Joins direct text children only; text inside nested elements is left out. Several nodes can
// occur because a comment splits the text: A<!-- x -->B reads as AB.
String TextOf(const Element& element) {
    String out;
    for (int i = 0; i < element.GetNumChildren(); ++i) {
        const Element* child = element.GetChild(i);
        if (child->IsTextNode()) out += static_cast<const ElementText*>(child)->GetText();
    }
    return out;
}

} // namespace

// Parses into a temporary root, then moves the useful parts into the document; the rest goes away
// with the temporary root. Without a top-level <rml> it returns false before touching the
// document. Sheets are parsed in the order they appear in the head, with linked and inline ones
// mixed.
bool MarkupParser::BuildDocument(ElementDocument& document, FileInterface& files) {
    Element scratch("#root");
    Parse(&scratch);
    Element* rml = nullptr;
    for (int i = 0; i < scratch.GetNumChildren() && !rml; ++i)
        if (scratch.GetChild(i)->GetTagName() == "rml") rml = scratch.GetChild(i);
    if (!rml) {
        detail::Warn(source_ + ": no <rml> element; the document is not loaded");
        return false;
    }
    for (int i = 0; i < rml->GetNumChildren(); ++i) {
        Element* part = rml->GetChild(i);
        if (part->GetTagName() == "head") {
            for (int j = 0; j < part->GetNumChildren(); ++j) {
                Element* item = part->GetChild(j);
                const String& tag = item->GetTagName();
                if (tag == "title") {
                    document.SetTitle(TextOf(*item));
                } else if (tag == "style") {
                    // Like any element content, the sheet may carry entities (an escaped font family).
                    document.style_sheet_.Parse(StringUtilities::DecodeRml(TextOf(*item)), source_);
                } else if (tag == "link") {
                    String href = item->GetAttribute("href", "");
                    // Goes on to the next head item. A linked sheet that can't be read is skipped
                    // in the same way, and the document still loads.
                    if (href.empty()) continue;
                    String path = document.ResolvePath(href);
                    String sheet;
                    if (!files.LoadFile(path, sheet)) {
                        detail::Warn(source_ + ": the linked sheet " + path + " could not be read");
                        continue;
                    }
                    // Unlike a style element's text, a linked file is not decoded, and it is
                    // parsed under its own path instead of the document's source name.
                    document.style_sheet_.Parse(sheet, path);
                }
            }
        } else if (part->GetTagName() == "body") {
            // The document itself stands in for the body: it takes the attributes here and then
            // the children, moved one by one from the front so that their order is kept. With a
            // second body, its children follow and its values replace those of the same name.
            for (const auto& [name, value] : part->GetAttributes()) document.SetAttribute(name, value);
            while (part->HasChildNodes()) document.AppendChild(part->RemoveChild(part->GetFirstChild()));
        }
    }
    return true;
}

} // namespace Rml
