// The console's pixel rules over VRAM words, shared by the three record fragment shaders. Targets and the
// sampled target, VRAM and read-back snapshots are R8G8 whose texels are 16-bit VRAM words (red the low
// byte, green the high byte); the outline-text fields and index map are RGBA8.
// Every decision the console makes per pixel is made here from the op's 40 words; the planner has made
// every decision that does not depend on the pixel. Coverage is integer arithmetic only (64-bit products
// in 32-bit halves), so every host GPU covers the same pixels.

layout(location = 0) flat in uvec4 v_info; // op, part (or a line pixel's colour), mode, spare
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_target;         // snapshot of the target being drawn
layout(set = 2, binding = 1) uniform sampler2D u_vram;           // snapshot of the VRAM image
layout(set = 2, binding = 2) uniform sampler2D u_readBack;       // the read-back capture
layout(set = 2, binding = 3) uniform sampler2D u_outlineFields;  // outline-text distance fields
layout(set = 2, binding = 4) uniform sampler2D u_outlineIndices; // outline-text glyph index map
layout(set = 2, binding = 5, std430) readonly buffer Ops { uint ops[]; };
layout(set = 2, binding = 6, std430) readonly buffer Cluts { uint cluts[]; };   // two halfwords per word
layout(set = 2, binding = 7, std430) readonly buffer Pixels { uint pixels[]; }; // two halfwords per word

layout(set = 3, binding = 0, std140) uniform Params {
    ivec4 plane;   // target scale, plane origin x and y in native words, scale of the VRAM image
    ivec4 ui;      // scale of UI quads, their origin x and y in target pixels
    ivec4 outline; // x > 0 when outline fonts are present: the field scale
    ivec4 faces;   // per button (glyph slot - 1) a 15-bit face colour, 0 for none
    ivec4 fontPlaces[4];
    ivec4 fontSizes[4];
};

uint opBase = 0u;

uint word(int i) { return ops[opBase + uint(i)]; }

uint texWord(sampler2D t, ivec2 at) {
    vec4 texel = texelFetch(t, at, 0);
    return uint(texel.r * 255.0 + 0.5) | (uint(texel.g * 255.0 + 0.5) << 8);
}

uint clut(uint i) {
    uint w = cluts[i >> 1];
    return (i & 1u) == 0u ? (w & 0xFFFFu) : (w >> 16);
}

uint poolPixel(uint i) {
    uint w = pixels[i >> 1];
    return (i & 1u) == 0u ? (w & 0xFFFFu) : (w >> 16);
}

// Floor modulo and floor division for a positive divisor.
int wrapTo(int x, int m) { return ((x % m) + m) % m; }
int floorDiv(int a, int b) {
    int q = a / b;
    if (q * b > a) q -= 1;
    return q;
}

// The upper half of the 64-bit edge value plus the signed product of the row and the 64-bit step.
int edgeX(int at, int stepAt, int yi) {
    uint lo = word(at), hi = word(at + 1);
    uint stepLo = word(stepAt), stepHi = word(stepAt + 1);
    uint msb, lsb;
    umulExtended(uint(yi), stepLo, msb, lsb);
    uint high = msb + uint(yi) * stepHi - (yi < 0 ? stepLo : 0u);
    uint carry;
    uaddCarry(lsb, lo, carry);
    return int(high + hi + carry);
}

uint pack(uint r, uint g, uint b) {
    return 0x8000u | (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10);
}

uint channel(uint x) { return uint(clamp(int(x >> 3), 0, 31)); }

uint modulate(uint t, uint r, uint g, uint b) {
    return (t & 0x8000u) | channel(((t & 0x1Fu) * r) >> 4) | (channel(((t & 0x3E0u) * g) >> 9) << 5) |
           (channel(((t & 0x7C00u) * b) >> 14) << 10);
}

uint blend(uint f, uint bg, uint mode) {
    if (mode == 0u) {
        bg |= 0x8000u;
        return ((f + bg - ((f ^ bg) & 0x0421u)) >> 1) & 0xFFFFu;
    }
    if (mode == 2u) {
        bg |= 0x8000u;
        f &= 0x7FFFu;
        uint diff = bg - f + 0x108420u;
        uint borrow = (diff - ((bg ^ f) & 0x108420u)) & 0x108420u;
        return ((diff - borrow) & (borrow - (borrow >> 5))) & 0xFFFFu;
    }
    bg &= 0x7FFFu;
    if (mode == 3u) f = ((f >> 2) & 0x1CE7u) | 0x8000u;
    uint sum = f + bg;
    uint carry = (sum - ((f ^ bg) & 0x8421u)) & 0x8420u;
    return ((sum - carry) | (carry - (carry >> 5))) & 0xFFFFu;
}

