/*
 * Turns one host poll per serviced field into the guest's pad state. serviceFrame samples the
 * host, keeps the raw mask, then passes liveMask through forcing, suppression, and record and
 * replay; the result feeds the edge masks, the probes and the delivery into guest memory. The
 * order of those steps decides which source wins, since a later one overwrites liveMask. Pause,
 * frame-step and bug-report requests are taken in the poll itself, so they also work when no field
 * is serviced.
 */
#include "psx/input/pad.h"

#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/input/host_input.h"
#include "psx/render/render_device.h"

#include <fmt/format.h>

namespace psx::input {

// The low byte goes before the high byte, so a first mask of 0xBFFF becomes 00 41 FF BF.
PadDelivery PadDelivery::of(std::uint16_t first, std::uint16_t second, bool secondPresent) {
    PadDelivery d;
    d.bytes = {kStatusPresent,
               kDigitalPadId,
               static_cast<std::uint8_t>(first & 0xFF),
               static_cast<std::uint8_t>(first >> 8),
               kStatusPresent,
               kDigitalPadId,
               static_cast<std::uint8_t>(second & 0xFF),
               static_cast<std::uint8_t>(second >> 8)};
    d.secondPresent = secondPresent;
    return d;
}

void StockPadBuffers::deliver(Core& core, const PadDelivery& delivery) const {
    constexpr auto kSource = psx::cpu::ExecutableWriteSource::mapped_store;
    // The table entry is read from guest memory at each delivery, so a buffer the guest moves is
    // followed. A zero entry falls back to the fixed address, and zero there as well skips the
    // port.
    const auto bufferOf = [&](std::uint32_t tableOffset, std::uint32_t fixed) {
        std::uint32_t address = bufferTable != 0 ? core.mem_r32(bufferTable + tableOffset) : 0;
        return address != 0 ? address : fixed;
    };

    if (const std::uint32_t first = bufferOf(0, firstBuffer); first != 0) {
        for (std::uint32_t i = 0; i < 4; ++i) core.mem_w8(first + i, delivery.bytes[i], kSource);
    }
    const std::uint32_t second = bufferOf(secondOffset != 0 ? secondOffset : 4, secondBuffer);
    if (second == 0) return;
    if (delivery.secondPresent) {
        for (std::uint32_t i = 0; i < 4; ++i) core.mem_w8(second + i, delivery.bytes[4 + i], kSource);
    } else {
        core.mem_w8(second, PadDelivery::kStatusAbsent, kSource);
    }
}

} // namespace psx::input

namespace {

bool windowShown(const Game& game) {
    return game.renderDevice != nullptr && game.renderDevice->shown();
}

} // namespace

void Pad::init() {
    liveMask = 0xFFFF;
}

void Pad::pollHostInput() {
    const bool shown = windowShown(*game);
    const int ports = game->runtime.padPorts();
    psx::input::HostPads sample;
    // A negative count must not wrap to billions of ports: it maps every pad to the first, as one port does.
    if (hostInput != nullptr) sample = hostInput->poll(shown, ports > 0 ? static_cast<unsigned>(ports) : 0u);
    liveMask = sample.mask[0];
    secondMask = sample.mask[1];
    secondPresent = sample.secondPresent;
    // A Game that does not hold the input leaves the input-turn clock of injected taps and the hotkeys to
    // the one that does: the requests stay pending in the host input until an unsuppressed poll.
    if (inputSuppressed || hostInput == nullptr) return;
    // Counted after the poll, so a press injected before it has been sampled once before its turn
    // runs out.
    hostInput->injection().afterInputTurn();
    if (hostInput->takePauseRequest()) game->dbgServer.togglePause();
    if (hostInput->takeFrameStepRequest()) game->dbgServer.addStep();
    if (hostInput->takeBugReportRequest()) game->bugReport.request();
}

