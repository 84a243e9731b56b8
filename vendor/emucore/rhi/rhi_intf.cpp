// The renderer interface of a system whose only renderer is the GPU core itself.
#include "emucore/rhi/rhi_intf.h"

// Nothing in this system opens another renderer, so the type stays 0.
constinit int32_t rhi_type = 0;

int32_t rhi_intf_is_type() {
    return rhi_type;
}

bool rhi_intf_has_software_renderer() {
    return rhi_type == 0;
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
