/*
 * Calls from the layer leave their traces in public fields, which a test reads afterwards.
 * Compiling and generating add entries under fresh handles and releasing erases them, so meshes
 * and textures show what is still held while the counters keep growing. Scissor calls only set
 * state, which the next draws copy. A draw stores a handle and not the geometry, so a mesh must be
 * looked up before it is released.
 */
#pragma once
// A render interface that draws nothing and remembers what it was asked: compiled geometry, textures
// generated and released, images loaded (each answered with a fixed size), scissor regions, draws.
#include "rml/core.h"

#include <map>
#include <vector>

namespace rml_test {

class RecordingRender : public Rml::RenderInterface {
public:
    struct Draw {
        Rml::CompiledGeometryHandle geometry;
        Rml::Vector2f translation;
        Rml::TextureHandle texture;
        bool scissor;
        Rml::Rectanglei region;
    };

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices, Rml::Span<const int> indices) override {
        ++compiled;
        // The spans only point at the caller's data, so both arrays are copied to stay readable
        // after the call.
        meshes[next] = {std::vector<Rml::Vertex>(vertices.begin(), vertices.end()), std::vector<int>(indices.begin(), indices.end())};
        return next++;
    }
    void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f t, Rml::TextureHandle tex) override {
        // The scissor state is stored by value, so a later change does not alter draws already
        // recorded.
        draws.push_back({g, t, tex, scissor, region});
    }
    void ReleaseGeometry(Rml::CompiledGeometryHandle g) override { meshes.erase(g); }
    Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const std::string& source) override {
        loaded.push_back(source);
        dimensions = image_size;
        // The first image gets 1001, the second 1002, well above the first generated handles.
        // Loaded images are not entered in textures, so a repeated source is recorded again under
        // a new handle.
        return 1000 + loaded.size();
    }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> pixels, Rml::Vector2i dimensions) override {
        ++generated;
        textures[next_texture] = dimensions;
        // Only the pixels of the latest generated texture are kept.
        last_pixels.assign(pixels.begin(), pixels.end());
        return next_texture++;
    }
    void ReleaseTexture(Rml::TextureHandle t) override { textures.erase(t); }
    void EnableScissorRegion(bool enable) override { scissor = enable; }
    void SetScissorRegion(Rml::Rectanglei r) override { region = r; }

    struct Mesh {
        std::vector<Rml::Vertex> vertices;
        std::vector<int> indices;
    };
    std::map<Rml::CompiledGeometryHandle, Mesh> meshes;
    std::map<Rml::TextureHandle, Rml::Vector2i> textures;
    std::vector<Rml::byte> last_pixels;
    std::vector<std::string> loaded;
    std::vector<Draw> draws;
    Rml::Vector2i image_size{320, 240};
    int compiled = 0;
    int generated = 0;
    bool scissor = false;
    Rml::Rectanglei region{};

private:
    // Counting starts at 1, so zero is never the handle of a first mesh or texture.
    Rml::CompiledGeometryHandle next = 1;
    Rml::TextureHandle next_texture = 1;
};

inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* kDejaVuSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline const char* kDejaVuSansMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

} // namespace rml_test
