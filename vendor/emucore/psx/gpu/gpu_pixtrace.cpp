// The pixel trace of the modulated textured members: one line on the standard error stream for each drawn
// pixel at the position "ZENTRIX_PIXTRACE" names. The setting is read and range-checked once per process,
// never per pixel.
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace gpu_detail {
namespace {

// One decimal int32 as "%d" reads it (leading white space, an optional sign); false when none is there or
// it does not fit.
bool parseInt(const char*& text, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    text = end;
    return true;
}

} // namespace

PixelTraceTarget parsePixelTrace(const char* text) {
    PixelTraceTarget target{-1, 0};
    if (text == nullptr) return target;
    int32_t x = 0;
    if (!parseInt(text, x) || x < 0) return target;
    target.x = x;
    int32_t y = 0;
    if (*text == ',') {
        ++text;
        if (parseInt(text, y)) target.y = y;
    }
    return target;
}

void writePixelTrace(int32_t x, int32_t y, uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb,
                     uint32_t fore) {
    std::fprintf(stderr, "[pixtrace emu] (%d,%d) texel=%04X vcol=(%d,%d,%d) mod=%04X out5=(%d,%d,%d)\n", x, y,
                 texel, static_cast<int>(cr), static_cast<int>(cg), static_cast<int>(cb), fore,
                 static_cast<int>(fore & 0x1F), static_cast<int>((fore >> 5) & 0x1F),
                 static_cast<int>((fore >> 10) & 0x1F));
}

} // namespace gpu_detail
