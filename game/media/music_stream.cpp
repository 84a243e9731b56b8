/*
 * Runs the guest's XA/BGM dispatcher, and puts it on a coroutine when the music word and the
 * machine state call for the streaming switch, so that the wait inside that state's handler can
 * hand control back to the main side. dispatchBeforeObjectsB starts or resumes the coroutine; the
 * dispatcher reaches the handler's override, which runs setMode, whose wait comes back through the
 * session to yieldFields. setMode follows the guest routine register by register, with its stack
 * frame and instruction counts. A transaction stays in State across calls until it finishes or is
 * cancelled.
 */
#include "media/music_stream.h"

#include "media/music_cd.h"

#include "execution/guest_execution.h"
#include "runtime/session.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/platform/coro.h"
#include "tallow/log.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace kr::music_stream {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kSp;
using psx::cpu::kV0;
using psx::cpu::kV1;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-music";
constexpr std::uint32_t kStreamingState = 7;
// Value of the word at kMusicActive that, together with state 7, puts the dispatcher on the
// coroutine.
constexpr std::uint32_t kMusicStreaming = 2;
constexpr std::uint8_t kXaMode = 0xC8; // double speed, XA-ADPCM, XA filter
// The ra setMode loads just before its wait; yieldFields accepts no other.
constexpr std::uint32_t kYieldReturn = 0x80016ED4;
constexpr std::uint32_t kYieldFields = 3;

[[noreturn]] void refuse(std::string_view reason) {
    tallow::error(kChannel, "XA/BGM field transaction refused: {}", reason);
    std::abort();
}

[[noreturn]] void refuseMissingBody(std::string_view body) {
    tallow::error(kChannel, "XA/BGM state 7 is missing retained {} body", body);
    std::abort();
}

void charge(Core& core, std::uint32_t count) {
    psx::cpu::accountGuestInstructions(core, count);
}

// The game's CdControl; its override routes the handler's Setmode to the CdControl boundary.
void cdControl(Core* core) {
    kr::guest::callWithoutKnownReturn(core, music_cd::kCommandEntry);
}

void yieldSetModeFields(Core* core) {
    kr::session(*core).musicStream.yieldFields();
}

} // namespace

State::State(Core& core) : core_(&core) {}

// Defined here because the header only declares Coro, and unique_ptr needs the full type to delete
// it.
State::~State() = default;

// Seen from the main side, true only after a dispatch that returned false, since a finished
// transaction is dropped before the dispatch returns.
bool State::pending() const {
    return transaction_ != nullptr && !transaction_->finished;
}

void State::cancel() {
    transaction_.reset();
    dispatcher_ = nullptr;
    transactionHostEntry_ = 0;
}

// The two guest words are read only when no transaction exists. One already begun is resumed
// whatever they hold, with the dispatcher that started it.
bool State::dispatchBeforeObjectsB(Dispatcher dispatcher) {
    if (dispatcher == nullptr) refuse("retained dispatcher is absent");
    if (transaction_ == nullptr) {
        if (core_->mem_r32(music_cd::kMusicActive) != kMusicStreaming ||
            core_->mem_r32(music_cd::kMachineState) != kStreamingState) {
            dispatcher(core_, kDispatcherEntry);
            return true;
        }
        dispatcher_ = dispatcher;
        transaction_ = std::make_unique<Coro>(core_->game->workClock);
        transaction_->start([this] { dispatcher_(core_, kDispatcherEntry); });
    }
    // Each side keeps its own native entry in progress: the transaction yields from inside the handler's
    // override, and the main side must not run its fields as if it were still inside that override.
    std::swap(core_->activeHostEntry, transactionHostEntry_);
    // When the handler waits, the first three turns each end at a yield and return false, and the
    // fourth finishes it. When it does not wait, the first turn returns true.
    transaction_->resume();
    std::swap(core_->activeHostEntry, transactionHostEntry_);
    if (!transaction_->finished) return false;
    transaction_.reset();
    transactionHostEntry_ = 0;
    dispatcher_ = nullptr;
    return true;
}

void State::yieldFields() {
    if (transaction_ == nullptr || !transaction_->started || transaction_->finished)
        refuse("field yield ran outside the state-7 transaction");
    if (core_->regs.r[kRa] != kYieldReturn)
        refuse("field yield return address is not the binary-authenticated 0x80016ED4 call edge");
    if (core_->regs.r[kA0] != kYieldFields) refuse("field yield count is not the binary-authenticated VSync(3) argument");
    for (std::uint32_t i = 0; i < kYieldFields; ++i) transaction_->yield();
    core_->regs.r[kV0] = 0;
}

// The function's own charges add up to 14 when CdSync is not complete, 23 when the Setmode is
// refused, and 32 after the switch, or 34 with the error byte set.
void setMode(Core* core, SyncService sync, ControlService control, FieldYield fieldYield) {
    if (core == nullptr) refuse("Core is null");
    if (fieldYield == nullptr) refuse("host field-yield owner is absent");
    if (sync == nullptr) refuseMissingBody("CdSync");
    if (control == nullptr) refuseMissingBody("CdControl");
    auto& r = core->regs.r;

    r[kSp] -= 32;
    const std::uint32_t sp = r[kSp];
    r[kA0] = 1;
    r[kA1] = 0;
    core->mem_w32(sp + 28, r[kRa], kStore);
    r[kRa] = 0x80016E9C;
    core->mem_w32(sp + 24, r[kS0], kStore);
    charge(*core, 6);
    sync(core); // CdSync(1, 0)

    // Taken out of v0 first, because the handler loads the mode byte there whatever CdSync
    // answered.
    const std::uint32_t status = r[kV0];
    r[kV0] = kXaMode;
    r[kV1] = 2;
    charge(*core, 3);
    if (status == music_cd::kCommandComplete) {
        core->mem_w8(sp + 16, kXaMode, kStore);
        r[kA0] = 14;
        r[kA1] = sp + 16;
        // s0 must survive both calls below: the status byte is read through it after the wait.
        r[kS0] = music_cd::kResultBuffer;
        r[kRa] = 0x80016EC4;
        r[kA2] = music_cd::kResultBuffer;
        charge(*core, 7);
        control(core); // CdControl(Setmode, &0xC8, result)
        charge(*core, 2);
        if (r[kV0] != 0) {
            r[kRa] = kYieldReturn;
            r[kA0] = kYieldFields;
            charge(*core, 2);
            fieldYield(core); // VSync(3)
            const std::uint8_t published = core->mem_r8(r[kS0]);
            r[kV0] = published;
            r[kV1] = 6;
            // The machine moves on to state 6 even when the status bit below sets the error byte.
            core->mem_w32(music_cd::kMachineState, 6, kStore);
            r[kV0] = 1;
            charge(*core, 7);
            if ((published & 0x10) != 0) {
                core->mem_w8(music_cd::kError, 1, kStore);
                charge(*core, 2);
            }
        }
    }
    r[kRa] = core->mem_r32(r[kSp] + 28);
    r[kS0] = core->mem_r32(r[kSp] + 24);
    r[kSp] += 32;
    charge(*core, 5);
}

void runSetMode(Core* core) {
    setMode(core, kr::stockCdSync, cdControl, yieldSetModeFields);
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kHandlerEntry, "music_stream::setMode", runSetMode);
}

} // namespace kr::music_stream
