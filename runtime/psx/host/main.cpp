#include "psx/audio/host_audio.h"
#include "psx/host/product_host.h"
#include "psx/platform/watchdog.h"
#include "runtime/catalog.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>

#include <cstdlib>

namespace {

// SDL's own notes (driver probing, missing extensions) are a developer's: they go to the "sdl" channel.
// What fails for the player is said by the program's own error lines.
void SDLCALL sdlNoteToLog(void*, int category, SDL_LogPriority priority, const char* message) {
    if (message != nullptr) tallow::debug("sdl", "({}/{}) {}", category, static_cast<int>(priority), message);
}

// With neither a runtime directory nor WAYLAND_DISPLAY, the Wayland library can name no compositor's socket
// and says so on standard error when SDL probes it (unless one was handed over in WAYLAND_SOCKET): SDL is
// sent to X directly, which fails quietly when there is no X display either.
void skipUnreachableWayland() {
    const char* wanted = SDL_GetHint(SDL_HINT_VIDEO_DRIVER);
    if (wanted != nullptr && wanted[0] != '\0') return;
    const auto given = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    if (!given("XDG_RUNTIME_DIR") && !given("WAYLAND_DISPLAY"))
        SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "x11", SDL_HINT_OVERRIDE);
}

} // namespace

// The title layer supplies the catalog; past the process's set-up below, the product host does everything
// else. The host goes before the catalog, whose runtime every session borrowed.
int main(int argc, char** argv) {
    // Ctrl+C and SIGTERM end the process with 130 from its first line to its last, the setup screen
    // included: SDL would otherwise turn them into a quit event, which ends a run as a window close does,
    // with 0.
    psx::platform::Watchdog::catchInterrupts();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetLogOutputFunction(sdlNoteToLog, nullptr);
    psx::audio::quietSoundLibraries();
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