void Pad::applyForcedInput() {
    const std::uint32_t f = fieldCount;
    const psx::config::ForcedInput& in = forced;
    // stopAt is exclusive and a negative one never ends: with stopAt 100, fields 0 to 99 are
    // forced.
    const bool active = (in.stopAt < 0 || static_cast<std::int64_t>(f) < in.stopAt) && (in.buttons || in.hold);
    // A due hold beats the button pulse, but a hold of 0xFFFF presses nothing and lets the pulse
    // go on.
    if (active && in.hold && *in.hold != 0xFFFF && f >= in.holdAt) {
        liveMask = *in.hold;
    } else if (active && in.buttons) {
        // Pressed for 8 fields, released for 24, in every 32.
        liveMask = (f & 0x18) == 0 ? *in.buttons : 0xFFFF;
    } else if (active) {
        liveMask = 0xFFFF; // only a hold is set: not due yet, or one that presses nothing
    }
    ++fieldCount;
}

std::uint16_t Pad::recordAndReplay(bool shown, std::uint16_t mask) {
    if (!recordReplay.configured()) {
        // A hostOnlyScreen set after this first frame has no effect, because configure runs once.
        psx::input::PadSessionConfig config;
        config.recordPath = psx::config::pad_record_path();
        config.replayPath = psx::config::pad_replay_path();
        config.resumePath = psx::config::pad_resume_path();
        config.shown = shown;
        config.hostOnly = hostOnlyScreen;
        Game* owner = game;
        config.cardSnapshotSource = [owner] { return owner->memcard.snapshot(); };
        recordReplay.configure(config);
    }
    return recordReplay.service(game->runtime.inputPhase(game->core), mask);
}

bool Pad::replaying() const {
    return recordReplay.replayPending();
}

bool Pad::fastForwarding() const {
    return recordReplay.fastForwarding();
}

void Pad::serviceFrame() {
    const bool shown = windowShown(*game);
    pollHostInput();
    hostMask = liveMask;
    if (!forcedLoaded) {
        forced = psx::config::forced_input();
        forcedLoaded = true;
    }
    applyForcedInput();
    // After forcing, so forced buttons are cleared too, and before replay, so a replayed mask
    // still reaches the guest.
    if (inputSuppressed) {
        liveMask = 0xFFFF;
        secondMask = 0xFFFF;
    }

    liveMask = recordAndReplay(shown, liveMask);
    if (hostInput != nullptr) hostInput->injection().afterPadFrame();

    // Masks are active low, so a press is a bit that falls: going from 0xFFFF to 0xBFFF, 0xFFFF &
    // 0x4000 gives pressedEdges 0x4000, and releasedEdges is 0.
    pressedEdges = static_cast<std::uint16_t>(previousMask & ~liveMask);
    releasedEdges = static_cast<std::uint16_t>(~previousMask & liveMask);
    previousMask = liveMask;
    game->padFrameProbes.service(*game, recordReplay.frameIndex());

    // Only the delivery is skipped here; recording, edges and the pad-frame clock of injected taps
    // have already moved on.
    if (!game->hle.biosPadShouldService()) return;
    game->runtime.deliverPad(game->core, psx::input::PadDelivery::of(liveMask, secondMask, secondPresent));
}

void Pad::setPlayerInputSuppressed(bool suppressed) {
    inputSuppressed = suppressed;
    // A Game without the player's input keeps its menu out of the host input's events.
    if (hostInput != nullptr) hostInput->setOverlayLive(&game->overlay, !suppressed);
}

std::string Pad::injectButtons(std::uint16_t mask, psx::input::InjectedPress press, int turns, unsigned port) {
    const int ports = game->runtime.padPorts();
    // Compared as signed 64-bit, so a negative port count refuses port 0 too. The port argument is
    // zero-based, while the text counts from 1.
    if (static_cast<std::int64_t>(port) >= ports) {
        return fmt::format("pad: this title reads {} controller port(s); port {} was not pressed", ports, port + 1);
    }
    if (press != psx::input::InjectedPress::up) {
        if (replaying()) return "pad: a pad replay owns the guest's input; nothing was pressed";
        if (inputSuppressed) return "pad: this Game does not hold the player's input; nothing was pressed";
    }
    if (hostInput == nullptr) return "pad: this process has no host input; nothing was pressed";
    return hostInput->padButtons(mask, press, turns, port);
}
