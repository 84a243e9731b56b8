#version 450
#extension GL_GOOGLE_include_directive : require
// One VRAM word per covered pixel.
#define RECORD_DEPTH 0
#define RECORD_DEPTH_BACK 0
#include "recordPixel.glsl"
