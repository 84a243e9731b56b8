// The renderer interface through which a hardware renderer could follow the GPU core. No renderer of this
// system follows it that way (the host replays the GP0 words the runtime records): the program leaves the
// type at 0 (software), so the polygon handlers draw through their own rasterizers and the hand-off
// operations are never reached there; they hand nothing anywhere.
#pragma once

#include <cstdint>

extern "C" {

// The renderer type: 0 software, 1 and 2 renderers that receive primitives. Only tests write it; in the
// program it is always 0.
extern int32_t rhi_type;

// The renderer type (`rhi_type`).
int32_t rhi_intf_is_type();
// Whether the software rasterizers draw: true while the type is 0.
bool rhi_intf_has_software_renderer();

// Hand-off of one triangle: precise x, y, w of the three vertices, their packed colours, their texel
// coordinates, the texture-coordinate bounds, the texture page, the CLUT position, the texture code, the
// colour-depth code, the dither flag, the blend code (-1 opaque), the mask-test and mask-set flags.
void rhi_intf_push_triangle(float x0, float y0, float w0, float x1, float y1, float w1, float x2, float y2,
                            float w2, uint32_t c0, uint32_t c1, uint32_t c2, uint16_t u0, uint16_t v0,
                            uint16_t u1, uint16_t v1, uint16_t u2, uint16_t v2, uint16_t minU, uint16_t minV,
                            uint16_t maxU, uint16_t maxV, uint16_t pageX, uint16_t pageY, uint16_t clutX,
                            uint16_t clutY, uint8_t textureCode, uint8_t depthCode, uint8_t dither,
                            int8_t blend, uint8_t maskTest, uint8_t maskSet);

// Hand-off of one quad: as a triangle with a fourth vertex, then a constant 0 and the axis-aligned flag.
void rhi_intf_push_quad(float x0, float y0, float w0, float x1, float y1, float w1, float x2, float y2,
                        float w2, float x3, float y3, float w3, uint32_t c0, uint32_t c1, uint32_t c2,
                        uint32_t c3, uint16_t u0, uint16_t v0, uint16_t u1, uint16_t v1, uint16_t u2,
                        uint16_t v2, uint16_t u3, uint16_t v3, uint16_t minU, uint16_t minV, uint16_t maxU,
                        uint16_t maxV, uint16_t pageX, uint16_t pageY, uint16_t clutX, uint16_t clutY,
                        uint8_t textureCode, uint8_t depthCode, uint8_t dither, int8_t blend,
                        uint8_t maskTest, uint8_t maskSet, uint8_t reserved, uint8_t axisAligned);

} // extern "C"
