#pragma once
// The font engine over FreeType: faces by family and weight, fallback faces for code points a face
// lacks, glyphs rasterised on demand into shared pages of premultiplied RGBA that reach the render
// interface through GenerateTexture. Made at its first use (a font loaded, a text laid out, a context
// rendered) and dropped at Shutdown. Main thread only.
#include "rml/core.h"

#include <map>
#include <unordered_map>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace Rml::detail {

struct FontFace {
    FT_FaceRec_* face = nullptr;
    String family;
    int weight = 400;
    bool fallback = false;
    std::vector<byte> data; // the file's bytes, which FreeType reads from while the face lives
};

struct Glyph {
    float advance = 0.f;       // pixels
    int left = 0, top = 0;     // bitmap offset from the pen position on the baseline (top is upwards)
    int width = 0, height = 0; // bitmap size
    int page = -1;             // -1: nothing to draw (a blank, or not rendered, or too big for a page)
    int u = 0, v = 0;          // top-left texel in the page
};

// One face at one pixel size.
struct FontMetrics {
    float ascent = 0.f;
    float descent = 0.f; // positive, below the baseline
    float line_height = 0.f;
};

class FontEngine {
public:
    static constexpr int kPageSize = 512;

    ~FontEngine();

    bool LoadFace(std::vector<byte> data, const String& family_override, int weight_override, bool fallback,
                  int face_index, const String& source);
    bool HasFaces() const { return !faces_.empty(); }

    // The face for a family and weight: the family's face of the nearest weight, else the first face
    // loaded (warned once per family named; an unnamed family takes it silently). Null without faces.
    FontFace* Select(const String& family, int weight);
    FontMetrics Metrics(FontFace* face, int pixel_size);
    // The glyph of a code point, from the face or a fallback face that has it.
    const Glyph& GetGlyph(FontFace* face, int pixel_size, std::uint32_t code_point);
    // Width of a UTF-8 text in pixels.
    float TextWidth(FontFace* face, int pixel_size, const String& text);

    // Uploads pages changed since the last call (a new texture each, the old one released).
    void UploadPages(RenderInterface* render);
    TextureHandle PageTexture(int page) const;
    // Releases every page texture through the render interface (at Shutdown).
    void ReleaseTextures(RenderInterface* render);

private:
    struct Page {
        std::vector<byte> rgba;
        TextureHandle texture = 0;
        bool dirty = true;
        int pen_x = 0, pen_y = 0, row_height = 0;
    };
    bool Place(int width, int height, int& page, int& u, int& v);

    FT_LibraryRec_* library_ = nullptr;
    std::vector<std::unique_ptr<FontFace>> faces_;
    std::map<std::tuple<const FontFace*, int, std::uint32_t>, Glyph> glyphs_;
    std::vector<Page> pages_;
};

FontEngine& fonts();
// Drops the engine (faces, glyphs, pages) after releasing its textures.
void ShutdownFonts(RenderInterface* render);

// Decodes one UTF-8 code point at `at`, advancing it past its bytes. Where the bytes at `at` begin no
// well-formed sequence, gives U+FFFD and advances past the longest part that could still have begun one, or
// past one byte when none could (a continuation byte, C0, C1, F5-FF, or the lead of an overlong form, a
// surrogate or a value past U+10FFFF).
std::uint32_t NextCodePoint(const String& text, std::size_t& at);

} // namespace Rml::detail
