/*
 * Builds a complete form document as one string and manages the layer's lifetime for a test. The
 * attachments pass through formDocument twice, first for the pictures and then for the rest, and
 * text supplied by the caller goes through escapeRml on its way in. A LayerScope has to exist
 * before a context is created to load the result, and its destructor shuts the layer down when the
 * test leaves its scope.
 */
#pragma once
// Documents the layer's tests share: the bug-report form assembled piece by piece as its library
// builds it, and a layer brought up for one test.
#include "rml/core.h"

#include <string>
#include <utility>
#include <vector>

namespace rml_test {

// Works one character at a time and never looks at its own output, so the ampersand of an entity
// it has just added is not escaped again: "a&b" becomes "a&amp;b".
inline std::string escapeRml(const std::string& text) {
    std::string out;
    for (char c : text) {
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

// This text is pasted into the style element without escaping, so it must not contain a closing
// style tag. It names no font family; formDocument appends a second body rule for that.
inline const char* kFormSheet = R"(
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

// With picture set, file becomes the image's source and label its caption. Otherwise only one line
// of text is shown: the label, or the file name when the label is empty.
struct FormAttachment {
    std::string file;
    std::string label;
    bool picture;
};

// The form's document text, assembled from its pieces in order.
inline std::string formDocument(const std::string& title, const std::string& family,
                                const std::vector<FormAttachment>& attachments) {
    // Escaped once and used twice, for the head's title and for the visible heading.
    const std::string t = escapeRml(title);
    std::string s = "<rml><head><title>" + t + "</title><style>" + kFormSheet + "body { font-family: \"" +
                    escapeRml(family) + "\"; }</style></head><body><div id=\"panel\"><h1>" + t +
                    "</h1><div id=\"pictures\">";
    // Pictures keep their order from the list. An empty label still gives a caption element, just
    // without text.
    for (const auto& a : attachments)
        if (a.picture)
            s += "<div class=\"picture\"><img src=\"" + escapeRml(a.file) + "\"/><span class=\"caption\">" +
                 escapeRml(a.label) + "</span></div>";
    s += "</div><label for=\"summary\">Summary</label><input type=\"text\" class=\"text\" id=\"summary\" "
         "maxlength=\"200\"/><label for=\"description\">What happened, and what you expected</label><textarea "
         "id=\"description\"></textarea>";
    std::string others;
    // The separator goes in only once something is there, so the samples give "Pad recording from
    // boot, memcard.mcr".
    for (const auto& a : attachments)
        if (!a.picture) others += (others.empty() ? "" : ", ") + escapeRml(a.label.empty() ? a.file : a.label);
    // Without such attachments the span is left out altogether, so a lookup of the id "attached"
    // finds nothing in that document.
    if (!others.empty()) s += "<span id=\"attached\">Also attached: " + others + "</span>";
    s += "<span id=\"error\"></span><div id=\"actions\"><span id=\"hint\">Esc cancel &#183; Ctrl+Enter "
         "save</span><button id=\"cancel\">Cancel</button><button id=\"save\">Save</button></div></div></body></rml>";
    return s;
}

// The tests count on this mix: three pictures, the first with a caption full of characters that
// need escaping, and two other files, the last without a label.
inline std::vector<FormAttachment> sampleAttachments() {
    return {{"screen.png", "Fire & <Ice> \"quoted\" it's", true},
            {"psx.png", "Reference", true},
            {"motion.png", "Motion", true},
            {"repro.pad", "Pad recording from boot", false},
            {"memcard.mcr", "", false}};
}

// The layer, initialised for one test and shut down after it.
class LayerScope {
public:
    // The result is kept rather than checked, so a test that cares has to look at ok. Initialise
    // returns false when the layer is already up.
    LayerScope() { ok = Rml::Initialise(); }
    ~LayerScope() { Rml::Shutdown(); }
    // A copy would call Shutdown a second time when it was destroyed, so copying is ruled out.
    LayerScope(const LayerScope&) = delete;
    LayerScope& operator=(const LayerScope&) = delete;
    bool ok = false;
};

} // namespace rml_test
