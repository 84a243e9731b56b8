// Properties, selectors, sheets and the cascade.
#include "internal.h"
#include "style_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace Rml {

namespace {

// Reads sheet text into rules and resolves those rules into the computed values of an element
// tree. StyleSheet::Parse strips comments, splits rules and at-rules, and expands shorthands, so
// that the cascade sees single properties only. StyleEngine keeps the rules whose media conditions
// hold, sorted from weakest to strongest, and lets later writes replace earlier ones. Elements are
// handled parent first, because inheritance, relative font sizes and text nodes read the parent's
// finished values. Sheet text that cannot be used is reported and skipped, and parsing goes on
// after it.
struct PropertyInfo {
    const char* name;
    bool inherited;
};

// Rows are indexed by the numeric value of PropertyId, so the list and the enumeration must keep
// the same order. The assertion below checks only their number.
constexpr PropertyInfo kProperties[] = {
#define RML_PROPERTY_INFO(name, id, inherited) {name, inherited},
    RML_PROPERTIES(RML_PROPERTY_INFO)
#undef RML_PROPERTY_INFO
};
static_assert(std::size(kProperties) == kPropertyCount);

// Text of whitespace alone leaves both ends at the same index and gives an empty string.
String Trim(const String& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Splits at whitespace without regard to quotes, so it suits shorthands and selectors; a font
// family is parsed from the whole value instead, to keep its spaces.
StringList Words(const String& text) {
    StringList out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t s = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing whitespace ends the scan with `i` equal to `s`, and no empty word is added.
        if (i > s) out.push_back(text.substr(s, i - s));
    }
    return out;
}

Property Keyword(const char* word) { return Property{Property::Unit::Keyword, 0.f, {}, word}; }
Property Length(float value, Property::Unit unit) { return Property{unit, value, {}, {}}; }

// Reads a number and then takes everything after it as the unit, so "12.5px" splits into 12.5 and
// "px". In "1em" the e has no digits after it and is therefore left to the unit.
std::optional<Property> ParseLength(const String& word, bool percent_ok, bool negative_ok) {
    float value = 0.f;
    const char* begin = word.data();
    const char* end = begin + word.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // std::from_chars also accepts "inf" and "nan", which must not reach layout.
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    if (!negative_ok && value < 0.f) return std::nullopt;
    value = detail::ClampLength(value);
    String unit(ptr, end);
    // A bare number counts as pixels, so "4" and "4px" are equal. Units are compared exactly, so
    // "PX" is refused.
    if (unit.empty() || unit == "px") return Length(value, Property::Unit::Px);
    if (unit == "dp") return Length(value, Property::Unit::Dp);
    if (unit == "em") return Length(value, Property::Unit::Em);
    if (unit == "%" && percent_ok) return Length(value, Property::Unit::Percent);
    return std::nullopt;
}

// Accepts three, six or eight hex digits after '#', with alpha last in the eight-digit form.
// Colour names and four-digit forms are refused.
std::optional<Property> ParseColour(const String& word) {
    if (word.size() < 4 || word[0] != '#') return std::nullopt;
    String hex = word.substr(1);
    // Checking the digits first means that std::stoi below cannot throw.
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    auto nibble = [&](std::size_t i) { return static_cast<int>(std::stoi(hex.substr(i, 1), nullptr, 16)); };
    auto pair = [&](std::size_t i) { return static_cast<byte>(std::stoi(hex.substr(i, 2), nullptr, 16)); };
    Colourb c;
    if (hex.size() == 3) {
        // Multiplying by 17 repeats the digit, as the short form requires: 8 becomes 136, which is
        // 0x88, so "#f80" is 255, 136, 0.
        c = {static_cast<byte>(nibble(0) * 17), static_cast<byte>(nibble(1) * 17), static_cast<byte>(nibble(2) * 17), 255};
    } else if (hex.size() == 6) {
        c = {pair(0), pair(2), pair(4), 255};
    } else if (hex.size() == 8) {
        c = {pair(0), pair(2), pair(4), pair(6)};
    } else {
        return std::nullopt;
    }
    return Property{Property::Unit::Colour, 0.f, c, {}};
}

// The match is exact and case-sensitive; "Block" is not "block".
std::optional<Property> ParseKeyword(const String& word, const std::vector<const char*>& allowed) {
    for (const char* k : allowed)
        if (word == k) return Keyword(k);
    return std::nullopt;
}

// Groups of properties that take the same values; ParseValue has one branch for each.
enum class Kind { Offset, Size, MaxSize, Margin, Padding, BorderWidth, Radius, FontSize, Colour, Keywords, FontFamily, Cursor, FontWeight };

struct Grammar {
    Kind kind;
    std::vector<const char*> keywords;
};

// A new property needs a case here, otherwise it ends at the empty keyword list below, which
// refuses every value.
Grammar GrammarOf(PropertyId id) {
    switch (id) {
    case PropertyId::Display: return {Kind::Keywords, {"none", "block", "inline", "inline-block", "flex"}};
    case PropertyId::Visibility: return {Kind::Keywords, {"visible", "hidden"}};
    case PropertyId::Position: return {Kind::Keywords, {"static", "relative", "absolute"}};
    case PropertyId::Left:
    case PropertyId::Right:
    case PropertyId::Top:
    case PropertyId::Bottom: return {Kind::Offset, {}};
    case PropertyId::Width:
    case PropertyId::Height: return {Kind::Size, {}};
    case PropertyId::MaxWidth: return {Kind::MaxSize, {}};
    case PropertyId::MarginTop:
    case PropertyId::MarginRight:
    case PropertyId::MarginBottom:
    case PropertyId::MarginLeft: return {Kind::Margin, {}};
    case PropertyId::PaddingTop:
    case PropertyId::PaddingRight:
    case PropertyId::PaddingBottom:
    case PropertyId::PaddingLeft: return {Kind::Padding, {}};
    case PropertyId::BorderTopWidth:
    case PropertyId::BorderRightWidth:
    case PropertyId::BorderBottomWidth:
    case PropertyId::BorderLeftWidth: return {Kind::BorderWidth, {}};
    case PropertyId::BorderTopColor:
    case PropertyId::BorderRightColor:
    case PropertyId::BorderBottomColor:
    case PropertyId::BorderLeftColor:
    case PropertyId::BackgroundColor:
    case PropertyId::Color: return {Kind::Colour, {}};
    case PropertyId::BorderRadius: return {Kind::Radius, {}};
    case PropertyId::BoxSizing: return {Kind::Keywords, {"content-box", "border-box"}};
    case PropertyId::FontFamily: return {Kind::FontFamily, {}};
    case PropertyId::FontSize: return {Kind::FontSize, {}};
    case PropertyId::FontWeight: return {Kind::FontWeight, {}};
    case PropertyId::FlexDirection: return {Kind::Keywords, {"row", "column"}};
    case PropertyId::FlexWrap: return {Kind::Keywords, {"nowrap", "wrap"}};
    case PropertyId::JustifyContent: return {Kind::Keywords, {"flex-start", "flex-end", "center", "space-between"}};
    case PropertyId::AlignItems: return {Kind::Keywords, {"stretch", "flex-start", "flex-end", "center"}};
    case PropertyId::OverflowY: return {Kind::Keywords, {"visible", "hidden", "auto", "scroll"}};
    case PropertyId::OverflowWrap: return {Kind::Keywords, {"normal", "break-word"}};
    case PropertyId::Cursor: return {Kind::Cursor, {}};
    case PropertyId::TabIndex: return {Kind::Keywords, {"none", "auto"}};
    case PropertyId::Count: break;
    }
    return {Kind::Keywords, {}};
}

// Parses the value of a single property; shorthands are split up before they get here. nullopt
// means that the value is refused.
std::optional<Property> ParseValue(PropertyId id, const String& value) {
    Grammar g = GrammarOf(id);
    String v = Trim(value);
    if (v.empty()) return std::nullopt;
    switch (g.kind) {
    case Kind::Keywords: return ParseKeyword(v, g.keywords);
    // Offsets and margins may be negative, while sizes, paddings and border widths may not.
    case Kind::Offset:
        if (v == "auto") return Keyword("auto");
        return ParseLength(v, true, true);
    case Kind::Size:
        if (v == "auto") return Keyword("auto");
        return ParseLength(v, true, false);
    // The word for no limit is "none"; "auto" is refused here because it does not start with a
    // number.
    case Kind::MaxSize:
        if (v == "none") return Keyword("none");
        return ParseLength(v, true, false);
    case Kind::Margin:
        if (v == "auto") return Keyword("auto");
        return ParseLength(v, true, true);
    case Kind::Padding: return ParseLength(v, true, false);
    case Kind::BorderWidth:
    // Percentages are refused because Compute reads these through px(), which keeps the number and
    // drops its type.
    case Kind::Radius: return ParseLength(v, false, false);
    case Kind::FontSize: return ParseLength(v, true, false);
    case Kind::Colour: return ParseColour(v);
    case Kind::FontFamily: {
        // Only the first family of a list is kept: `"Open Sans", Arial` becomes Open Sans, and
        // there is no fallback to the second.
        String first = Trim(v.substr(0, v.find(',')));
        // The size check keeps a lone quote from being taken for both the opening and the closing
        // one.
        if (first.size() >= 2 && (first.front() == '"' || first.front() == '\'') && first.back() == first.front())
            first = first.substr(1, first.size() - 2);
        if (first.empty()) return std::nullopt;
        return Property{Property::Unit::String, 0.f, {}, first};
    }
    case Kind::Cursor:
        // Accepts any name made of letters, digits and hyphens without checking it against a list;
        // the name is passed on as text.
        for (char c : v)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
        return Property{Property::Unit::String, 0.f, {}, v};
    case Kind::FontWeight: {
        if (v == "normal") return Property{Property::Unit::Number, 400.f, {}, {}};
        if (v == "bold") return Property{Property::Unit::Number, 700.f, {}, {}};
        // The word "auto" is stored as 0, which the numeric form cannot produce because it starts
        // at 1.
        if (v == "auto") return Property{Property::Unit::Number, 0.f, {}, {}};
        int weight = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), weight);
        // The whole value must be used up, so "400px" is refused, as are 0 and 1001.
        if (ec != std::errc() || ptr != v.data() + v.size() || weight < 1 || weight > 1000) return std::nullopt;
        return Property{Property::Unit::Number, static_cast<float>(weight), {}, {}};
    }
    }
    return std::nullopt;
}

