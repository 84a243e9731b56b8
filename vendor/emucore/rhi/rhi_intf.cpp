// The renderer interface of a system that attaches no renderer to the GPU core through it.
#include "emucore/rhi/rhi_intf.h"

// No renderer attaches here, so the program leaves the type at 0; only tests set others.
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
