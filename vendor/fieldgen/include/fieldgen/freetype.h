#pragma once
// Fonts through FreeType: a library handle, faces loaded from files, glyph outlines turned into shapes
// and the face's vertical metrics. Handles are owned by the caller and used by one thread at a time.
#include "fieldgen/shape.h"

#include <cstdint>

namespace fieldgen {

struct FreetypeHandle;
struct FontHandle;

enum class FontCoordinateScaling : std::uint8_t {
    none,          // font units
    emNormalized,  // font units divided by the face's units per em
};

struct FontMetrics {
    double emSize = 0;
    double ascenderY = 0;
    double descenderY = 0; // negative below the baseline
    double lineHeight = 0;
    double underlineY = 0;
    double underlineThickness = 0;
};

using GlyphIndex = std::uint32_t;

// None when FreeType cannot start.
FreetypeHandle* initializeFreetype();
void deinitializeFreetype(FreetypeHandle* library);

// None when the file is missing, not a face FreeType reads, or a face without outlines (a bitmap font).
FontHandle* loadFont(FreetypeHandle* library, const char* path);
void destroyFont(FontHandle* font);

// Sets one variation axis (by its four-letter tag) to a design value; false when the face has no such
// axis or the value is not finite.
bool setFontVariationAxis(FreetypeHandle* library, FontHandle* font, const char* tag, double value);

// False when the face maps no glyph to the code point (index 0).
bool getGlyphIndex(GlyphIndex& index, FontHandle* font, std::uint32_t codePoint);
// The glyph's outline, unhinted; `advance` (may be null) receives the advance width.
bool loadGlyph(Shape& shape, FontHandle* font, GlyphIndex index, FontCoordinateScaling scaling,
               double* advance = nullptr);
bool getFontMetrics(FontMetrics& metrics, FontHandle* font, FontCoordinateScaling scaling);

} // namespace fieldgen
