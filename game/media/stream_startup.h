#pragma once
// The start of a movie (the game's STR start routine, 0x80018788) as native code. The routine's own guest
// leaf calls are made with its own return addresses, but the CD stream is started natively: the controller
// reset, the XA filter and mode, the disc position the library reads back, the read callbacks, and the
// continuous read and XA stream, with a wait of three whole fields after the reset, after the filter and
// after the read starts. Then the first movie frame is polled for, one field per try, at most 601 tries.
//
// The movie state is marked streaming for as long as the stream stays up. Every field wait yields the guest
// BIOS thread (task coroutine) the routine runs on, so it runs on that thread and no other.
#include <cstdint>

class Core;

namespace kr::movie_cleanup {
class State;
}
namespace kr::bios_threads {
class Service;
}

namespace kr::stream_startup {

// The native stream request.
struct StreamRequest {
    std::uint32_t lba = 0;
    // Low byte: the Setmode byte; 0x100: install the streaming read callbacks; 0x20: when clear, the
    // callback installation sets the guest word 0x8013E1C0 to 1 (else 0).
    std::uint32_t flags = 0;
    // The XA filter: file number at this address, channel at the next.
    std::uint32_t filterAddress = 0;
};

// Runs a guest routine to its return, across host turns if need be; answers v0.
using Dispatcher = unsigned (*)(Core* core, unsigned entry);
// Spends one display field.
using FieldWait = void (*)(Core& core);
// Starts the CD stream; false when it could not.
using CdStreamService = bool (*)(Core& core, const StreamRequest& request, FieldWait wait);

inline constexpr unsigned kEntry = 0x80018788;
inline constexpr std::uint32_t kFrameTries = 601;

// The movie start over injected services. v0 afterwards: 0 when the stream is up with its first frame,
// 1 when it was abandoned.
void run(Core& core, Dispatcher dispatcher, FieldWait wait, CdStreamService cdStream,
         kr::movie_cleanup::State& movie);
// The override entry: the title's resumable guest calls, field waits of the session's thread service, the
// native stream start and the session's movie state.
void run(Core* core);
// Installs the override entry at kEntry.
void registerOverride(Core& core);
// One field: the running guest BIOS thread yields to the main side (refused outside a task).
void awaitField(Core& core);
void awaitField(Core& core, kr::bios_threads::Service& threads);

// Starts the stream natively, spending nine fields; false (with a line logged) when the Core has no Game
// (no field spent) or the LBA has no disc position (six fields spent).
bool startNativeCdStream(Core& core, const StreamRequest& request, FieldWait wait);
// With flag 0x100, points the library's callbacks at the streaming library's; otherwise nothing.
void installReadCallbacks(Core& core, unsigned flags);

} // namespace kr::stream_startup
