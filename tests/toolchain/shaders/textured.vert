#version 450
// One triangle that covers the whole viewport, (-1,-1), (3,-1), (-1,3), with texture coordinates
// running from (0,0) at the viewport's top-left corner to (1,1) at its bottom-right.
layout(location = 0) out vec2 outUv;

void main() {
    vec2 pos = vec2(float((gl_VertexIndex & 1) << 2) - 1.0, float((gl_VertexIndex & 2) << 1) - 1.0);
    outUv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);
    gl_Position = vec4(pos, 0.0, 1.0);
}
