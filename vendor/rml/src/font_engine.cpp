/*
 * Keeps one process-wide engine that turns font data into faces and code points into glyph
 * bitmaps. A caller picks a face with Select, then measures or draws through GetGlyph, which
 * rasterises a code point once per face and size and caches the result. Bitmaps are packed by
 * Place into 512-texel square pages held in memory and marked dirty. UploadPages turns dirty pages
 * into textures, so it has to run after the glyphs of a frame are requested and before PageTexture
 * is asked for their handles. ShutdownFonts releases those textures before the engine goes.
 */
#include "font_engine.h"

#include "internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Rml {

namespace detail {

namespace {

// The slot starts empty and is filled by fonts(). After ShutdownFonts resets it, the next fonts()
// call makes a fresh engine without faces.
std::unique_ptr<FontEngine>& engine_slot() {
    static std::unique_ptr<FontEngine> engine;
    return engine;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes past 0x7F.
String Lower(String s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The size is state of the FreeType face, shared by every pixel size used with it, so it is set
// again before each metrics read or glyph load.
void SetSize(FontFace* face, int pixel_size) { FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(pixel_size)); }

} // namespace

FontEngine& fonts() {
    auto& slot = engine_slot();
    if (!slot) slot = std::make_unique<FontEngine>();
    return *slot;
}

// The pages hold the texture handles, so the textures are released before the engine is destroyed.
// Without an engine nothing happens, and none is made.
void ShutdownFonts(RenderInterface* render) {
    auto& slot = engine_slot();
    if (!slot) return;
    slot->ReleaseTextures(render);
    slot.reset();
}

// `at` must be below the text's size on entry. At least one byte is consumed per call, which is
// what lets loops over a text end.
std::uint32_t NextCodePoint(const String& text, std::size_t& at) {
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b = byte_at(at++);
    if (b < 0x80) return b;
    // C0, C1 and F5-FF lead no sequence. The second byte's range also shuts out the overlong forms (after E0
    // and F0), the surrogates (after ED) and everything past U+10FFFF (after F4), so every sequence read
    // whole is a code point; a byte outside its range ends the sequence unread, as a non-continuation does.
    int extra = -1;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    }
    if (extra < 0) return 0xFFFD;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 continuation bytes. E2
    // 82 AC gives 2, then 0x82, then 0x20AC.
    std::uint32_t cp = b & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if (at >= text.size() || byte_at(at) < low || byte_at(at) > high) return 0xFFFD;
        cp = (cp << 6) | (byte_at(at++) & 0x3F);
        // Only the second byte has a narrowed range; later ones take any continuation byte.
        low = 0x80;
        high = 0xBF;
    }
    return cp;
}

// Faces close before the library that made them, and before the members' destruction frees the
// bytes they read from.
FontEngine::~FontEngine() {
    for (auto& f : faces_) FT_Done_Face(f->face);
    if (library_) FT_Done_FreeType(library_);
}

