#pragma once
// The presentation path's and the menu overlay's shaders, compiled to SPIR-V 1.0 at build time and
// embedded in the program, with the resource counts SDL needs to create them. Main thread only.
//
// Bindings follow SDL's SPIR-V layout: vertex-stage storage buffers in set 0, vertex-stage uniforms in
// set 1, fragment-stage sampled textures (then storage buffers) in set 2, fragment-stage uniforms in set 3,
// slot 0 at binding 0.
#include <SDL3/SDL_gpu.h>

#include <cstdint>

namespace psx::render {

// One embedded SPIR-V module with entry point "main". Storage textures are never used.
struct ShaderCode {
    const std::uint8_t* code = nullptr;
    std::uint32_t size = 0; // bytes
    std::uint32_t samplers = 0;
    std::uint32_t uniformBuffers = 0;
    std::uint32_t storageBuffers = 0;
};

// Full-screen triangle from the vertex index; v_uv (0,0) is the viewport's top-left corner.
extern const ShaderCode kFullscreenVertex;
// VRAM words to colour: PC {ivec4 disp, fade, fmt, cols}.
extern const ShaderCode kPresentFragment;
// A host image scaled by a fade: PC {vec4 fade, source}.
extern const ShaderCode kImageFragment;
// A pane from the vertex index: UBO {vec2 uOrigin, uAxisU, uAxisV, uViewport}.
extern const ShaderCode kPaneVertex;
// A pane between slanted seams, tinted and greyed: PC {vec4 uTint, uSeam}.
extern const ShaderCode kPaneFragment;
// The menu overlay: 20-byte vertices, UBO {vec2 uTranslate, uViewport}.
extern const ShaderCode kRmlVertex;
// The menu overlay: texel times vertex colour.
extern const ShaderCode kRmlFragment;
// The record rasterizer: plan quads from the vertex index (Quads in set 0, Target {vec4 size}).
extern const ShaderCode kRecordVertex;
// One VRAM word per covered pixel from the op's words: five sampled textures, then the op, CLUT and
// pixel buffers; Params (192 bytes). The depth variants also write the op's depth plane, pushed back by
// its offset in the back variant.
extern const ShaderCode kRecordFragment;
extern const ShaderCode kRecordDepthFragment;
extern const ShaderCode kRecordDepthBackFragment;

// Creates the shader object of one module; a refusal ends the process with status 2.
SDL_GPUShader* makeShader(SDL_GPUDevice* device, const ShaderCode& code, SDL_GPUShaderStage stage);

} // namespace psx::render
