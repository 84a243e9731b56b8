#version 450
// Emulated VRAM words (R8G8 texels: red the low byte, green the high byte) to colour, with the
// display's border rows and columns in black and the console's fade added or subtracted.

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_vram;
layout(set = 3, binding = 0, std140) uniform PC {
    ivec4 disp; // display origin (x in bytes for 24-bit), display size
    ivec4 fade; // mode (1 add, 2 subtract), amounts for red, green, blue out of 255
    ivec4 fmt;  // 24-bit flag, first and end row of the picture
    ivec4 cols; // first and end column of the picture
};

// Byte b of a VRAM row: texel b / 2 (wrapping at the row's 1024 words), low byte in red.
float rowByte(int b, int row) {
    vec4 texel = texelFetch(u_vram, ivec2((b >> 1) & 1023, row), 0);
    return (b & 1) == 0 ? texel.r : texel.g;
}

void main() {
    ivec2 t = disp.xy + ivec2(v_uv * vec2(disp.zw));
    if (t.y < fmt.y || t.y >= fmt.z || t.x < cols.x || t.x >= cols.y) {
        o_col = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    t = clamp(t, disp.xy, disp.xy + disp.zw - 1);

    vec3 colour;
    if (fmt.x == 1) {
        int lx = clamp(int(v_uv.x * float(disp.z)), 0, disp.z - 1);
        int bx = disp.x + 3 * lx;
        colour = vec3(rowByte(bx, t.y), rowByte(bx + 1, t.y), rowByte(bx + 2, t.y));
    } else {
        vec4 texel = texelFetch(u_vram, t, 0);
        uint w = uint(texel.r * 255.0 + 0.5) | (uint(texel.g * 255.0 + 0.5) << 8);
        colour = vec3(float(w & 31u), float((w >> 5) & 31u), float((w >> 10) & 31u)) / 31.0;
    }

    if (fade.x == 1) {
        colour = min(colour + vec3(fade.yzw) / 255.0, vec3(1.0));
    } else if (fade.x == 2) {
        colour = max(colour - vec3(fade.yzw) / 255.0, vec3(0.0));
    }
    o_col = vec4(colour, 1.0);
}
