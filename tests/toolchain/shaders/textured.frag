#version 450
// Fragment samplers live in descriptor set 2 under SDL's GPU API.
layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 outColor;
layout(set = 2, binding = 0) uniform sampler2D tex;

void main() {
    outColor = texture(tex, inUv);
}