bool FontEngine::LoadFace(std::vector<byte> data, const String& family_override, int weight_override, bool fallback,
                          int face_index, const String& source) {
    // The library starts with the first face loaded. A failure leaves it null, so the next load
    // tries again.
    if (!library_ && FT_Init_FreeType(&library_) != 0) {
        library_ = nullptr;
        Warn("the font engine could not start");
        return false;
    }
    auto face = std::make_unique<FontFace>();
    // The bytes move into the face before it is opened, because FreeType keeps the pointer instead
    // of copying them.
    face->data = std::move(data);
    if (face->data.empty() ||
        FT_New_Memory_Face(library_, face->data.data(), static_cast<FT_Long>(face->data.size()), face_index, &face->face) != 0) {
        Warn("the font " + source + " is not one the font engine reads");
        return false;
    }
    if (!FT_IS_SCALABLE(face->face)) {
        FT_Done_Face(face->face);
        Warn("the font " + source + " has no outlines; only scalable faces are used");
        return false;
    }
    face->family = !family_override.empty() ? family_override : face->face->family_name ? face->face->family_name : "";
    face->weight = weight_override > 0 ? weight_override : (face->face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    face->fallback = fallback;
    faces_.push_back(std::move(face));
    return true;
}

FontFace* FontEngine::Select(const String& family, int weight) {
    if (faces_.empty()) return nullptr;
    if (weight <= 0) weight = 400;
    const String wanted = Lower(family);
    FontFace* best = nullptr;
    for (auto& f : faces_) {
        if (Lower(f->family) != wanted) continue;
        // The strict comparison lets the face loaded first win a tie: for 550, faces of 400 and
        // 700 are both 150 away.
        if (!best || std::abs(f->weight - weight) < std::abs(best->weight - weight)) best = f.get();
    }
    if (best) return best;
    if (wanted.empty()) return faces_.front().get();
    WarnOnce("font-family:" + wanted, "no font face of the family '" + family + "' is loaded; text uses '" +
                                          faces_.front()->family + "'");
    return faces_.front().get();
}

FontMetrics FontEngine::Metrics(FontFace* face, int pixel_size) {
    FontMetrics m;
    if (!face || pixel_size <= 0) return m;
    SetSize(face, pixel_size);
    // FreeType gives these in 64ths of a pixel, so 960 is 15 pixels. Its descender is negative
    // below the baseline, hence the sign change.
    const FT_Size_Metrics& s = face->face->size->metrics;
    m.ascent = static_cast<float>(s.ascender) / 64.f;
    m.descent = static_cast<float>(-s.descender) / 64.f;
    m.line_height = std::max(static_cast<float>(s.height) / 64.f, m.ascent + m.descent);
    return m;
}

const Glyph& FontEngine::GetGlyph(FontFace* face, int pixel_size, std::uint32_t code_point) {
    static const Glyph kNone;
    if (!face || pixel_size <= 0) return kNone;
    // The key names the face asked for, not the fallback that supplied the glyph, so the fallback
    // search is cached too.
    auto key = std::make_tuple(static_cast<const FontFace*>(face), pixel_size, code_point);
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    FontFace* source = face;
    FT_UInt index = FT_Get_Char_Index(face->face, code_point);
    // Index 0 means the face lacks the code point. If no fallback has it either, index 0 is still
    // loaded and yields the face's own missing-glyph shape.
    if (index == 0) {
        for (auto& f : faces_)
            if (f->fallback && f.get() != face && FT_Get_Char_Index(f->face, code_point) != 0) {
                source = f.get();
                index = FT_Get_Char_Index(f->face, code_point);
                break;
            }
    }
    Glyph glyph;
    SetSize(source, pixel_size);
    if (FT_Load_Glyph(source->face, index, FT_LOAD_DEFAULT) == 0 &&
        FT_Render_Glyph(source->face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        FT_GlyphSlot slot = source->face->glyph;
        glyph.advance = static_cast<float>(slot->advance.x) / 64.f;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.width > 0 && bm.rows > 0 &&
            Place(static_cast<int>(bm.width), static_cast<int>(bm.rows), glyph.page, glyph.u, glyph.v)) {
            glyph.left = slot->bitmap_left;
            glyph.top = slot->bitmap_top;
            glyph.width = static_cast<int>(bm.width);
            glyph.height = static_cast<int>(bm.rows);
            // Taken only after Place, which may add a page and move the others in memory.
            Page& page = pages_[static_cast<std::size_t>(glyph.page)];
            for (int y = 0; y < glyph.height; ++y)
                for (int x = 0; x < glyph.width; ++x) {
                    byte c = bm.buffer[y * bm.pitch + x];
                    byte* px = &page.rgba[(static_cast<std::size_t>(glyph.v + y) * kPageSize + static_cast<std::size_t>(glyph.u + x)) * 4];
                    // White at the glyph's coverage, premultiplied: the vertex colour tints it.
                    px[0] = px[1] = px[2] = px[3] = c;
                }
            page.dirty = true;
        } else {
            glyph.page = -1;
        }
    }
    // A glyph that failed to load is cached as well, with no advance. The returned reference
    // survives later insertions, since map nodes do not move.
    return glyphs_.emplace(key, glyph).first->second;
}

float FontEngine::TextWidth(FontFace* face, int pixel_size, const String& text) {
    float width = 0.f;
    for (std::size_t at = 0; at < text.size();) width += GetGlyph(face, pixel_size, NextCodePoint(text, at)).advance;
    return width;
}

// Fills the last page in rows, left to right. With the pen at 500, a glyph 20 wide needs 21
// texels, passes 512 and starts a new row below the tallest glyph of the current one.
bool FontEngine::Place(int width, int height, int& page, int& u, int& v) {
    // One texel of space around each glyph keeps linear sampling from reaching a neighbour.
    const int w = width + 1, h = height + 1;
    if (w > kPageSize || h > kPageSize) return false;
    if (pages_.empty()) pages_.push_back({std::vector<byte>(kPageSize * kPageSize * 4, 0)});
    Page* p = &pages_.back();
    if (p->pen_x + w > kPageSize) {
        p->pen_x = 0;
        p->pen_y += p->row_height;
        p->row_height = 0;
    }
    if (p->pen_y + h > kPageSize) {
        // Growing the vector may move its pages, so `p` is fetched again.
        pages_.push_back({std::vector<byte>(kPageSize * kPageSize * 4, 0)});
        p = &pages_.back();
    }
    page = static_cast<int>(pages_.size()) - 1;
    u = p->pen_x;
    v = p->pen_y;
    p->pen_x += w;
    p->row_height = std::max(p->row_height, h);
    return true;
}

void FontEngine::UploadPages(RenderInterface* render) {
    if (!render) return;
    for (auto& page : pages_) {
        if (!page.dirty) continue;
        // The handle changes with each upload, so one obtained earlier must not be kept.
        if (page.texture) render->ReleaseTexture(page.texture);
        page.texture = render->GenerateTexture(Span<const byte>(page.rgba.data(), page.rgba.size()), {kPageSize, kPageSize});
        page.dirty = false;
    }
}

TextureHandle FontEngine::PageTexture(int page) const {
    if (page < 0 || static_cast<std::size_t>(page) >= pages_.size()) return 0;
    return pages_[static_cast<std::size_t>(page)].texture;
}

void FontEngine::ReleaseTextures(RenderInterface* render) {
    for (auto& page : pages_) {
        if (page.texture && render) render->ReleaseTexture(page.texture);
        page.texture = 0;
        // Marks the pixels for upload again, should the engine be used after its textures are
        // gone.
        page.dirty = true;
    }
}

} // namespace detail

bool LoadFontFace(const String& file_path, bool fallback_face, Style::FontWeight weight, int face_index) {
    String bytes;
    if (!detail::files().LoadFile(file_path, bytes)) {
        detail::Warn("the font " + file_path + " could not be read");
        return false;
    }
    std::vector<byte> data(bytes.begin(), bytes.end());
    // The empty family makes LoadFace take the name stored in the font.
    return detail::fonts().LoadFace(std::move(data), "", static_cast<int>(weight), fallback_face, face_index, file_path);
}

bool LoadFontFace(Span<const byte> data, const String& family, Style::FontStyle, Style::FontWeight weight,
                  bool fallback_face) {
    return detail::fonts().LoadFace(std::vector<byte>(data.begin(), data.end()), family, static_cast<int>(weight),
                                    fallback_face, 0, "'" + family + "' from memory");
}

} // namespace Rml
