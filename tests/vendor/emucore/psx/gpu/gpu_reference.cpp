/*
 * Models a GPU's command side on 1024 by 512 16-bit video memory: gp0 queues words in a FIFO and
 * process turns them into drawing, memory transfers or register changes. inCmd carries the state
 * between words: 0 is idle, 1 an open poly-line, 2 a quad awaiting its fourth vertex, 4 an upload,
 * 8 a download that read drains. Polygons, sprites and lines are drawn by the poly and line
 * models, so registers and memory are handed over by toPolygonModel beforehand and taken back by
 * fromPolygonModel afterwards. gp1 works beside the FIFO, so it can reset or flush a half-finished
 * command, and status derives its bits from the same state.
 */
#include "gpu_reference.h"

#include <algorithm>

namespace gpu_test {

GpuReference::GpuReference() {
    // As power-on leaves the caches: the texture cache filled with all ones, the CLUT cache with zeros.
    for (uint32_t i = 0; i < 256; ++i) {
        poly.raster.texTag[i] = 0xFFFFFFFF;
        for (uint16_t& d : poly.raster.texData[i])
            d = 0xFFFF;
    }
    poly.raster.clutTag = 0xFFFFFFFF;
}

// Only the tags are reset; the texels in texData stay as they were. Copies and rectangle transfers
// reset texTag alone and leave clutTag standing.
void GpuReference::invalidateCaches() {
    poly.raster.clutTag = 0xFFFFFFFF;
    for (uint32_t& tag : poly.raster.texTag)
        tag = 0xFFFFFFFF;
}

void GpuReference::toPolygonModel() {
    RasterReference& r = poly.raster;
    r.vram = vram;
    r.clipX0 = clipX0;
    r.clipY0 = clipY0;
    r.clipX1 = clipX1;
    r.clipY1 = clipY1;
    r.texPageX = texPageX;
    r.texPageY = texPageY;
    r.texMode = texMode;
    r.tww = tww;
    r.twh = twh;
    r.twx = twx;
    r.twy = twy;
    r.dtd = dtd;
    r.dfe = dfe;
    r.maskSet = maskSet;
    r.displayMode = displayMode;
    r.displayYStart = displayY;
    r.fieldReadout = 0; // no timing runs in the stream
    poly.abr = abr;
    poly.maskEval = maskCheck;
    poly.offsX = offsX;
    poly.offsY = offsY;
    poly.texDisable = texDisable;
    poly.texDisableAllowChange = texDisableAllowChange;
}

// Besides the memory, only the page settings come back, because a drawing command can change
// those. Clip, offset, window and mask settings are owned here and flow one way.
void GpuReference::fromPolygonModel() {
    vram = poly.raster.vram;
    abr = poly.abr;
    texMode = poly.raster.texMode;
    texPageX = poly.raster.texPageX;
    texPageY = poly.raster.texPageY;
    texDisable = poly.texDisable;
}

// Words that must be queued before a command starts, including the command word itself. An
// unlisted command takes one.
uint32_t GpuReference::wordCount(uint32_t c) {
    if (c == 0x02) return 3;
    if (c >= 0x20 && c <= 0x3F) {
        // A quad counts the same as a triangle, because its fourth vertex is collected later under
        // inCmd 2. For 0x2C, (0x2C >> 2) & 7 is 3, which gives 7 words, as for the textured
        // triangle 0x24.
        static const uint32_t polygon[8] = {4, 7, 4, 7, 6, 9, 6, 9}; // by bits 4, 3, 2
        return polygon[(c >> 2) & 7];
    }
    if (c >= 0x40 && c <= 0x4F) return 3;
    // Line counts cover the first segment only; later vertices of a poly-line are fetched one at a
    // time under inCmd 1.
    if (c >= 0x50 && c <= 0x5F) return 4;
    if (c >= 0x60 && c <= 0x63) return 3;
    if (c >= 0x64 && c <= 0x67) return 4;
    if (c >= 0x68 && c <= 0x7F) return (c & 4) != 0 ? 3 : 2;
    if (c >= 0x80 && c <= 0x9F) return 4;
    if (c >= 0xA0 && c <= 0xDF) return 3;
    return 1;
}

// Extra words accepted beyond 16 while this command waits at the front of the FIFO. status also
// uses it as the queue length at which the ready bit drops. It is separate from wordCount: a
// polygon has 1 here but needs at least 4 words.
uint32_t GpuReference::allowance(uint32_t c) {
    if (c == 0x01) return 2;
    if (c == 0x02) return 3;
    if (c >= 0x60 && c <= 0x67) return 3;
    if (c >= 0x68 && c <= 0x7F) return (c & 4) != 0 ? 3 : 2;
    if (c >= 0x80 && c <= 0xDF) return 2;
    if (c == 0xE1 || c == 0xE2 || c == 0xE6) return 2;
    return 1;
}

// Each command accepted here is a single word, so it never waits for operands. Only the front of
// the FIFO is tested, so one queued behind a blocked command still waits.
bool GpuReference::runsWhileStalled(uint32_t c) {
    return c == 0x00 || (c >= 0x03 && c <= 0x1E) || c == 0xE0 || (c >= 0xE3 && c <= 0xE5) || c >= 0xE7;
}

// Coordinates wrap at 1024 and 512, so callers may pass positions beyond the edge. The mask check
// looks at bit 15 of the pixel already stored, not of the new value; with maskSet off, the new
// value keeps its own bit 15.
void GpuReference::pixel(uint32_t x, uint32_t y, uint16_t value) {
    uint16_t& p = vram[(y % 512) * 1024 + (x % 1024)];
    if (maskCheck && (p & 0x8000) != 0) return;
    p = static_cast<uint16_t>(value | (maskSet ? 0x8000 : 0));
}

// Returns false once the last pixel of the rectangle is written. curX is deliberately left
// unwrapped: with rectX 1020 and rectW 8 it runs to 1028, and wrapping it here would break the
// end-of-row comparison.
bool GpuReference::storeNext(uint16_t value) {
    pixel(curX, curY, value);
    ++curX;
    if (curX == rectX + rectW) {
        curX = rectX;
        ++curY;
        if (curY == rectY + rectH) return false;
    }
    return true;
}

// done is only ever set, not cleared, so the caller must start it at false and can make two calls
// before testing it.
uint16_t GpuReference::loadNext(bool& done) {
    const uint16_t value = vram[(curY % 512) * 1024 + (curX % 1024)];
    ++curX;
    if (curX == rectX + rectW) {
        curX = rectX;
        ++curY;
        if (curY == rectY + rectH) done = true;
    }
    return value;
}

void GpuReference::setPage(uint32_t page) {
    // The page rule (with its texture-cache invalidation) is the polygon model's.
    poly.raster.texMode = texMode;
    // The current values go in first because reset and the 0xE1 path change them only on this
    // side; without this, stale ones from the polygon model would be read back below.
    poly.raster.texPageX = texPageX;
    poly.raster.texPageY = texPageY;
    poly.texDisable = texDisable;
    poly.texDisableAllowChange = texDisableAllowChange;
    poly.setPage(page);
    abr = poly.abr;
    texMode = poly.raster.texMode;
    texPageX = poly.raster.texPageX;
    texPageY = poly.raster.texPageY;
    texDisable = poly.texDisable;
}

// Leaves video memory, readBuffer, dropped and stalled untouched; gp1 clears stalled itself. The
// pending flags of poly and line have to fall together with inCmd, or a later command would seem
// to continue an old one.
void GpuReference::reset() {
    irq = false;
    dmaControl = 0;
    fifo.clear();
    readBufferEx = 0;
    inCmd = 0;
    poly.quadPending = false;
    line.inProgress = false;
    invalidateCaches();
    displayOff = true;
    displayX = displayY = displayMode = 0;
    horizStart = 0x200;
    horizEnd = 0xC00;
    vertStart = 0x10;
    vertEnd = 0x100;
    dtd = dfe = false;
    tww = twh = twx = twy = 0;
    texPageX = texPageY = spriteFlip = abr = texMode = 0;
    clipX0 = clipY0 = clipX1 = clipY1 = offsX = offsY = 0;
    maskSet = maskCheck = false;
    texDisable = texDisableAllowChange = false;
}

void GpuReference::gp0(uint32_t word) {
    // With command 0x02 in front the allowance is 3, so words are taken at sizes 16, 17 and 18 and
    // dropped at 19. While a command is in progress the limit is a flat 16.
    if (fifo.size() >= 16 && (inCmd != 0 || fifo.size() - 16 >= allowance(fifo.front() >> 24))) {
        ++dropped;
        return;
    }
    fifo.push_back(word);
    // During a download, words only queue up; decoding one could overwrite the rectangle and
    // cursor that read is still using.
    if (inCmd != 8) process();
}

// Does at most one step per call: one upload word, one poly-line vertex or terminator, one quad
// completion or one new command. If operands are missing it returns with the FIFO unchanged and
// tries again on the next call.
void GpuReference::process() {
    if (fifo.empty()) return;
    if (inCmd == 4) {
        const uint32_t w = fifo.front();
        fifo.pop_front();
        // The low half is the left pixel. If it completes the rectangle, the short circuit
        // discards the high half: a 3 by 1 upload takes two words and ignores the last 16 bits.
        if (!storeNext(static_cast<uint16_t>(w)) || !storeNext(static_cast<uint16_t>(w >> 16))) inCmd = 0;
        return;
    }
    if (inCmd == 1) {
        // A poly-line: a terminator where the next vertex would start ends it; anything else is a vertex.
        if (stalled) return;
        // Tested before the word count, since a terminator is a single word even where a vertex
        // needs two.
        if (LineReference::terminator(fifo.front())) {
            fifo.pop_front();
            inCmd = 0;
            line.inProgress = false;
            return;
        }
        const uint32_t n = line.furtherWords();
        if (fifo.size() < n) return;
        // furtherWords must not exceed this size, and likewise continuationWords below with its
        // three.
        uint32_t w[2];
        for (uint32_t i = 0; i < n; ++i) {
            w[i] = fifo.front();
            fifo.pop_front();
        }
        toPolygonModel();
        line.further(poly.raster, w, abr, maskCheck, offsX, offsY);
        fromPolygonModel();
        return;
    }
    if (inCmd == 2) {
        // A quad's second pass: the next words are its fourth vertex, whatever they hold.
        if (stalled) return;
        const uint32_t n = poly.continuationWords();
        if (fifo.size() < n) return;
        uint32_t w[3];
        for (uint32_t i = 0; i < n; ++i) {
            w[i] = fifo.front();
            fifo.pop_front();
        }
        toPolygonModel();
        poly.secondPass(w);
        fromPolygonModel();
        inCmd = 0;
        return;
    }
    const uint32_t c = fifo.front() >> 24;
    if (stalled && !runsWhileStalled(c)) return;
    const uint32_t n = wordCount(c);
    if (fifo.size() < n) return;
    // The largest count from wordCount is 9, so the array has room to spare.
    uint32_t w[16];
    for (uint32_t i = 0; i < n; ++i) {
        w[i] = fifo.front();
        fifo.pop_front();
    }

    // Sign-extends 11 bits: 0x7FF gives 2047 - 2048 = -1, and 0x400 gives -1024. Higher bits are
    // masked off, so the command byte does no harm.
    const auto sx11 = [](uint32_t v) {
        return static_cast<int32_t>(v & 0x7FF) - ((v & 0x400) != 0 ? 0x800 : 0);
    };
    if (c >= 0x20 && c <= 0x3F) {
        toPolygonModel();
        poly.command(w);
        fromPolygonModel();
        if (poly.quadPending) inCmd = 2;
    } else if (c >= 0x60 && c <= 0x7F) {
        toPolygonModel();
        poly.sprite(w, spriteFlip);
        fromPolygonModel();
    } else if (c >= 0x40 && c <= 0x5F) {
        toPolygonModel();
        line.command(poly.raster, w, abr, maskCheck, offsX, offsY);
        fromPolygonModel();
        if (line.inProgress) inCmd = 1;
    } else if (c == 0x01) {
        invalidateCaches();
    } else if (c == 0x02) {
        // Keeps the top five bits of each 8-bit channel: 0xFF8040 becomes 8 | 16 << 5 | 31 << 10 =
        // 0x7E08. The fill writes memory directly rather than through pixel, so the mask settings
        // have no effect on it.
        const uint16_t colour = static_cast<uint16_t>(
            ((w[0] & 0xFF) >> 3) | (((w[0] >> 8) & 0xFF) >> 3) << 5 | (((w[0] >> 16) & 0xFF) >> 3) << 10);
        const uint32_t x = w[1] & 0x3F0, y = w[1] >> 16;
        // The start is rounded down and the width up to multiples of 16, so a width of 17 fills 32
        // pixels. Unlike in a copy, a zero size fills nothing.
        const uint32_t width = ((w[2] & 0x3FF) + 15) / 16 * 16, height = (w[2] >> 16) & 0x1FF;
        for (uint32_t i = 0; i < height; ++i) {
            const uint32_t row = (y + i) % 512;
            const bool interlaced = (displayMode & 0x24) == 0x24;
            // field_ram_readout stays 0 without the timing
            if (interlaced && !dfe && row % 2 == displayY % 2) continue;
            for (uint32_t j = 0; j < width; ++j)
                vram[row * 1024 + (x + j) % 1024] = colour;
        }
    } else if (c >= 0x80 && c <= 0x9F) {
        for (uint32_t& tag : poly.raster.texTag)
            tag = 0xFFFFFFFF;
        const uint32_t sx = w[1] & 0x3FF, sy = (w[1] >> 16) & 0x1FF, dx = w[2] & 0x3FF,
                       dy = (w[2] >> 16) & 0x1FF;
        uint32_t width = w[3] & 0x3FF, height = (w[3] >> 16) & 0x1FF;
        if (width == 0) width = 1024;
        if (height == 0) height = 512;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x0 = 0; x0 < width; x0 += 128) {
                // Each chunk is read in full before it is written, which decides what overlapping
                // copies give. Copying 256 pixels from x 0 to x 1, the second chunk starts reading
                // at 128, which already holds the old pixel 127. Another chunk size would change
                // the result.
                uint16_t chunk[128];
                const uint32_t n = std::min(width, x0 + 128) - x0;
                for (uint32_t k = 0; k < n; ++k)
                    chunk[k] = vram[((sy + y) % 512) * 1024 + (sx + x0 + k) % 1024];
                for (uint32_t k = 0; k < n; ++k)
                    pixel(dx + x0 + k, dy + y, chunk[k]);
            }
        }
    } else if (c >= 0xA0 && c <= 0xDF) {
        for (uint32_t& tag : poly.raster.texTag)
            tag = 0xFFFFFFFF;
        rectX = w[1] & 0x3FF;
        rectY = (w[1] >> 16) & 0x3FF;
        rectW = w[2] & 0x3FF;
        if (rectW == 0) rectW = 1024;
        curX = rectX;
        curY = rectY;
        if (c < 0xC0) {
            rectH = (w[2] >> 16) & 0x1FF;
            if (rectH == 0) rectH = 512;
            inCmd = 4;
        } else {
            // Downloads treat height differently from uploads: 0 transfers nothing and leaves
            // inCmd at 0, 512 stays 512, and 600 becomes 88.
            rectH = (w[2] >> 16) & 0x3FF;
            if (rectH > 512) rectH &= 0x1FF;
            if (rectH != 0) inCmd = 8;
        }
    } else if (c == 0xE1) {
        setPage(w[0] & 0xFFF);
        // A draw-mode write that may not change the texture-disable bit clears it.
        if (!texDisableAllowChange && texDisable) {
            texDisable = false;
            for (uint32_t& tag : poly.raster.texTag)
                tag = 0xFFFFFFFF;
        }
        // The flip bits stay at positions 12 and 13, the form in which poly.sprite receives them.
        spriteFlip = w[0] & 0x3000;
        dtd = (w[0] & 0x200) != 0;
        dfe = (w[0] & 0x400) != 0;
    } else if (c == 0xE2) {
        tww = w[0] & 31;
        twh = (w[0] >> 5) & 31;
        twx = (w[0] >> 10) & 31;
        twy = (w[0] >> 15) & 31;
    } else if (c == 0xE3) {
        clipX0 = static_cast<int32_t>(w[0] & 0x3FF);
        clipY0 = static_cast<int32_t>((w[0] >> 10) & 0x3FF);
    } else if (c == 0xE4) {
        clipX1 = static_cast<int32_t>(w[0] & 0x3FF);
        clipY1 = static_cast<int32_t>((w[0] >> 10) & 0x3FF);
    } else if (c == 0xE5) {
        offsX = sx11(w[0]);
        offsY = sx11(w[0] >> 11);
    } else if (c == 0xE6) {
        maskSet = (w[0] & 1) != 0;
        maskCheck = (w[0] & 2) != 0;
    } else if (c == 0x1F) {
        irq = true;
    } else if ((c & 0xE4) == 0x24) {
        setPage(w[(c & 0x10) != 0 ? 5 : 4] >> 16);
    }
}

