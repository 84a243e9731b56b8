#pragma once
// Creating a GPU object fails hard (all but the bug-report clip's texture and the menu's mesh buffers):
// the place that says so and ends the process, save the record rasterizer's upload mapping, which logs
// the same line and exits by itself. Main thread only.

namespace psx::render {

// Logs "{call} failed: {SDL_GetError()}" on channel "render" at error level and exits with status 2.
[[noreturn]] void creationFailed(const char* call);

} // namespace psx::render
