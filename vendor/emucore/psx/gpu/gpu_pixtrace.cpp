// The pixel trace of the modulated textured span members of the flat and gouraud polygons (the sprites draw
// none): one line on the standard error stream for each pixel they modulate at the position
// "ZENTRIX_PIXTRACE" names, before the blend and the mask test. Each member reads the variable into statics
// of its own (`PixelTrace`, gpu_raster_pixel.h); this file scans the value and writes the line.
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace gpu_detail {
namespace {

// One decimal number as "%d" scans it (leading white space, an optional sign, the digits); false, with
// nothing taken, when none is there. A number beyond int32, which "%d" could not store, is refused alike.
bool scanInt(const char*& text, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    text = end;
    return true;
}

} // namespace

void readPixelTrace(PixelTrace& trace) {
    const char* text = std::getenv("ZENTRIX_PIXTRACE");
    if (text == nullptr) {
        trace.pt_tx = -1;
        return;
    }
    if (!scanInt(text, trace.pt_tx) || *text != ',') return;
    ++text;
    scanInt(text, trace.pt_ty);
}

void writePixelTrace(int32_t x, int32_t y, uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb,
                     uint32_t fore) {
    std::fprintf(stderr, "[pixtrace emu] (%d,%d) texel=%04X vcol=(%d,%d,%d) mod=%04X out5=(%d,%d,%d)\n", x, y,
                 texel, static_cast<int>(cr), static_cast<int>(cg), static_cast<int>(cb), fore,
                 static_cast<int>(fore & 0x1F), static_cast<int>((fore >> 5) & 0x1F),
                 static_cast<int>((fore >> 10) & 0x1F));
}

} // namespace gpu_detail
