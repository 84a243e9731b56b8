// SDL3's GPU API on the software Vulkan driver, headless: clear a colour target, draw one textured
// triangle with SPIR-V shaders compiled at build time, read the target back and check every pixel.

#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "textured_frag.h"
#include "textured_vert.h"

namespace {

// Both sizes divide evenly, so no texel edge cuts through a pixel: the drawn half is 32 pixels
// wide, and each of the four texels covers a block of 16 by 32 pixels.
constexpr Uint32 kTargetW = 64;
constexpr Uint32 kTargetH = 64;
using Rgba = std::array<std::uint8_t, 4>;

// 2x2 texture, row-major from the top-left texel.
constexpr std::array<Rgba, 4> kTexels = {{
    {0xFF, 0x00, 0x00, 0xFF},
    {0x00, 0xFF, 0x00, 0xFF},
    {0xFF, 0xFF, 0x00, 0xFF},
    {0x10, 0x20, 0x30, 0xFF},
}};
// Opaque blue differs from all four texels, so a pixel left undrawn on the left, or drawn by
// mistake on the right, shows up in the comparison. Its channels are 0 or 255, which become
// exactly 0.0 or 1.0 and come back unchanged.
constexpr Rgba kClear = {0x00, 0x00, 0xFF, 0xFF};

// Gives each case its own video subsystem and GPU device. GoogleTest runs TearDown even after a
// fatal failure in SetUp, so the clean-up has to cope with a device that was not created.
class SdlGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // The software Vulkan driver keeps caches in its globals and is unloaded when the device
        // goes away; the leak checker at exit then finds blocks pointed to only from an unmapped
        // library. Keeping the driver loaded leaves them reachable, as they are.
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
        // The hint has to be set before SDL_Init, which is where the video driver is chosen; the
        // offscreen driver needs no display server.
        ASSERT_TRUE(SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen"));
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        // Naming the backend keeps SDL from picking another one, and the format flag promises that
        // shaders will be supplied as SPIR-V. The false leaves debug mode off.
        device_ = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, "vulkan");
        ASSERT_NE(device_, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        // The device goes before SDL_Quit, because it belongs to the video subsystem that SDL_Quit
        // shuts down.
        if (device_) SDL_DestroyGPUDevice(device_);
        SDL_Quit();
    }

    // Wraps a SPIR-V array as a shader for one stage. The size is in bytes although the code is
    // held as 32-bit words, so callers pass sizeof the array. A failure comes back as null for the
    // caller to check, and the caller releases the shader.
    SDL_GPUShader* shader(const std::uint32_t* code, std::size_t size, SDL_GPUShaderStage stage,
                          Uint32 samplers) {
        SDL_GPUShaderCreateInfo info{};
        info.code_size = size;
        info.code = reinterpret_cast<const Uint8*>(code);
        info.entrypoint = "main";
        info.format = SDL_GPU_SHADERFORMAT_SPIRV;
        info.stage = stage;
        // This count has to agree with what the shader declares: none for the vertex stage, one
        // for the fragment stage. The other resource counts stay zero from the
        // value-initialisation.
        info.num_samplers = samplers;
        return SDL_CreateGPUShader(device_, &info);
    }

    SDL_GPUDevice* device_ = nullptr;
};