using Declarations = std::vector<std::pair<PropertyId, Property>>;

// Top, right, bottom, left from one to four values, as box shorthands spread them.
bool SpreadFour(const StringList& words, const PropertyId ids[4], Declarations& out) {
    if (words.empty() || words.size() > 4) return false;
    // The row is the number of words less one and the column is the side. "4px 8px" uses {0, 1, 0,
    // 1}: top 4, right 8, bottom 4, left 8. With three words the left side repeats the right one.
    static constexpr int kPick[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
    // Collected apart from `out`, so that a bad word on a later side leaves no half-spread
    // shorthand behind.
    Declarations parsed;
    for (int side = 0; side < 4; ++side) {
        auto value = ParseValue(ids[side], words[static_cast<std::size_t>(kPick[words.size() - 1][side])]);
        if (!value) return false;
        parsed.emplace_back(ids[side], *value);
    }
    out.insert(out.end(), parsed.begin(), parsed.end());
    return true;
}

// These four tables must run top, right, bottom, left, to fit the columns of kPick.
constexpr PropertyId kMargins[4] = {PropertyId::MarginTop, PropertyId::MarginRight, PropertyId::MarginBottom,
                                    PropertyId::MarginLeft};
constexpr PropertyId kPaddings[4] = {PropertyId::PaddingTop, PropertyId::PaddingRight, PropertyId::PaddingBottom,
                                     PropertyId::PaddingLeft};
constexpr PropertyId kBorderWidths[4] = {PropertyId::BorderTopWidth, PropertyId::BorderRightWidth,
                                         PropertyId::BorderBottomWidth, PropertyId::BorderLeftWidth};
constexpr PropertyId kBorderColours[4] = {PropertyId::BorderTopColor, PropertyId::BorderRightColor,
                                          PropertyId::BorderBottomColor, PropertyId::BorderLeftColor};

} // namespace

