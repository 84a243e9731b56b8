#pragma once
// What the game asked the GPU to draw, as text: the scene listing walks one guest ordering table
// read-only (each node's words after the host's replacements and moves, with the host packets drawn before
// the node; those drawn after it are not listed) and lists each fill and VRAM copy with its rectangle and
// each semi-transparent untextured polygon with its colour, up to a packet's first line command, then
// totals by command class. The display listing names the scanned-out VRAM rectangle and the drawing origin.
// Frame numbers are the display presenter's count of built pictures, the debug console's current frame.
// Nothing here writes guest memory. Main thread only.
#include <cstdint>
#include <cstdio>

class Core;

namespace psx::debug {

// The listing of the table at `otAddress`, one log line each on channel "scene". The GPU's linked-list
// DMA calls it just before it starts the table, on the frame the scene-dump setting names.
void logScene(Core& core, std::uint32_t otAddress);

// The listing of the last ordering table the machine started; the fprintf result of its last line.
int dumpScene(Core& core, std::FILE* file);

// The display rectangle with its video standard and depth, and the drawing-area origin; the fprintf
// result of the last line.
int dumpDisplay(Core& core, std::FILE* file);

} // namespace psx::debug
