/*
 * Turns UI geometry and textures into SDL_Renderer calls, with integer handles standing for stored
 * objects. Geometry is converted once, from premultiplied bytes to straight float colours, and
 * each draw works on a copy moved by its translation. A draw whose handle leads to a live texture
 * multiplies alpha back in and blends premultiplied; other draws stay straight. The clip rectangle
 * and its on/off flag are kept separately, so they can be set in either order.
 */
#include "sdl_rml_renderer.h"

#include <algorithm>

namespace setup_ui {

namespace {

// Premultiplied colours for drawing over premultiplied textures.
std::vector<SDL_Vertex> Premultiplied(const std::vector<SDL_Vertex>& vertices, Rml::Vector2f translation) {
    std::vector<SDL_Vertex> out(vertices);
    for (auto& v : out) {
        v.position.x += translation.x;
        v.position.y += translation.y;
        v.color.r *= v.color.a;
        v.color.g *= v.color.a;
        v.color.b *= v.color.a;
    }
    return out;
}

} // namespace

SdlRmlRenderer::SdlRmlRenderer(SDL_Renderer* renderer) : renderer_(renderer) {}

// The SDL renderer must still exist here, since destroying it frees its textures too and would
// leave these pointers dangling.
SdlRmlRenderer::~SdlRmlRenderer() {
    for (SDL_Texture* t : textures_)
        if (t) SDL_DestroyTexture(t);
}

Rml::CompiledGeometryHandle SdlRmlRenderer::CompileGeometry(Rml::Span<Rml::Vertex const> vertices,
                                                             Rml::Span<int const> indices) {
    Geometry g;
    g.vertices.reserve(vertices.size());
    for (const Rml::Vertex& v : vertices) {
        SDL_Vertex out{};
        out.position = {v.position.x, v.position.y};
        out.tex_coord = {v.tex_coord.x, v.tex_coord.y};
        // Divides alpha back out: red 64 with alpha 128 becomes 0.5 red at about 0.502 alpha, and
        // Premultiplied later restores 64/255. The clamp catches a channel larger than its alpha,
        // such as 200 over 100, which would give 2.0.
        const float a = static_cast<float>(v.colour.alpha) / 255.f;
        if (v.colour.alpha == 0) {
            out.color = {0.f, 0.f, 0.f, 0.f};
        } else {
            out.color = {std::min(1.f, static_cast<float>(v.colour.red) / 255.f / a),
                         std::min(1.f, static_cast<float>(v.colour.green) / 255.f / a),
                         std::min(1.f, static_cast<float>(v.colour.blue) / 255.f / a), a};
        }
        g.vertices.push_back(out);
    }
    g.indices.assign(indices.begin(), indices.end());
    // The counter only moves forward, so a released handle is not handed out again for the next
    // geometry.
    const std::uintptr_t handle = next_geometry_++;
    geometries_.emplace(handle, std::move(g));
    return handle;
}

void SdlRmlRenderer::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                    Rml::TextureHandle texture) {
    auto it = geometries_.find(handle);
    if (!renderer_ || it == geometries_.end() || it->second.indices.empty()) return;
    const Geometry& g = it->second;
    SDL_Texture* sdl_texture = nullptr;
    // Handles are slot index plus one. Zero, an out-of-range handle or a released slot leaves the
    // pointer null, and the shape is drawn untextured.
    if (texture >= 1 && texture <= textures_.size()) sdl_texture = textures_[texture - 1];
    if (sdl_texture) {
        // The texture holds premultiplied colour and blends as such, so the vertex colour that tints it
        // is premultiplied too.
        std::vector<SDL_Vertex> drawn = Premultiplied(g.vertices, translation);
        SDL_RenderGeometry(renderer_, sdl_texture, drawn.data(), static_cast<int>(drawn.size()), g.indices.data(),
                           static_cast<int>(g.indices.size()));
        return;
    }
    // Untextured: straight colours with straight alpha blending.
    std::vector<SDL_Vertex> drawn(g.vertices);
    for (auto& v : drawn) {
        v.position.x += translation.x;
        v.position.y += translation.y;
    }
    // Without a texture SDL blends by the renderer's draw mode; a textured draw uses the mode set
    // on the texture.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    SDL_RenderGeometry(renderer_, nullptr, drawn.data(), static_cast<int>(drawn.size()), g.indices.data(),
                       static_cast<int>(g.indices.size()));
}

void SdlRmlRenderer::ReleaseGeometry(Rml::CompiledGeometryHandle handle) { geometries_.erase(handle); }

Rml::TextureHandle SdlRmlRenderer::LoadTexture(Rml::Vector2i& dimensions, const std::string&) {
    // Reports failure for every source, so textures come only from GenerateTexture.
    dimensions = {0, 0};
    return 0;
}

Rml::TextureHandle SdlRmlRenderer::GenerateTexture(Rml::Span<unsigned char const> pixels, Rml::Vector2i dimensions) {
    if (dimensions.x <= 0 || dimensions.y <= 0 || !renderer_) return 0;
    // Four bytes per pixel, rows tightly packed: 2 by 2 needs 16 bytes. Widening before
    // multiplying avoids int overflow.
    if (pixels.size() < static_cast<std::size_t>(dimensions.x) * static_cast<std::size_t>(dimensions.y) * 4) return 0;
    // Bytes R, G, B, A in memory, as the layer writes them.
    SDL_Texture* texture =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, dimensions.x, dimensions.y);
    if (!texture) return 0;
    SDL_UpdateTexture(texture, nullptr, pixels.data(), dimensions.x * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND_PREMULTIPLIED);
    SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_LINEAR);
    textures_.push_back(texture);
    // The size after the push is the new handle, so the first texture gets 1 and 0 remains free to
    // mean failure.
    return textures_.size();
}

void SdlRmlRenderer::ReleaseTexture(Rml::TextureHandle handle) {
    if (handle < 1 || handle > textures_.size()) return;
    SDL_Texture*& slot = textures_[handle - 1];
    if (slot) SDL_DestroyTexture(slot);
    // The slot is emptied, not erased, because erasing would shift every later handle. A repeated
    // release finds null and does nothing.
    slot = nullptr;
}

void SdlRmlRenderer::EnableScissorRegion(bool enable) {
    scissor_enabled_ = enable;
    if (!renderer_) return;
    if (!enable) {
        SDL_SetRenderClipRect(renderer_, nullptr);
        return;
    }
    // Applies the last stored region, which may have been set while clipping was off.
    SDL_Rect rect{scissor_.Left(), scissor_.Top(), scissor_.Width(), scissor_.Height()};
    SDL_SetRenderClipRect(renderer_, &rect);
}

void SdlRmlRenderer::SetScissorRegion(Rml::Rectanglei region) {
    scissor_ = region;
    if (!scissor_enabled_ || !renderer_) return;
    SDL_Rect rect{region.Left(), region.Top(), region.Width(), region.Height()};
    SDL_SetRenderClipRect(renderer_, &rect);
}

// Gives null for an unknown handle; a returned pointer is invalid once ReleaseGeometry erases that
// entry.
const SdlRmlRenderer::Geometry* SdlRmlRenderer::geometry(Rml::CompiledGeometryHandle handle) const {
    auto it = geometries_.find(handle);
    return it == geometries_.end() ? nullptr : &it->second;
}

} // namespace setup_ui