uint texel(uint u, uint v, uint fu, uint fv, uint flags) {
    uint tm = (flags >> 18) & 3u;
    // The reserved mode 3 samples direct colour as the console does; 2 - 3 would shift by 2^32 - 1.
    uint k = tm >= 2u ? 0u : 2u - tm;
    uint ue = (u & word(2)) + word(3);
    int fx = int((ue >> k) & 1023u);
    int fy = int(((v & word(4)) + word(5)) & 511u);
    uint sv = uint(plane.w);
    int sx = int(((((ue & ((1u << k) - 1u)) << 8) | fu) * sv) >> (8u + k));
    int sy = int((fv * sv) >> 8);
    uint t = texWord(u_vram, ivec2(fx * int(sv) + sx, fy * int(sv) + sy));
    if (tm == 0u) return clut(word(6) + ((t >> ((ue & 3u) * 4u)) & 15u));
    if (tm == 1u) return clut(word(6) + ((t >> ((ue & 1u) * 8u)) & 255u));
    return t;
}

uint readBackTexel(ivec2 p, int s) {
    ivec2 at = p + ivec2(int(word(10)), int(word(11))) * s;
    uint t = texWord(u_readBack, at);
    uint w = word(15);
    uint index = ((t & 31u) * (w & 255u) + ((t >> 5) & 31u) * ((w >> 8) & 255u) +
                  ((t >> 10) & 31u) * ((w >> 16) & 255u)) >> (w >> 24);
    return clut(word(6) + (index & 255u));
}

uint outlineTexel(uint u, uint v, uint fu, uint fv, uint flags) {
    int font = int(flags >> 30);
    ivec2 at = ivec2(int((u & word(2)) + word(3)), int((v & word(4)) + word(5))) - fontPlaces[font].xy;
    if (any(lessThan(at, ivec2(0))) || any(greaterThanEqual(at, fontSizes[font].xy)))
        return texel(u, v, fu, fv, flags);
    int row = at.y + fontPlaces[font].z;
    vec4 map = texelFetch(u_outlineIndices, ivec2(2 * at.x, row), 0);
    if (map.a < 0.5) return texel(u, v, fu, fv, flags);
    uvec4 tile = uvec4(texelFetch(u_outlineIndices, ivec2(2 * at.x + 1, row), 0) * 255.0 + 0.5);
    vec2 place = vec2(float(tile.x | (tile.y << 8)), float(tile.z | (tile.w << 8))) +
                 vec2(float(fu), float(fv)) / 256.0 * float(outline.x);
    vec4 field = texture(u_outlineFields, place / vec2(textureSize(u_outlineFields, 0)));
    float median = max(min(field.r, field.g), min(max(field.r, field.g), field.b));
    if (median >= 0.5) {
        uint index = uint(map.r * 255.0 + 0.5);
        int slot = int(map.b * 255.0 + 0.5);
        uint face = slot > 0 ? uint(faces[(slot - 1) & 3]) : 0u;
        uint c = clut(word(6) + index);
        return face != 0u ? ((c & 0x8000u) | face) : c;
    }
    if (field.a >= 0.5) return clut(word(6) + uint(map.g * 255.0 + 0.5));
    return 0u;
}

void writeWord(uint w) {
    o_col = vec4(float(w & 255u) / 255.0, float((w >> 8) & 255u) / 255.0, 0.0, 1.0);
}

