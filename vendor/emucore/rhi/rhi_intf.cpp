// The renderer interface of a system whose only renderer is the GPU core itself.
#include "emucore/rhi/rhi_intf.h"

namespace {
// Nothing in this system opens another renderer.
constexpr int32_t kRendererType = 0;
} // namespace

int32_t rhi_intf_is_type() {
    return kRendererType;
}

bool rhi_intf_has_software_renderer() {
    return kRendererType == 0;
}

// No renderer receives primitives here: a hand-off has nowhere to go.
void rhi_intf_push_triangle(float, float, float, float, float, float, float, float, float, uint32_t, uint32_t,
                            uint32_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                            uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint8_t,
                            uint8_t, uint8_t, int8_t, uint8_t, uint8_t) {}

void rhi_intf_push_quad(float, float, float, float, float, float, float, float, float, float, float, float,
                        uint32_t, uint32_t, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, uint16_t,
                        uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                        uint16_t, uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t, int8_t, uint8_t,
                        uint8_t, uint8_t, uint8_t) {}