// Upload, draw and download are recorded as three passes in one command buffer, so each sees the
// result of the one before and a single fence at the end covers them all.
TEST_F(SdlGpu, DrawsATexturedTriangleAndReadsItBack) {
    EXPECT_STREQ(SDL_GetGPUDeviceDriver(device_), "vulkan");

    SDL_GPUShader* vs = shader(kTextured_vert, sizeof kTextured_vert, SDL_GPU_SHADERSTAGE_VERTEX, 0);
    ASSERT_NE(vs, nullptr) << SDL_GetError();
    SDL_GPUShader* fs = shader(kTextured_frag, sizeof kTextured_frag, SDL_GPU_SHADERSTAGE_FRAGMENT, 1);
    ASSERT_NE(fs, nullptr) << SDL_GetError();

    SDL_GPUColorTargetDescription colorTarget{};
    // The pipeline's colour format has to match the texture it renders into, so this is the same
    // format that texInfo, and through it targetInfo, uses.
    colorTarget.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
    SDL_GPUGraphicsPipelineCreateInfo pipelineInfo{};
    pipelineInfo.vertex_shader = vs;
    pipelineInfo.fragment_shader = fs;
    pipelineInfo.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
    // Without culling the triangle is drawn whichever way it winds. No vertex input is described
    // either, so the vertex shader has to work out its corners without vertex buffers.
    pipelineInfo.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
    pipelineInfo.target_info.num_color_targets = 1;
    pipelineInfo.target_info.color_target_descriptions = &colorTarget;
    SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(device_, &pipelineInfo);
    ASSERT_NE(pipeline, nullptr) << SDL_GetError();
    // The finished pipeline no longer needs the caller's shader handles, so they can be released
    // here.
    SDL_ReleaseGPUShader(device_, vs);
    SDL_ReleaseGPUShader(device_, fs);

    SDL_GPUTextureCreateInfo texInfo{};
    texInfo.type = SDL_GPU_TEXTURETYPE_2D;
    texInfo.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
    texInfo.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER;
    texInfo.width = 2;
    texInfo.height = 2;
    texInfo.layer_count_or_depth = 1;
    texInfo.num_levels = 1;
    SDL_GPUTexture* texture = SDL_CreateGPUTexture(device_, &texInfo);
    ASSERT_NE(texture, nullptr) << SDL_GetError();

    // Copies the format, type, layer and level settings, so the target differs from the source
    // texture in usage and size alone.
    SDL_GPUTextureCreateInfo targetInfo = texInfo;
    targetInfo.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
    targetInfo.width = kTargetW;
    targetInfo.height = kTargetH;
    SDL_GPUTexture* target = SDL_CreateGPUTexture(device_, &targetInfo);
    ASSERT_NE(target, nullptr) << SDL_GetError();

    SDL_GPUSamplerCreateInfo samplerInfo{};
    // Nearest filtering makes each pixel an exact copy of one texel. Linear filtering would blend
    // colours near the texel borders and break the byte-for-byte comparison.
    samplerInfo.min_filter = SDL_GPU_FILTER_NEAREST;
    samplerInfo.mag_filter = SDL_GPU_FILTER_NEAREST;
    samplerInfo.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
    samplerInfo.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    samplerInfo.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    samplerInfo.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    SDL_GPUSampler* sampler = SDL_CreateGPUSampler(device_, &samplerInfo);
    ASSERT_NE(sampler, nullptr) << SDL_GetError();

    SDL_GPUTransferBufferCreateInfo uploadInfo{};
    uploadInfo.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
    uploadInfo.size = sizeof kTexels;
    SDL_GPUTransferBuffer* upload = SDL_CreateGPUTransferBuffer(device_, &uploadInfo);
    ASSERT_NE(upload, nullptr) << SDL_GetError();
    void* mapped = SDL_MapGPUTransferBuffer(device_, upload, false);
    ASSERT_NE(mapped, nullptr) << SDL_GetError();
    std::memcpy(mapped, kTexels.data(), sizeof kTexels);
    SDL_UnmapGPUTransferBuffer(device_, upload);

    SDL_GPUTransferBufferCreateInfo downloadInfo{};
    downloadInfo.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
    // Four bytes per pixel with no row padding: 64 * 64 * 4 = 16384 bytes.
    downloadInfo.size = kTargetW * kTargetH * 4;
    SDL_GPUTransferBuffer* download = SDL_CreateGPUTransferBuffer(device_, &downloadInfo);
    ASSERT_NE(download, nullptr) << SDL_GetError();

    SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
    ASSERT_NE(cmd, nullptr) << SDL_GetError();

    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureTransferInfo uploadSrc{};
    uploadSrc.transfer_buffer = upload;
    uploadSrc.pixels_per_row = 2;
    uploadSrc.rows_per_layer = 2;
    SDL_GPUTextureRegion texRegion{};
    texRegion.texture = texture;
    texRegion.w = 2;
    texRegion.h = 2;
    texRegion.d = 1;
    SDL_UploadToGPUTexture(copy, &uploadSrc, &texRegion, false);
    SDL_EndGPUCopyPass(copy);

    SDL_GPUColorTargetInfo colorInfo{};
    colorInfo.texture = target;
    colorInfo.clear_color = {kClear[0] / 255.0f, kClear[1] / 255.0f, kClear[2] / 255.0f, kClear[3] / 255.0f};
    colorInfo.load_op = SDL_GPU_LOADOP_CLEAR;
    // Storing keeps the rendered pixels after the pass ends, for the download pass to copy.
    colorInfo.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colorInfo, 1, nullptr);
    ASSERT_NE(pass, nullptr) << SDL_GetError();
    SDL_BindGPUGraphicsPipeline(pass, pipeline);
    // Only the left half of the target is drawn; the right half keeps the clear colour.
    const SDL_GPUViewport viewport{0, 0, kTargetW / 2, kTargetH, 0, 1};
    SDL_SetGPUViewport(pass, &viewport);
    const SDL_GPUTextureSamplerBinding binding{texture, sampler};
    SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
    // Three vertices, one instance. The check below expects the full 32 by 64 viewport to be
    // covered, so the one triangle has to reach beyond it and be clipped.
    SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
    SDL_EndGPURenderPass(pass);

    copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureRegion readRegion{};
    readRegion.texture = target;
    readRegion.w = kTargetW;
    readRegion.h = kTargetH;
    readRegion.d = 1;
    SDL_GPUTextureTransferInfo readDst{};
    readDst.transfer_buffer = download;
    readDst.pixels_per_row = kTargetW;
    readDst.rows_per_layer = kTargetH;
    SDL_DownloadFromGPUTexture(copy, &readRegion, &readDst);
    SDL_EndGPUCopyPass(copy);

    // The download is merely recorded until the GPU has run it, so the fence is needed before the
    // buffer is mapped. The command buffer must not be used after submission.
    SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
    ASSERT_NE(fence, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_WaitForGPUFences(device_, true, &fence, 1)) << SDL_GetError();
    SDL_ReleaseGPUFence(device_, fence);

    const auto* pixels = static_cast<const std::uint8_t*>(SDL_MapGPUTransferBuffer(device_, download, false));
    ASSERT_NE(pixels, nullptr) << SDL_GetError();
    std::vector<std::uint8_t> image(pixels, pixels + kTargetW * kTargetH * 4);
    SDL_UnmapGPUTransferBuffer(device_, download);

    // Each quarter of the drawn half shows one texel: texture coordinates run top-left to
    // bottom-right over the viewport, whatever the backend's native clip-space orientation.
    int wrong = 0;
    for (Uint32 y = 0; y < kTargetH; ++y) {
        for (Uint32 x = 0; x < kTargetW; ++x) {
            Rgba want = kClear;
            // Row half times two plus column half gives the texel index. Pixel (20, 40) gives 2 +
            // 1 = 3, the dark texel; pixel (40, 40) is right of the viewport and keeps the clear
            // colour.
            if (x < kTargetW / 2) want = kTexels[(y >= kTargetH / 2 ? 2 : 0) + (x >= kTargetW / 4 ? 1 : 0)];
            const std::uint8_t* got = &image[(y * kTargetW + x) * 4];
            // The counter advances on mismatches alone, because && skips it when the bytes agree.
            // The first eight are reported in detail, while the total stays complete for the final
            // check.
            if (std::memcmp(got, want.data(), 4) != 0 && wrong++ < 8) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(got[0]) << "," << int(got[1])
                              << "," << int(got[2]) << "," << int(got[3]) << ", expected " << int(want[0])
                              << "," << int(want[1]) << "," << int(want[2]) << "," << int(want[3]);
            }
        }
    }
    EXPECT_EQ(wrong, 0);

    SDL_ReleaseGPUTransferBuffer(device_, download);
    SDL_ReleaseGPUTransferBuffer(device_, upload);
    SDL_ReleaseGPUSampler(device_, sampler);
    SDL_ReleaseGPUTexture(device_, target);
    SDL_ReleaseGPUTexture(device_, texture);
    SDL_ReleaseGPUGraphicsPipeline(device_, pipeline);
}

} // namespace