// Compares exact names, so a name in capitals is unknown.
std::optional<PropertyId> PropertyIdFromName(const String& name) {
    for (std::size_t i = 0; i < kPropertyCount; ++i)
        if (name == kProperties[i].name) return static_cast<PropertyId>(i);
    return std::nullopt;
}

// Indexes the table without a check, as PropertyInherited does, so PropertyId::Count must not be
// passed.
const char* PropertyName(PropertyId id) { return kProperties[static_cast<std::size_t>(id)].name; }
bool PropertyInherited(PropertyId id) { return kProperties[static_cast<std::size_t>(id)].inherited; }

// Writes a value in the form a sheet would use. Strings come out without quotes.
String Property::ToString() const {
    switch (unit) {
    case Unit::Keyword:
    case Unit::String: return text;
    case Unit::Px: return fmt::format("{}px", number);
    case Unit::Dp: return fmt::format("{}dp", number);
    case Unit::Em: return fmt::format("{}em", number);
    case Unit::Percent: return fmt::format("{}%", number);
    case Unit::Number: return fmt::format("{}", number);
    case Unit::Colour:
        // An opaque colour leaves its alpha out, so 255, 136, 0 at full alpha reads "#ff8800"; at
        // alpha 128 it reads "#ff880080".
        if (colour.alpha == 255) return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
        return fmt::format("#{:02x}{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue, colour.alpha);
    }
    return {};
}

// Appends one entry for a plain property and several for a shorthand. On failure it returns false,
// sets `error` and leaves `out` as it was.
bool ParsePropertyDeclaration(const String& name, const String& value, Declarations& out, String& error) {
    StringList words = Words(value);
    auto refuse = [&] {
        error = "the value '" + Trim(value) + "' of property '" + name + "' is not one it takes; ignored";
        return false;
    };
    // `refuse` returns false, so the expression as a whole is false whenever spreading fails, and
    // the message is filled in on the way.
    if (name == "margin") return SpreadFour(words, kMargins, out) || refuse();
    if (name == "padding") return SpreadFour(words, kPaddings, out) || refuse();
    if (name == "border-width") return SpreadFour(words, kBorderWidths, out) || refuse();
    if (name == "border-color") return SpreadFour(words, kBorderColours, out) || refuse();
    if (name == "border") {
        std::optional<Property> width, colour;
        for (const auto& w : words) {
            // Borders are drawn in one style, so "solid" is accepted and carries no information.
            if (w == "solid") continue;
            // The parts may come in any order. A second width or colour finds its slot taken and
            // reaches the refusal, so "1px 2px" is refused as a whole.
            if (w == "none") width = Length(0.f, Property::Unit::Px);
            else if (auto c = ParseColour(w); c && !colour) colour = c;
            else if (auto l = ParseLength(w, false, false); l && !width) width = l;
            else return refuse();
        }
        // Catches an empty value and "solid" by itself, which would set nothing.
        if (!width && !colour) return refuse();
        for (int side = 0; side < 4; ++side) {
            // Only the parts that were given are emitted: "border: 2px" leaves a colour set by
            // another rule in place.
            if (width) out.emplace_back(kBorderWidths[side], *width);
            if (colour) out.emplace_back(kBorderColours[side], *colour);
        }
        return true;
    }
    if (name == "border-radius") {
        if (words.empty() || words.size() > 4) return refuse();
        std::optional<Property> first;
        // Every value is checked but only the first is kept, since there is one radius for all
        // corners: "4px 8px" gives 4px.
        for (const auto& w : words) {
            auto l = ParseValue(PropertyId::BorderRadius, w);
            if (!l) return refuse();
            if (!first) first = l;
        }
        out.emplace_back(PropertyId::BorderRadius, *first);
        return true;
    }
    auto id = PropertyIdFromName(name);
    if (!id) {
        error = "unknown property '" + name + "'; ignored";
        return false;
    }
    auto parsed = ParseValue(*id, value);
    if (!parsed) return refuse();
    out.emplace_back(*id, *parsed);
    return true;
}

// The last compound must match the element itself; the others are then looked for upwards, from
// right to left, among its ancestors.
bool Selector::Matches(const Element& element) const {
    auto matches = [](const SimpleSelector& s, const Element& e) {
        // Text nodes match no selector, not even "*"; they take their style from the parent in
        // ApplyElement.
        if (e.IsTextNode()) return false;
        if (!s.tag.empty() && s.tag != "*" && s.tag != e.GetTagName()) return false;
        if (!s.id.empty() && s.id != e.GetId()) return false;
        for (const auto& c : s.classes)
            if (!e.IsClassSet(c)) return false;
        for (const auto& p : s.pseudo_classes)
            if (!e.IsPseudoClassSet(p)) return false;
        return true;
    };
    if (chain.empty() || !matches(chain.back(), element)) return false;
    const Element* at = element.GetParentNode();
    // Taking the nearest matching ancestor is enough, because a space between compounds is the
    // only combinator. For ".a .b p" the nearest .b leaves the most ancestors in which to find .a,
    // so no other choice has to be tried.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        while (at && !matches(chain[i], *at)) at = at->GetParentNode();
        if (!at) return false;
        // Moves on before the next compound, so that one ancestor cannot stand for two of them.
        at = at->GetParentNode();
    }
    return true;
}

namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Reads an optional tag or "*", then any number of #id, .class and :pseudo parts. The weights add
// up: "button.primary:hover" is 1 + 100 + 100 = 201.
bool ParseCompound(const String& word, SimpleSelector& out, int& specificity) {
    std::size_t i = 0;
    auto ident = [&](String& into) {
        std::size_t s = i;
        while (i < word.size() && IsIdentChar(word[i])) ++i;
        into = word.substr(s, i - s);
        return !into.empty();
    };
    // The universal tag adds nothing to the specificity.
    if (i < word.size() && word[i] == '*') {
        out.tag = "*";
        ++i;
    } else if (i < word.size() && IsIdentChar(word[i])) {
        ident(out.tag);
        specificity += 1;
    }
    while (i < word.size()) {
        char c = word[i++];
        String name;
        // A mark must be followed by a name, so "a." and "p::before" are refused. A child
        // combinator, which arrives as the separate word ">", fails here too.
        if (!ident(name)) return false;
        if (c == '#') {
            // There is room for one id only, so a second one refuses the compound.
            if (!out.id.empty()) return false;
            out.id = name;
            // The weights are far apart so that a count of weaker parts seldom reaches the next
            // level: it takes 100 classes to equal one id.
            specificity += 10000;
        } else if (c == '.') {
            out.classes.push_back(name);
            specificity += 100;
        } else if (c == ':') {
            out.pseudo_classes.push_back(name);
            specificity += 100;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

// The list is taken as a whole or not at all: one bad selector refuses the others as well, and
// `out` is left untouched.
bool ParseSelectorList(const String& text, std::vector<Selector>& out) {
    std::vector<Selector> parsed;
    std::size_t start = 0;
    // The comparison includes the end, so "a," yields an empty last part and is refused, as is
    // empty text.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == String::npos) comma = text.size();
        StringList words = Words(text.substr(start, comma - start));
        if (words.empty()) return false;
        Selector selector;
        // The text is rebuilt with single spaces between the words; StyleEngine::Origin reports it
        // as the source of a value.
        for (const auto& w : words) selector.text += (selector.text.empty() ? "" : " ") + w;
        for (const auto& w : words) {
            SimpleSelector compound;
            if (!ParseCompound(w, compound, selector.specificity)) return false;
            selector.chain.push_back(std::move(compound));
        }
        parsed.push_back(std::move(selector));
        // After the last part `comma` equals the size, so this steps past the end and stops the
        // loop.
        start = comma + 1;
    }
    out.insert(out.end(), parsed.begin(), parsed.end());
    return true;
}

namespace {

String StripComments(const String& text) {
    String out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "/*") == 0) {
            std::size_t end = text.find("*/", i + 2);
            // An unclosed comment swallows the rest of the sheet.
            i = end == String::npos ? text.size() : end + 2;
            // A space takes the comment's place, so that the words on either side of it do not run
            // together.
            out += ' ';
            continue;
        }
        out += text[i++];
    }
    return out;
}

// The index after the brace that closes the one at `open`, or npos.
std::size_t MatchingBrace(const String& text, std::size_t open) {
    // `open` must be the index of a brace, so that the depth is 1 before any closing brace is met.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        else if (text[i] == '}' && --depth == 0) return i + 1;
    }
    return String::npos;
}

