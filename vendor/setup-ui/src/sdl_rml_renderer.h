#pragma once
// The setup screen's render interface: the document layer's geometry drawn with SDL_RenderGeometry on
// a plain SDL_Renderer (a window's, or a software renderer over an offscreen surface, which needs no
// GPU). Glyph pages and other generated textures are kept as premultiplied RGBA; images from files are
// not drawn. The setup screen's thread only.
#include "rml/core.h"

#include <SDL3/SDL.h>

#include <unordered_map>
#include <vector>

namespace setup_ui {

class SdlRmlRenderer : public Rml::RenderInterface {
public:
    explicit SdlRmlRenderer(SDL_Renderer* renderer);
    ~SdlRmlRenderer() override;
    SdlRmlRenderer(const SdlRmlRenderer&) = delete;
    SdlRmlRenderer& operator=(const SdlRmlRenderer&) = delete;

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<Rml::Vertex const> vertices, Rml::Span<int const> indices) override;
    void RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation, Rml::TextureHandle texture) override;
    void ReleaseGeometry(Rml::CompiledGeometryHandle handle) override;
    Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const std::string& source) override;
    Rml::TextureHandle GenerateTexture(Rml::Span<unsigned char const> pixels, Rml::Vector2i dimensions) override;
    void ReleaseTexture(Rml::TextureHandle handle) override;
    void EnableScissorRegion(bool enable) override;
    void SetScissorRegion(Rml::Rectanglei region) override;

    struct Geometry {
        std::vector<SDL_Vertex> vertices; // colours straight (not premultiplied)
        std::vector<int> indices;
    };
    // For tests: a compiled geometry, or null.
    const Geometry* geometry(Rml::CompiledGeometryHandle handle) const;

private:
    SDL_Renderer* renderer_;
    std::unordered_map<std::uintptr_t, Geometry> geometries_;
    std::vector<SDL_Texture*> textures_;
    std::uintptr_t next_geometry_ = 1;
    bool scissor_enabled_ = false;
    Rml::Rectanglei scissor_{};
};

} // namespace setup_ui
