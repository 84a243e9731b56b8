#pragma once
// The music machine's switch to XA streaming as a field transaction. The game's state-7 handler
// (0x80016E84) issues CdSync, sets the drive to double speed with XA-ADPCM and its filter, and then waits
// three fields with VSync(3) in the middle of the main loop. The title runs that loop natively one pass per
// field, so the dispatcher that reaches the handler runs inside a coroutine while state 7 is due: the
// handler's three fields are three yields of the coroutine, and the frame driver resumes it once per field.
//
// The State lives in the title session. The game thread calls dispatchBeforeObjectsB and pending; the
// coroutine's thread calls yieldFields; the hand-off is strict, so the two never run at once.
#include <cstdint>
#include <memory>

class Core;
class Coro;

namespace kr::music_stream {

// Makes one guest call of the routine at the address.
using Dispatcher = void (*)(Core* core, unsigned entry);
// The native CdSync, the game's CdControl, and the handler's three-field wait.
using SyncService = void (*)(Core* core);
using ControlService = void (*)(Core* core);
using FieldYield = void (*)(Core* core);

inline constexpr std::uint32_t kDispatcherEntry = 0x800169D8;
inline constexpr std::uint32_t kHandlerEntry = 0x80016E84;

class State {
public:
    explicit State(Core& core);
    // Cancels a transaction still waiting: the rest of the handler does not run.
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Runs or continues this field's XA/BGM dispatch: true when it is complete for this field, false while
    // the transaction waits for a later one.
    bool dispatchBeforeObjectsB(Dispatcher dispatcher);
    bool pending() const;
    // Drops a transaction still waiting, as the destructor does; nothing when none is.
    void cancel();
    // The handler's VSync(3), from inside the transaction: one yield per field.
    void yieldFields();

private:
    Core* core_;
    Dispatcher dispatcher_ = nullptr;
    std::unique_ptr<Coro> transaction_;
    // The native entry the transaction has in progress while it waits (0 before its first turn).
    std::uint32_t transactionHostEntry_ = 0;
};

// The override entry of the state-7 handler: the session's native CdSync, the game's CdControl through the
// title's guest-call service, and the wait spent by the session's transaction.
void runSetMode(Core* core);
// Installs runSetMode at kHandlerEntry.
void registerOverride(Core& core);

// The state-7 handler over injected services. v0 afterwards: 1 after the switch, 0 when the Setmode was
// refused, 0xC8 when CdSync did not answer complete (the machine stays in state 7 in both cases).
void setMode(Core* core, SyncService sync, ControlService control, FieldYield fieldYield);

} // namespace kr::music_stream