// Alternates between a condition in parentheses and the word "and". Returns false for anything
// else, such as a media type; `out` may then hold the conditions read so far, so the caller must
// drop it.
bool ParseMediaPrelude(const String& prelude, std::vector<MediaCondition>& out) {
    std::size_t i = 0;
    bool expect_condition = true;
    while (i < prelude.size()) {
        while (i < prelude.size() && std::isspace(static_cast<unsigned char>(prelude[i]))) ++i;
        if (i >= prelude.size()) break;
        if (expect_condition) {
            if (prelude[i] != '(') return false;
            std::size_t close = prelude.find(')', i);
            if (close == String::npos) return false;
            String inner = prelude.substr(i + 1, close - i - 1);
            std::size_t colon = inner.find(':');
            if (colon == String::npos) return false;
            String feature = Trim(inner.substr(0, colon));
            auto value = ParseLength(Trim(inner.substr(colon + 1)), false, false);
            // An em length has no font to refer to here, and the flags passed to ParseLength
            // already rule out percentages and negative values.
            if (!value || value->unit == Property::Unit::Em) return false;
            MediaCondition c;
            if (feature == "max-width") c.feature = MediaCondition::Feature::MaxWidth;
            else if (feature == "max-height") c.feature = MediaCondition::Feature::MaxHeight;
            else return false;
            c.value = *value;
            out.push_back(c);
            i = close + 1;
            expect_condition = false;
        } else {
            if (prelude.compare(i, 3, "and") != 0) return false;
            i += 3;
            expect_condition = true;
        }
    }
    // Refuses an empty prelude and one that ends with "and", which would still be waiting for a
    // condition.
    return !out.empty() && !expect_condition;
}

} // namespace

