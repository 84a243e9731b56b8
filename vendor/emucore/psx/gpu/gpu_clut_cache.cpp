// The CLUT cache loads of the textured command handlers. One cache of 256 entries serves both texel depths;
// its tag, (mode << 16) | (clut & 0x7FFF), names the last command's CLUT step and is read back from outside
// the core after every 4- and 8-bit textured command, so it is exactly that key whether the step loaded or
// not.
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cstdint>
#include <cstring>

namespace {

template <uint32_t Mode, uint32_t Entries, int32_t Cost>
void loadClut(GpuCoreState& g, uint32_t clut) {
    const uint32_t key = (Mode << 16) | (clut & 0x7FFF);
    if (g.CLUT_Cache_Tag == key) return;
    // The 16 entries a 4-bit draw needs are already cached after an 8-bit load at the same position, and
    // the console draws from them even when VRAM changed since: no load, no charge; the tag takes the 4-bit
    // key. The other way round, only 16 entries are cached, and an 8-bit draw loads all 256.
    if (Mode == 0 && g.CLUT_Cache_Tag == ((1u << 16) | key)) {
        g.CLUT_Cache_Tag = key;
        return;
    }
    g.DrawTimeAvail = gpu_detail::wrapSub(g.DrawTimeAvail, Cost);
    const uint32_t x0 = (clut & 0x3F) * 16;
    const uint32_t y0 = (clut >> 6) & 0x1FF;
    // A 16-entry CLUT never passes column 1023; a 256-entry one continues at column 0 of the same row. The
    // row and the shift are read once: the cache's stores could otherwise be taken to change them, and the
    // copy would read them again for every entry.
    const uint32_t s = g.upscale_shift;
    const uint16_t* const row = g.GPURAM + ((y0 << s) << (10 + s));
    uint16_t* const cache = g.CLUT_Cache;
    if (s == 0) {
        // Two runs of the row: up to column 1023, then from column 0.
        const uint32_t first = Entries < 1024 - x0 ? Entries : 1024 - x0;
        std::memcpy(cache, row + x0, first * sizeof(uint16_t));
        std::memcpy(cache + first, row, (Entries - first) * sizeof(uint16_t));
    } else {
        for (uint32_t i = 0; i < Entries; ++i)
            cache[i] = row[((x0 + i) & 0x3FF) << s];
    }
    g.CLUT_Cache_Tag = key;
}

} // namespace

extern "C" {

void Update_CLUT_Cache_TM0(GpuCoreState* gpu, uint32_t clut) {
    loadClut<0, 16, 16>(*gpu, clut);
}

void Update_CLUT_Cache_TM1(GpuCoreState* gpu, uint32_t clut) {
    loadClut<1, 256, 256>(*gpu, clut);
}

} // extern "C"