void main() {
    opBase = v_info.x * 40u;
    bool uiQuad = v_info.z == 2u;
    int s = uiQuad ? ui.x : plane.x;
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    ivec2 p = pixel + (uiQuad ? ui.yz : plane.yz * s);
    ivec2 n = (p + 1024 * s) / s - 1024;
    uint flags = word(0);
    uint kind = flags & 255u;

#if RECORD_DEPTH
    {
        uint planeBase = opBase + 40u;
        vec2 at = (vec2(p) + 0.5) / float(s);
        float inverse = uintBitsToFloat(ops[planeBase + 1u]) +
                        uintBitsToFloat(ops[planeBase + 2u]) * (at.x - uintBitsToFloat(ops[planeBase + 4u])) +
                        uintBitsToFloat(ops[planeBase + 3u]) * (at.y - uintBitsToFloat(ops[planeBase + 5u]));
        float z = 1.0 / max(inverse, 0.000001);
#if RECORD_DEPTH_BACK
        z += uintBitsToFloat(ops[planeBase + 6u]);
#endif
        gl_FragDepth = clamp(log2(max(z, 1.0)) / 16.0, 0.0, 1.0);
    }
#endif

    if ((flags & (1u << 20)) != 0u && v_info.z == 0u && uint(n.y & 1) == ((flags >> 21) & 1u)) discard;

    uint dst = texWord(u_target, pixel);
    bool maskCheck = (flags & (1u << 13)) != 0u;
    uint maskSet = (flags & (1u << 14)) != 0u ? 0x8000u : 0u;

    if (kind == 3u) { // fill
        writeWord(word(1) & 0xFFFFu);
        return;
    }
    if (kind == 4u) { // copy
        int sv = plane.w;
        int rx = wrapTo(p.x - int(word(22)) * s, 1024 * s);
        int ry = wrapTo(p.y - int(word(23)) * s, 512 * s);
        ivec2 shift = v_info.z == 0u ? ivec2(int(word(12)), int(word(13))) : ivec2(0);
        ivec2 source = ivec2(wrapTo(int(word(24)) * sv + rx * sv / s + shift.x, 1024 * sv),
                             wrapTo(int(word(25)) * sv + ry * sv / s + shift.y, 512 * sv));
        if (maskCheck && (dst & 0x8000u) != 0u) discard;
        writeWord(texWord(u_vram, source) | maskSet);
        return;
    }
    if (kind == 5u) { // upload
        int rx = wrapTo(n.x - int(word(22)), 1024);
        int ry = wrapTo(n.y - int(word(23)), 512);
        if (maskCheck && (dst & 0x8000u) != 0u) discard;
        writeWord(poolPixel(word(26) + uint(ry) * word(24) + uint(rx)) | maskSet);
        return;
    }

    bool textured = (flags & (1u << 8)) != 0u;
    uint colour = word(1);
    uint r = colour & 255u, g = (colour >> 8) & 255u, b = (colour >> 16) & 255u;
    uint u = 0u, v = 0u, fu = 0u, fv = 0u;
    uint foreground = 0u;
    if (kind == 2u) { // line pixel
        foreground = pack(v_info.y & 255u, (v_info.y >> 8) & 255u, (v_info.y >> 16) & 255u);
    } else if (kind == 0u) { // triangle part
        int part = 22 + int(v_info.y) * 9;
        int yi = p.y - int(word(part));
        int left = edgeX(part + 1, part + 5, yi);
        int right = edgeX(part + 3, part + 7, yi);
        int w = 1024 * s;
        int x0 = (p.x < 0 || p.x >= w) ? left : wrapTo(left + w, 2 * w) - w;
        if (p.x < x0 || p.x >= x0 + (right - left)) discard;
        int xi = p.x + left - x0;
        uint values[5];
        for (int c = 0; c < 5; ++c)
            values[c] = uint(int(word(7 + c)) + int(word(12 + c)) * xi + int(word(17 + c)) * yi);
        r = values[0] >> 24;
        g = values[1] >> 24;
        b = values[2] >> 24;
        u = values[3] >> 24;
        v = values[4] >> 24;
        fu = (values[3] >> 16) & 255u;
        fv = (values[4] >> 16) & 255u;
    } else { // rectangle
        int du = (flags & (1u << 22)) != 0u ? -1 : 1;
        int dv = (flags & (1u << 23)) != 0u ? -1 : 1;
        ivec2 shifted = p - ivec2(int(word(12)), int(word(13)));
        ivec2 m = ivec2(floorDiv(shifted.x, s), floorDiv(shifted.y, s));
        u = uint(int(word(24)) + (m.x - int(word(22))) * du) & 255u;
        v = uint(int(word(25)) + (m.y - int(word(23))) * dv) & 255u;
        ivec2 inside = shifted - m * s;
        if (du < 0) inside.x = s - 1 - inside.x;
        if (dv < 0) inside.y = s - 1 - inside.y;
        fu = uint((inside.x * 256 + 128) / s);
        fv = uint((inside.y * 256 + 128) / s);
    }

    if (kind != 2u && textured) {
        if ((flags & (1u << 24)) != 0u)
            foreground = readBackTexel(p, s);
        else if ((flags & (1u << 29)) != 0u && outline.x > 0)
            foreground = outlineTexel(u, v, fu, fv, flags);
        else
            foreground = texel(u, v, fu, fv, flags);
        if (foreground == 0u) discard;
        if ((flags & (1u << 9)) != 0u) foreground = modulate(foreground, r, g, b);
    } else if (kind != 2u) {
        foreground = pack(r, g, b);
    }

    if ((flags & (1u << 12)) != 0u && (foreground & 0x8000u) != 0u)
        foreground = blend(foreground, dst, (flags >> 16) & 3u);
    if (maskCheck && (dst & 0x8000u) != 0u) discard;
    writeWord(textured && kind != 2u ? (foreground | maskSet) : ((foreground & 0x7FFFu) | maskSet));
}
