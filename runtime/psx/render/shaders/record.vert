#version 450
// Plan quads to two triangles each: six vertices per quad, taken from the vertex index alone, so the
// vertex stage reads no vertex buffer, only the quad buffer and the target's size. Rectangles are in
// target pixels.

struct Quad {
    ivec4 rect; // x0, y0, x1, y1 (half-open)
    uvec4 info; // op, part, mode, spare
};

layout(set = 0, binding = 0, std430) readonly buffer Quads { Quad quads[]; };
layout(set = 1, binding = 0, std140) uniform Target { vec4 size; };

layout(location = 0) flat out uvec4 v_info;

void main() {
    int quad = gl_VertexIndex / 6;
    int corner = gl_VertexIndex % 6;
    bool right = corner == 1 || corner == 3 || corner == 4;
    bool bottom = corner == 2 || corner == 4 || corner == 5;
    Quad q = quads[quad];
    float x = float(right ? q.rect.z : q.rect.x);
    float y = float(bottom ? q.rect.w : q.rect.y);
    gl_Position = vec4(x / size.x * 2.0 - 1.0, -(y / size.y * 2.0 - 1.0), 0.0, 1.0);
    v_info = q.info;
}