void GpuReference::gp1(uint32_t word) {
    const uint32_t c = word >> 24, v = word & 0xFFFFFF;
    switch (c) {
    case 0x00:
        reset();
        stalled = false;
        break;
    case 0x01:
        // Drops queued words and any unfinished command but keeps the registers, the caches and
        // pixels already written.
        stalled = false;
        fifo.clear();
        inCmd = 0;
        poly.quadPending = false;
        line.inProgress = false;
        break;
    case 0x02:
        irq = false;
        break;
    case 0x03:
        displayOff = (v & 1) != 0;
        break;
    case 0x04:
        dmaControl = v & 3;
        break;
    case 0x05:
        displayX = v & 0x3FE;
        displayY = (v >> 10) & 0x1FF;
        break;
    case 0x06:
        horizStart = v & 0xFFF;
        horizEnd = (v >> 12) & 0xFFF;
        break;
    case 0x07:
        vertStart = v & 0x3FF;
        vertEnd = (v >> 10) & 0x3FF;
        break;
    case 0x08:
        displayMode = v & 0xFF;
        break;
    case 0x09:
        texDisableAllowChange = (v & 1) != 0;
        break;
    // Answers a register query through the read latch. Bits above the packed fields are kept from
    // the last word put in readBufferEx, and an unlisted query returns early with both buffers
    // unchanged.
    case 0x10: {
        uint32_t answer;
        switch (v & 15) {
        case 2:
            answer = (readBufferEx & 0xFFF00000) | tww | twh << 5 | twx << 10 | twy << 15;
            break;
        case 3:
            answer = (readBufferEx & 0xFFF00000) | static_cast<uint32_t>(clipX0 | clipY0 << 10);
            break;
        case 4:
            answer = (readBufferEx & 0xFFF00000) | static_cast<uint32_t>(clipX1 | clipY1 << 10);
            break;
        case 5:
            // Masking turns a negative offset back into its 11-bit form, so -1 reads as 0x7FF,
            // just as command 0xE5 takes it.
            answer = (readBufferEx & 0xFFC00000) | (static_cast<uint32_t>(offsX) & 0x7FF) |
                     (static_cast<uint32_t>(offsY) & 0x7FF) << 11;
            break;
        case 7:
            answer = 2;
            break;
        case 8:
            answer = 0;
            break;
        default:
            return;
        }
        readBuffer = readBufferEx = answer;
        break;
    }
    default:
        break;
    }
}

