#version 450
// One triangle that covers the whole viewport, from the vertex index alone: draw 3 vertices, no buffers.
// v_uv runs from (0,0) at the top-left corner of the viewport to (1,1) at the bottom-right.

layout(location = 0) out vec2 v_uv;

void main() {
    vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    v_uv = p;
    gl_Position = vec4(2.0 * p.x - 1.0, -(2.0 * p.y - 1.0), 0.0, 1.0);
}
