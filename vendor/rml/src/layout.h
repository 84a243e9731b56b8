#pragma once
// Lays a document out in its context's viewport: block and inline flow with wrapping, inline-block,
// flex rows with wrap, absolute positioning, margins (auto centres), padding, borders, box-sizing,
// images at their aspect ratio, and scrolling boxes.
#include "rml/element.h"

namespace Rml {

class LayoutEngine {
public:
    explicit LayoutEngine(ElementDocument& document, Vector2f viewport);
    void Run();

private:
    struct Edges {
        float top = 0, right = 0, bottom = 0, left = 0;
        float Horizontal() const { return left + right; }
        float Vertical() const { return top + bottom; }
    };
    struct Box {
        Edges margin, border, padding;
        bool auto_left = false, auto_right = false;
    };
    Box Edges_(const Element& e, float cb_width) const;

    // Lays a block-level box out with its margin box's top-left at `pos`; the result is the margin
    // box's height. A border width or height of 0 or more forces that size, within max-width and never
    // below the borders and padding.
    float LayoutBlock(Element& e, Vector2f pos, float cb_width, float cb_height, float forced_width = -1.f,
                      float forced_height = -1.f);
    // The content of a block container; the result is the content's height.
    float LayoutFlow(Element& e, Vector2f origin, float width, float height);
    float LayoutFlex(Element& e, Vector2f origin, float width, float height);
    float LayoutFlowText(Element& text, Vector2f origin, float width);
    float LayoutField(class ElementFormControlInput& field, Vector2f origin, float width);
    void LayoutAbsolute(Element& e, Vector2f cb_origin, Vector2f cb_size);

    // The width a box takes when nothing limits it (its border box).
    float MaxContentWidth(Element& e);
    float MaxContentOfChildren(Element& e);
    Vector2f ImageSize(Element& e);

    void Hide(Element& e);
    // Brings every coordinate and size layout left back into the finite range the renderer converts.
    void HoldInRange(Element& e);

    ElementDocument& document_;
    Vector2f viewport_;
    std::vector<std::vector<Element*>> absolutes_;
};

} // namespace Rml