// Adds to the rules and media blocks already held. Order numbers go on from the rules present, so
// among equally specific rules the one parsed later wins.
void StyleSheet::Parse(const String& raw, const String& source) {
    if (raw.size() > kMaxMarkupBytes) {
        detail::Warn("the sheet " + source + " of " + std::to_string(raw.size()) + " bytes is refused: the limit is " +
                     std::to_string(kMaxMarkupBytes));
        return;
    }
    const String text = StripComments(raw);
    // Parses the rules between `pos` and `end`, and takes itself as `self` so that a media block
    // can be parsed by the same code. `media` is the index of the enclosing block in `media_`, or
    // -1 outside of one.
    auto parse_rules = [&](auto& self, std::size_t pos, std::size_t end, int media) -> void {
        while (pos < end) {
            while (pos < end && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            if (pos >= end) return;
            if (text[pos] == '@') {
                std::size_t brace = text.find('{', pos);
                std::size_t semi = text.find(';', pos);
                std::size_t name_end = pos + 1;
                while (name_end < end && IsIdentChar(text[name_end])) ++name_end;
                String rule = text.substr(pos + 1, name_end - pos - 1);
                // A semicolon before the first brace means an at-rule without a block, such as
                // @import. It ends there, and the brace belongs to the rule after it.
                if (brace == String::npos || brace >= end || (semi != String::npos && semi < brace)) {
                    detail::WarnOnce("at:" + rule, source + ": the at-rule @" + rule + " is not supported; ignored");
                    pos = semi == String::npos || semi >= end ? end : semi + 1;
                    continue;
                }
                std::size_t close = MatchingBrace(text, brace);
                if (close == String::npos || close > end) close = end;
                // Media blocks are taken only at the top level, because a rule stores a single
                // block index; a nested one goes to the warning below.
                if (rule == "media" && media < 0) {
                    std::vector<MediaCondition> conditions;
                    String prelude = text.substr(name_end, brace - name_end);
                    if (ParseMediaPrelude(prelude, conditions)) {
                        // Stored before the recursion, so that its index is the size less one when
                        // the inner rules are read.
                        media_.push_back(std::move(conditions));
                        self(self, brace + 1, close > brace + 1 ? close - 1 : close, static_cast<int>(media_.size()) - 1);
                    } else {
                        detail::WarnOnce("media:" + Trim(prelude),
                                         source + ": the media query '" + Trim(prelude) + "' is not supported; its rules never apply");
                    }
                } else {
                    detail::WarnOnce("at:" + rule, source + ": the at-rule @" + rule + " is not supported here; ignored");
                }
                // Skips the entire block, whether it was parsed or refused, so the rules of a
                // refused one are not read as top-level rules.
                pos = close;
                continue;
            }
            std::size_t brace = text.find('{', pos);
            if (brace == String::npos || brace >= end) {
                detail::WarnOnce("tail:" + source, source + ": text after the last rule is ignored");
                return;
            }
            // Declarations contain no nested blocks, so the first closing brace ends the rule.
            // When it is absent, the body runs to the end of the range.
            std::size_t close = text.find('}', brace);
            if (close == String::npos || close > end) close = end;
            String selector_text = Trim(text.substr(pos, brace - pos));
            String body = text.substr(brace + 1, close - brace - 1);
            // Moved on before the selector is parsed, so that a refused rule cannot be read again.
            pos = close < end ? close + 1 : end;
            std::vector<Selector> selectors;
            if (!ParseSelectorList(selector_text, selectors)) {
                detail::WarnOnce("selector:" + selector_text,
                                 source + ": the selector '" + selector_text + "' is not supported; its rule is ignored");
                continue;
            }
            Declarations declarations;
            std::size_t d = 0;
            // Each pass puts `d` beyond a semicolon or beyond the end, which ends the loop. Empty
            // pieces, such as the one after a final semicolon, are passed over.
            while (d <= body.size()) {
                std::size_t semi = body.find(';', d);
                if (semi == String::npos) semi = body.size();
                String decl = Trim(body.substr(d, semi - d));
                d = semi + 1;
                if (decl.empty()) continue;
                std::size_t colon = decl.find(':');
                if (colon == String::npos) {
                    detail::WarnOnce("decl:" + decl, source + ": '" + decl + "' is no declaration; ignored");
                    continue;
                }
                String name = Trim(decl.substr(0, colon));
                String error;
                // A refused declaration drops only itself; the others of the rule stay.
                if (!ParsePropertyDeclaration(name, decl.substr(colon + 1), declarations, error)) {
                    // Chooses the key for the warning: an unknown property is reported once by
                    // name, a bad value once by its whole declaration. The names listed are
                    // handled before the table lookup, so they count as known without it.
                    bool unknown = !PropertyIdFromName(name) && name != "margin" && name != "padding" &&
                                   name != "border" && name != "border-width" && name != "border-color" &&
                                   name != "border-radius";
                    detail::WarnOnce(unknown ? "property:" + name : "value:" + decl, source + ": " + error);
                }
            }
            // Each selector of the list gets its own rule with a copy of the declarations, because
            // specificity and order are compared per selector: "h1, .big" makes two rules, of 1
            // and 100.
            for (auto& s : selectors) {
                StyleRule rule;
                rule.selector = std::move(s);
                rule.declarations = declarations;
                rule.media_block = media;
                rule.order = static_cast<int>(rules_.size());
                rules_.push_back(std::move(rule));
            }
        }
    };
    parse_rules(parse_rules, 0, text.size(), -1);
}

// True only if every condition of the block holds. A rule outside any block has index -1 and
// applies at any size.
bool StyleSheet::MediaApplies(int media_block, Vector2i dimensions, float dp_ratio) const {
    if (media_block < 0) return true;
    if (static_cast<std::size_t>(media_block) >= media_.size()) return false;
    for (const auto& c : media_[static_cast<std::size_t>(media_block)]) {
        // Limits in dp grow with the ratio: max-width 800dp at 1.5 is 1200 pixels, so a view 1200
        // wide still matches and one of 1201 does not.
        float limit = c.value.number * (c.value.unit == Property::Unit::Dp ? dp_ratio : 1.f);
        float have = static_cast<float>(c.feature == MediaCondition::Feature::MaxWidth ? dimensions.x : dimensions.y);
        if (have > limit) return false;
    }
    return true;
}

// ---- the cascade ----

namespace {

// The value a property has when no rule, no inline value and no parent supplies one.
Property DefaultProperty(PropertyId id) {
    switch (id) {
    case PropertyId::Display: return Keyword("inline");
    case PropertyId::Visibility: return Keyword("visible");
    case PropertyId::Position: return Keyword("static");
    case PropertyId::Left:
    case PropertyId::Right:
    case PropertyId::Top:
    case PropertyId::Bottom:
    case PropertyId::Width:
    case PropertyId::Height: return Keyword("auto");
    case PropertyId::MaxWidth: return Keyword("none");
    case PropertyId::BorderTopColor:
    case PropertyId::BorderRightColor:
    case PropertyId::BorderBottomColor:
    // This word cannot come from a sheet, where border colours must be hex. Compute recognises it
    // by its unit and uses the element's text colour.
    case PropertyId::BorderLeftColor: return Keyword("currentcolor");
    case PropertyId::BoxSizing: return Keyword("content-box");
    case PropertyId::BackgroundColor: return Property{Property::Unit::Colour, 0.f, Colourb{0, 0, 0, 0}, {}};
    case PropertyId::Color: return Property{Property::Unit::Colour, 0.f, Colourb{255, 255, 255, 255}, {}};
    case PropertyId::FontFamily: return Property{Property::Unit::String, 0.f, {}, {}};
    case PropertyId::FontSize: return Length(16.f, Property::Unit::Px);
    case PropertyId::FontWeight: return Property{Property::Unit::Number, 400.f, {}, {}};
    case PropertyId::FlexDirection: return Keyword("row");
    case PropertyId::FlexWrap: return Keyword("nowrap");
    case PropertyId::JustifyContent: return Keyword("flex-start");
    case PropertyId::AlignItems: return Keyword("stretch");
    case PropertyId::OverflowY: return Keyword("visible");
    case PropertyId::OverflowWrap: return Keyword("normal");
    case PropertyId::Cursor: return Property{Property::Unit::String, 0.f, {}, {}};
    case PropertyId::TabIndex: return Keyword("none");
    // Covers margins, paddings, border widths and the radius, which start at zero.
    default: return Length(0.f, Property::Unit::Px);
    }
}

const std::array<Property, kPropertyCount>& Defaults() {
    // Built once, on first use, and then shared; a function-local static is initialised only once
    // even with several threads.
    static const auto table = [] {
        std::array<Property, kPropertyCount> t;
        for (std::size_t i = 0; i < kPropertyCount; ++i) t[i] = DefaultProperty(static_cast<PropertyId>(i));
        return t;
    }();
    return table;
}

} // namespace

// Holds pointers into the sheet's rules, so the sheet must outlive the engine and must not gain
// rules meanwhile. Media conditions are judged here, so a new size or ratio needs a new engine.
StyleEngine::StyleEngine(const StyleSheet& sheet, Vector2i dimensions, float dp_ratio) : dp_ratio_(dp_ratio) {
    for (const auto& rule : sheet.Rules())
        if (sheet.MediaApplies(rule.media_block, dimensions, dp_ratio)) active_.push_back(&rule);
    // Sorts the weakest first, with source order breaking ties, so that ApplyElement can simply
    // let later rules overwrite earlier ones.
    std::stable_sort(active_.begin(), active_.end(), [](const StyleRule* a, const StyleRule* b) {
        if (a->selector.specificity != b->selector.specificity) return a->selector.specificity < b->selector.specificity;
        return a->order < b->order;
    });
}

void StyleEngine::ResetToDefaults(Element& element) {
    element.specified_ = Defaults();
    element.computed_ = Style::ComputedValues{};
}

void StyleEngine::Apply(ElementDocument& document) { ApplyElement(document, nullptr); }

// Styles one element and then its subtree. `parent` must already be finished, since its specified
// and computed values are read here; it is null for the document.
void StyleEngine::ApplyElement(Element& element, const Element* parent) {
    if (element.IsTextNode()) {
        if (parent) {
            // Text has no rules of its own, so it takes over all of the parent's values, including
            // ones that are not inherited.
            element.specified_ = parent->specified_;
            element.computed_ = parent->computed_;
        }
        // The copy would otherwise give the text its parent's display, such as block or flex.
        element.specified_[static_cast<std::size_t>(PropertyId::Display)] = Keyword("inline");
        element.computed_.display = Style::Display::Inline;
        return;
    }
    // Null marks a property that nothing declares. The pointers lead into the rules and the inline
    // list, which stay unchanged during this call.
    std::array<const Property*, kPropertyCount> cascaded{};
    for (const StyleRule* rule : active_)
        if (rule->selector.Matches(element))
            for (const auto& [id, value] : rule->declarations) cascaded[static_cast<std::size_t>(id)] = &value;
    // Written after the rules, so an inline value beats a selector of any specificity.
    for (const auto& [id, value] : element.inline_properties_) cascaded[static_cast<std::size_t>(id)] = &value;
    static const Property kBlock = Keyword("block");
    // The root defaults to block instead of the inline of other elements, unless something
    // declares its display.
    if (!parent && !cascaded[static_cast<std::size_t>(PropertyId::Display)])
        cascaded[static_cast<std::size_t>(PropertyId::Display)] = &kBlock;
    const auto& defaults = Defaults();
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        // A declared value comes first, then the parent's for inherited properties, then the
        // default.
        if (cascaded[i]) element.specified_[i] = *cascaded[i];
        else if (parent && kProperties[i].inherited) element.specified_[i] = parent->specified_[i];
        else element.specified_[i] = defaults[i];
    }
    // The flag tells a declared font size from an inherited one. Without it an inherited 2em would
    // be applied twice: 32 pixels in the parent and 64 in the child, for a base of 16.
    Compute(element, parent, cascaded[static_cast<std::size_t>(PropertyId::FontSize)] != nullptr);
    for (int i = 0; i < element.GetNumChildren(); ++i) ApplyElement(*element.GetChild(i), &element);
}

