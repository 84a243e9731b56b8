#version 450
#extension GL_GOOGLE_include_directive : require
// One VRAM word per covered pixel, with the depth of the op's depth plane pushed back.
#define RECORD_DEPTH 1
#define RECORD_DEPTH_BACK 1
#include "recordPixel.glsl"