uint32_t GpuReference::read() {
    if (inCmd != 8) return readBuffer;
    bool done = false;
    uint32_t word = loadNext(done);
    word |= uint32_t{loadNext(done)} << 16; // two pixels, the second past the end of an odd rectangle
    if (done) inCmd = 0;
    // Only readBufferEx takes the transferred word. Once the download ends, read returns
    // readBuffer again, which still holds the last query answer.
    readBufferEx = word;
    return word;
}

uint32_t GpuReference::status() const {
    uint32_t s = texPageX / 64 | (texPageY != 0 ? 1u : 0u) << 4 | abr << 5 | texMode << 7;
    s |= uint32_t{dtd} << 9 | uint32_t{dfe} << 10 | uint32_t{maskSet} << 11 | uint32_t{maskCheck} << 12;
    // The display mode is scattered: bit 7 goes to bit 14, bit 6 to bit 16 and the low six bits to
    // 17 to 22, so mode 0x24 contributes 0x480000.
    s |= (displayMode >> 7 & 1) << 14 | uint32_t{texDisable} << 15 | (displayMode >> 6 & 1) << 16;
    s |= (displayMode & 0x3F) << 17 | uint32_t{displayOff} << 23 | uint32_t{irq} << 24;
    s |= uint32_t{inCmd == 0 && !stalled && fifo.empty()} << 26 | uint32_t{inCmd == 8} << 27;
    bool dmaReady;
    // An open poly-line or pending quad reports not ready even with an empty FIFO, so this test
    // must come before the empty one.
    if (inCmd == 1 || inCmd == 2) {
        dmaReady = false;
    } else if (fifo.empty()) {
        dmaReady = true;
    } else if (inCmd != 0) {
        dmaReady = false;
    } else {
        // With command 0x02 waiting in front, ready holds for one or two queued words and drops at
        // the third.
        dmaReady = fifo.size() < allowance(fifo.front() >> 24);
    }
    s |= uint32_t{dmaReady} << 28 | dmaControl << 29;
    // The DMA request by direction: off, the FIFO's room, ready to take words, ready to send them.
    const bool request = dmaControl == 1 ? fifo.size() < 32 : dmaControl == 2 ? dmaReady : dmaControl == 3 && inCmd == 8;
    s |= uint32_t{request} << 25;
    return s;
}

} // namespace gpu_test