// Tells where a value came from, following the same precedence as ApplyElement: "code" for an
// inline value, the text of the winning selector, "inherited" or "default".
String StyleEngine::Origin(const Element& element, PropertyId id) const {
    for (const auto& declared : element.inline_properties_)
        if (declared.first == id) return "code";
    // No comparison is needed, because the rules are sorted from weakest to strongest and the last
    // match therefore wins.
    const StyleRule* winner = nullptr;
    for (const StyleRule* rule : active_)
        if (rule->selector.Matches(element))
            for (const auto& declared : rule->declarations)
                if (declared.first == id) winner = rule;
    if (winner) return winner->selector.text;
    // Inherited only when some ancestor's value came from somewhere other than the defaults.
    const Element* parent = element.GetParentNode();
    if (parent && PropertyInherited(id) && Origin(*parent, id) != "default") return "inherited";
    return "default";
}

// Turns the specified values into those that layout and drawing read. The font size is worked out
// first, because em lengths depend on it, and the text colour before the border colours.
void StyleEngine::Compute(Element& element, const Element* parent, bool font_cascaded) {
    const auto& p = element.specified_;
    Style::ComputedValues& c = element.computed_;
    c = Style::ComputedValues{};
    auto prop = [&](PropertyId id) -> const Property& { return p[static_cast<std::size_t>(id)]; };
    auto word = [&](PropertyId id) -> const String& { return prop(id).text; };

    // The root has no parent, so its relative sizes refer to 16 pixels, the same as the default
    // font size.
    const float parent_font = parent ? parent->computed_.font_size : 16.f;
    const Property& fs = prop(PropertyId::FontSize);
    switch (fs.unit) {
    case Property::Unit::Dp: c.font_size = fs.number * dp_ratio_; break;
    // In a font size, em and percent refer to the parent's font: 1.5em and 150% both give 30 under
    // a parent of 20.
    case Property::Unit::Em: c.font_size = fs.number * parent_font; break;
    case Property::Unit::Percent: c.font_size = fs.number * parent_font / 100.f; break;
    default: c.font_size = fs.number; break;
    }
    // An inherited size is the parent's pixels, not the parent's expression resolved again here.
    if (parent && !font_cascaded) c.font_size = parent_font;
    // Clamped again because scaling can push a value that passed the parser beyond the limit.
    c.font_size = std::max(0.f, detail::ClampLength(c.font_size));

    // Turns dp and em into pixels. Percentages are passed on as they are, because the size they
    // refer to is known only in layout.
    auto length = [&](PropertyId id) {
        const Property& v = prop(id);
        using L = Style::LengthPercentageAuto;
        switch (v.unit) {
        // Only max-width has the keyword "none"; the other lengths use "auto".
        case Property::Unit::Keyword: return L{v.text == "none" ? L::None : L::Auto, 0.f};
        case Property::Unit::Percent: return L{L::Percentage, detail::ClampLength(v.number)};
        case Property::Unit::Dp: return L{L::Length, detail::ClampLength(v.number * dp_ratio_)};
        // Uses the element's own font size, unlike the font size itself: 2em at 20 pixels is 40.
        case Property::Unit::Em: return L{L::Length, detail::ClampLength(v.number * c.font_size)};
        default: return L{L::Length, detail::ClampLength(v.number)};
        }
    };
    // Meant for border widths and the radius, whose grammar lets through neither keywords nor
    // percentages, so nothing is lost with the type.
    auto px = [&](PropertyId id) { return length(id).value; };

    const String& display = word(PropertyId::Display);
    // In this and the similar chains below, the last branch stands for the remaining keyword,
    // which is also the default.
    c.display = display == "none"           ? Style::Display::None
                : display == "block"        ? Style::Display::Block
                : display == "inline-block" ? Style::Display::InlineBlock
                : display == "flex"         ? Style::Display::Flex
                                            : Style::Display::Inline;
    c.visibility = word(PropertyId::Visibility) == "hidden" ? Style::Visibility::Hidden : Style::Visibility::Visible;
    const String& position = word(PropertyId::Position);
    c.position = position == "absolute"   ? Style::Position::Absolute
                 : position == "relative" ? Style::Position::Relative
                                          : Style::Position::Static;
    c.left = length(PropertyId::Left);
    c.right = length(PropertyId::Right);
    c.top = length(PropertyId::Top);
    c.bottom = length(PropertyId::Bottom);
    c.width = length(PropertyId::Width);
    c.height = length(PropertyId::Height);
    c.max_width = length(PropertyId::MaxWidth);
    c.margin_top = length(PropertyId::MarginTop);
    c.margin_right = length(PropertyId::MarginRight);
    c.margin_bottom = length(PropertyId::MarginBottom);
    c.margin_left = length(PropertyId::MarginLeft);
    c.padding_top = length(PropertyId::PaddingTop);
    c.padding_right = length(PropertyId::PaddingRight);
    c.padding_bottom = length(PropertyId::PaddingBottom);
    c.padding_left = length(PropertyId::PaddingLeft);
    c.border_top_width = px(PropertyId::BorderTopWidth);
    c.border_right_width = px(PropertyId::BorderRightWidth);
    c.border_bottom_width = px(PropertyId::BorderBottomWidth);
    c.border_left_width = px(PropertyId::BorderLeftWidth);
    c.border_radius = px(PropertyId::BorderRadius);
    c.box_sizing = word(PropertyId::BoxSizing) == "border-box" ? Style::BoxSizing::BorderBox : Style::BoxSizing::ContentBox;
    c.background_color = prop(PropertyId::BackgroundColor).colour;
    // Has to be set before the border colours, which may fall back to it.
    c.color = prop(PropertyId::Color).colour;
    auto border_colour = [&](PropertyId id) {
        const Property& v = prop(id);
        // A value that is not a colour is the default keyword, so a border with no colour of its
        // own follows the text colour.
        return v.unit == Property::Unit::Colour ? v.colour : c.color;
    };
    c.border_top_color = border_colour(PropertyId::BorderTopColor);
    c.border_right_color = border_colour(PropertyId::BorderRightColor);
    c.border_bottom_color = border_colour(PropertyId::BorderBottomColor);
    c.border_left_color = border_colour(PropertyId::BorderLeftColor);
    c.font_family = prop(PropertyId::FontFamily).text;
    // The parser admits whole numbers from 1 to 1000 and stores "auto" as 0, so the narrowing
    // loses nothing.
    c.font_weight = static_cast<Style::FontWeight>(static_cast<std::uint16_t>(prop(PropertyId::FontWeight).number));
    c.flex_direction = word(PropertyId::FlexDirection) == "column" ? Style::FlexDirection::Column : Style::FlexDirection::Row;
    c.flex_wrap = word(PropertyId::FlexWrap) == "wrap" ? Style::FlexWrap::Wrap : Style::FlexWrap::NoWrap;
    const String& justify = word(PropertyId::JustifyContent);
    c.justify_content = justify == "flex-end"        ? Style::JustifyContent::FlexEnd
                        : justify == "center"        ? Style::JustifyContent::Center
                        : justify == "space-between" ? Style::JustifyContent::SpaceBetween
                                                     : Style::JustifyContent::FlexStart;
    const String& align = word(PropertyId::AlignItems);
    c.align_items = align == "flex-start" ? Style::AlignItems::FlexStart
                    : align == "flex-end" ? Style::AlignItems::FlexEnd
                    : align == "center"   ? Style::AlignItems::Center
                                          : Style::AlignItems::Stretch;
    const String& overflow = word(PropertyId::OverflowY);
    c.overflow_y = overflow == "hidden" ? Style::Overflow::Hidden
                   : overflow == "auto" ? Style::Overflow::Auto
                   : overflow == "scroll" ? Style::Overflow::Scroll
                                          : Style::Overflow::Visible;
    c.overflow_wrap = word(PropertyId::OverflowWrap) == "break-word" ? Style::OverflowWrap::BreakWord
                                                                     : Style::OverflowWrap::Normal;
    // Passed on as the name that was declared; nothing here maps it to a known shape.
    c.cursor = prop(PropertyId::Cursor).text;
    c.tab_index = word(PropertyId::TabIndex) == "auto" ? Style::TabIndex::Auto : Style::TabIndex::None;
}

} // namespace Rml
