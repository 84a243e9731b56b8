#version 450
// A host image (or part of one) scaled by a fade factor; its alpha is dropped.

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_img;
layout(set = 3, binding = 0, std140) uniform PC {
    vec4 fade;   // x: brightness factor
    vec4 source; // origin and size of the shown part, in texture coordinates
};

void main() {
    vec4 colour = texture(u_img, source.xy + v_uv * source.zw);
    o_col = vec4(colour.rgb * fade.x, 1.0);
}
