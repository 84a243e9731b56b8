#include "psx/host/product_host.h"
#include "runtime/catalog.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>

#include <cstdlib>
#include <string>

namespace {

// SDL's own notes (driver probing, missing extensions) are a developer's: they go to the "sdl" channel.
// What fails for the player is said by the program's own error lines.
void SDLCALL sdlNoteToLog(void*, int category, SDL_LogPriority priority, const char* message) {
    if (message == nullptr || !tallow::channel_on("sdl")) return;
    tallow::log(tallow::Level::debug, "sdl", "(" + std::to_string(category) + "/" +
                                                 std::to_string(static_cast<int>(priority)) + ") " + message);
}

// Without a runtime directory no Wayland compositor can be reached, and the Wayland library says so on
// standard error when SDL probes it. With an X display to use, SDL is sent there directly.
void skipUnreachableWayland() {
    if (SDL_GetHint(SDL_HINT_VIDEO_DRIVER) != nullptr) return;
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("DISPLAY");
    if ((runtimeDir == nullptr || runtimeDir[0] == '\0') && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        display != nullptr && display[0] != '\0')
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
}

} // namespace

// The title layer supplies the catalog; the product host does everything else. The host goes before
// the catalog, whose runtime every session borrowed. The terminal is the player's: a developer switches
// channels on (ZENTRIX_DEBUG) to see the rest there.
int main(int argc, char** argv) {
    tallow::keep_terminal_for_player(true);
    SDL_SetLogOutputFunction(sdlNoteToLog, nullptr);
    skipUnreachableWayland();
    std::unique_ptr<psx::host::TitleCatalog> catalog = kr::createCatalog();
    int status = 0;
    {
        psx::host::ProductHost host(*catalog);
        status = host.run(argc, argv);
    }
    catalog.reset();
    return status;
}
