#pragma once
// Style sheets and the cascade: the properties the layer understands, their parsed values, selectors,
// rules with their media conditions, and the values an element ends up with. A sheet is parsed once
// (from a document's <style> and linked sheets) and shared by the document's elements. Main thread only.
#include "rml/types.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Rml {

// X-macro of every property: name, id, inherited.
#define RML_PROPERTIES(X)                                   \
    X("display", Display, false)                            \
    X("visibility", Visibility, true)                       \
    X("position", Position, false)                          \
    X("left", Left, false)                                  \
    X("right", Right, false)                                \
    X("top", Top, false)                                    \
    X("bottom", Bottom, false)                              \
    X("width", Width, false)                                \
    X("height", Height, false)                              \
    X("max-width", MaxWidth, false)                         \
    X("margin-top", MarginTop, false)                       \
    X("margin-right", MarginRight, false)                   \
    X("margin-bottom", MarginBottom, false)                 \
    X("margin-left", MarginLeft, false)                     \
    X("padding-top", PaddingTop, false)                     \
    X("padding-right", PaddingRight, false)                 \
    X("padding-bottom", PaddingBottom, false)               \
    X("padding-left", PaddingLeft, false)                   \
    X("border-top-width", BorderTopWidth, false)            \
    X("border-right-width", BorderRightWidth, false)        \
    X("border-bottom-width", BorderBottomWidth, false)      \
    X("border-left-width", BorderLeftWidth, false)          \
    X("border-top-color", BorderTopColor, false)            \
    X("border-right-color", BorderRightColor, false)        \
    X("border-bottom-color", BorderBottomColor, false)      \
    X("border-left-color", BorderLeftColor, false)          \
    X("border-radius", BorderRadius, false)                 \
    X("box-sizing", BoxSizing, false)                       \
    X("background-color", BackgroundColor, false)           \
    X("color", Color, true)                                 \
    X("font-family", FontFamily, true)                      \
    X("font-size", FontSize, true)                          \
    X("font-weight", FontWeight, true)                      \
    X("flex-direction", FlexDirection, false)               \
    X("flex-wrap", FlexWrap, false)                         \
    X("justify-content", JustifyContent, false)             \
    X("align-items", AlignItems, false)                     \
    X("overflow-y", OverflowY, false)                       \
    X("overflow-wrap", OverflowWrap, true)                  \
    X("cursor", Cursor, true)                               \
    X("tab-index", TabIndex, false)

enum class PropertyId : std::uint8_t {
#define RML_PROPERTY_ENUM(name, id, inherited) id,
    RML_PROPERTIES(RML_PROPERTY_ENUM)
#undef RML_PROPERTY_ENUM
        Count
};
constexpr std::size_t kPropertyCount = static_cast<std::size_t>(PropertyId::Count);

std::optional<PropertyId> PropertyIdFromName(const String& name);
const char* PropertyName(PropertyId id);
bool PropertyInherited(PropertyId id);

// One parsed value as the sheet wrote it (dp and em are resolved later, against the context's ratio
// and the element's font size).
struct Property {
    enum class Unit : std::uint8_t { Keyword, Px, Dp, Em, Percent, Number, Colour, String };
    Unit unit = Unit::Keyword;
    float number = 0.f;   // lengths and numbers
    Colourb colour;       // colours
    String text;          // keywords and strings

    String ToString() const;
    friend bool operator==(const Property&, const Property&) = default;
};

// Parses one declaration, shorthands included, into (id, value) pairs. False (and nothing written)
// when the name is unknown or the value is not one the property takes; `error` then says which.
bool ParsePropertyDeclaration(const String& name, const String& value,
                              std::vector<std::pair<PropertyId, Property>>& out, String& error);

