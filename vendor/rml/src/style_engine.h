#pragma once
// The cascade: which rules apply to an element (media, selector, specificity, then source order), what
// code set on it, what it inherits, and the pixel values that follow at the context's dp ratio.
#include "rml/element.h"

namespace Rml {

class StyleEngine {
public:
    StyleEngine(const StyleSheet& sheet, Vector2i dimensions, float dp_ratio);
    // Restyles the document and everything in it.
    void Apply(ElementDocument& document);
    // The values an element has before any style reaches it.
    static void ResetToDefaults(Element& element);
    // Where an element's value of a property comes from: "code", the selector of the winning rule,
    // "inherited" or "default".
    String Origin(const Element& element, PropertyId id) const;

private:
    void ApplyElement(Element& element, const Element* parent);
    void Compute(Element& element, const Element* parent, bool font_cascaded);

    std::vector<const StyleRule*> active_;
    float dp_ratio_;
};

} // namespace Rml
