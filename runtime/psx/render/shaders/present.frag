#version 450
// Emulated VRAM words (R8G8 texels: red the low byte, green the high byte) to colour, with the
// display's border rows and columns in black and the console's fade added or subtracted.
//
// Nothing here branches on the uniforms alone: the colour depth and the fade mode are chosen by selects.
// A driver may build a shader of its own for the values that decide such a branch, and the software
// driver builds a new one at every draw after the uniforms change and keeps them all, so a branch of that
// kind costs memory every field for as long as the game runs.

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_vram;
layout(set = 3, binding = 0, std140) uniform PC {
    ivec4 disp; // display origin (x in bytes for 24-bit), display size
    ivec4 fade; // mode (1 add, 2 subtract), amounts for red, green, blue out of 255
    ivec4 fmt;  // 24-bit flag, first and end row of the picture
    ivec4 cols; // first and end column of the picture
};

uint vramWord(int x, int row) {
    vec4 texel = texelFetch(u_vram, ivec2(x, row), 0);
    return uint(texel.r * 255.0 + 0.5) | (uint(texel.g * 255.0 + 0.5) << 8);
}

void main() {
    ivec2 t = disp.xy + ivec2(v_uv * vec2(disp.zw));
    if (t.y < fmt.y || t.y >= fmt.z || t.x < cols.x || t.x >= cols.y) {
        o_col = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    t = clamp(t, disp.xy, disp.xy + disp.zw - 1);

    // A 24-bit pixel is three bytes from byte bx of its row on, within two words (wrapping at the row's
    // 1024 words); a 15-bit pixel is the one word at t.
    bool deep = fmt.x == 1;
    int lx = clamp(int(v_uv.x * float(disp.z)), 0, disp.z - 1);
    int bx = disp.x + 3 * lx;
    uint first = vramWord(mix(t.x, (bx >> 1) & 1023, deep), t.y);
    uint second = vramWord(mix(t.x, ((bx >> 1) + 1) & 1023, deep), t.y);
    uint bytes = (bx & 1) == 0 ? first | (second << 16) : (first >> 8) | (second << 8);
    vec3 deepColour = vec3(float(bytes & 255u), float((bytes >> 8) & 255u), float((bytes >> 16) & 255u)) / 255.0;
    vec3 directColour = vec3(float(first & 31u), float((first >> 5) & 31u), float((first >> 10) & 31u)) / 31.0;
    vec3 colour = mix(directColour, deepColour, bvec3(deep));

    vec3 amount = vec3(fade.yzw) / 255.0;
    colour = mix(colour, min(colour + amount, vec3(1.0)), bvec3(fade.x == 1));
    colour = mix(colour, max(colour - amount, vec3(0.0)), bvec3(fade.x == 2));
    o_col = vec4(colour, 1.0);
}
