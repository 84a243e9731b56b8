#pragma once
// Creating a GPU object never fails softly: the one place that says so and ends the process.
// Main thread only.

namespace psx::render {

// Logs "{call} failed: {SDL_GetError()}" on channel "render" at error level and exits with status 2.
[[noreturn]] void creationFailed(const char* call);

} // namespace psx::render