namespace Style {

enum class Display : std::uint8_t { None, Block, Inline, InlineBlock, Flex };
enum class Visibility : std::uint8_t { Visible, Hidden };
enum class Position : std::uint8_t { Static, Relative, Absolute };
enum class BoxSizing : std::uint8_t { ContentBox, BorderBox };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class FlexWrap : std::uint8_t { NoWrap, Wrap };
enum class JustifyContent : std::uint8_t { FlexStart, FlexEnd, Center, SpaceBetween };
enum class AlignItems : std::uint8_t { Stretch, FlexStart, FlexEnd, Center };
enum class Overflow : std::uint8_t { Visible, Hidden, Auto, Scroll };
enum class OverflowWrap : std::uint8_t { Normal, BreakWord };
enum class TabIndex : std::uint8_t { None, Auto };
enum class FontWeight : std::uint16_t { Auto = 0, Normal = 400, Bold = 700 };
enum class FontStyle : std::uint8_t { Normal, Italic };

// A length after dp and em are turned into pixels; percentages stay relative to the containing box.
struct LengthPercentageAuto {
    enum Type : std::uint8_t { Length, Percentage, Auto, None };
    Type type = Auto;
    float value = 0.f;
    friend bool operator==(const LengthPercentageAuto&, const LengthPercentageAuto&) = default;
    // Pixels against a containing size; `fallback` for auto and none.
    float Resolve(float base, float fallback = 0.f) const {
        if (type == Length) return value;
        if (type == Percentage) return value * base / 100.f;
        return fallback;
    }
};

struct ComputedValues {
    Display display = Display::Inline;
    Visibility visibility = Visibility::Visible;
    Position position = Position::Static;
    LengthPercentageAuto left, right, top, bottom;
    LengthPercentageAuto width, height;
    LengthPercentageAuto max_width{LengthPercentageAuto::None, 0.f};
    LengthPercentageAuto margin_top{LengthPercentageAuto::Length, 0.f}, margin_right{LengthPercentageAuto::Length, 0.f},
        margin_bottom{LengthPercentageAuto::Length, 0.f}, margin_left{LengthPercentageAuto::Length, 0.f};
    LengthPercentageAuto padding_top{LengthPercentageAuto::Length, 0.f}, padding_right{LengthPercentageAuto::Length, 0.f},
        padding_bottom{LengthPercentageAuto::Length, 0.f}, padding_left{LengthPercentageAuto::Length, 0.f};
    float border_top_width = 0.f, border_right_width = 0.f, border_bottom_width = 0.f, border_left_width = 0.f;
    Colourb border_top_color, border_right_color, border_bottom_color, border_left_color;
    float border_radius = 0.f;
    BoxSizing box_sizing = BoxSizing::ContentBox;
    Colourb background_color{0, 0, 0, 0};
    Colourb color{255, 255, 255, 255};
    String font_family;
    float font_size = 16.f; // pixels
    FontWeight font_weight = FontWeight::Normal;
    FlexDirection flex_direction = FlexDirection::Row;
    FlexWrap flex_wrap = FlexWrap::NoWrap;
    JustifyContent justify_content = JustifyContent::FlexStart;
    AlignItems align_items = AlignItems::Stretch;
    Overflow overflow_y = Overflow::Visible;
    OverflowWrap overflow_wrap = OverflowWrap::Normal;
    String cursor;
    TabIndex tab_index = TabIndex::None;
};

} // namespace Style

// One compound selector: tag (empty or "*" for any), id, classes and pseudo-classes, all required.
struct SimpleSelector {
    String tag;
    String id;
    StringList classes;
    StringList pseudo_classes;
};

// Compounds joined by descendant combinators, the subject last.
struct Selector {
    std::vector<SimpleSelector> chain;
    int specificity = 0;
    String text; // as the sheet wrote it, blanks collapsed
    bool Matches(const Element& element) const;
};

// Parses a comma list of selectors; false when any member is malformed or uses what the layer lacks.
bool ParseSelectorList(const String& text, std::vector<Selector>& out);

struct MediaCondition {
    enum class Feature : std::uint8_t { MaxWidth, MaxHeight };
    Feature feature = Feature::MaxWidth;
    Property value; // a px or dp length
};

struct StyleRule {
    Selector selector;
    std::vector<std::pair<PropertyId, Property>> declarations;
    int media_block = -1; // index into StyleSheet::MediaBlocks(), -1 for none
    int order = 0;        // source order over the whole sheet
};

class StyleSheet {
public:
    // Appends the rules of one sheet text; later text comes later in source order. `source` names it
    // in warnings.
    void Parse(const String& text, const String& source);
    const std::vector<StyleRule>& Rules() const { return rules_; }
    const std::vector<std::vector<MediaCondition>>& MediaBlocks() const { return media_; }
    // Whether a media block applies to a viewport of `dimensions` pixels at `dp_ratio`.
    bool MediaApplies(int media_block, Vector2i dimensions, float dp_ratio) const;

private:
    std::vector<StyleRule> rules_;
    std::vector<std::vector<MediaCondition>> media_;
};

} // namespace Rml
