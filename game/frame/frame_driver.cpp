/*
 * Runs the game's main function natively: a start-up prefix prepares the guest stack and
 * registers, and each frame step then performs one pass of the loop. A step delivers the field,
 * swaps the two display buffers, dispatches music, reads the pads, resumes the update tasks and
 * ends with the tail calls. Guest calls take a packed word, return address in the high half and
 * callee in the low half, followed by an instruction count. The music, movie cleanup and thread
 * states, held by reference, decide which parts are skipped.
 */
#include "frame/frame_driver.h"

#include "cpu/execution.h"
#include "debug/stage_warp.h"
#include "execution/bios_threads.h"
#include "media/movie_cleanup.h"
#include "media/music_stream.h"
#include "psx/core/core.h"
#include "psx/gpu/host_packets.h"

namespace kr::frame {

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kS1;
using psx::cpu::kSp;

void store(Core& core, std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, ExecutableWriteSource::mapped_store);
}

} // namespace

void bootPrefix(Core& core, guest::CallFunction guestCall) {
    GuestRegisters& r = core.regs;
    // This stack frame stays open: main loops forever, so nothing here pops the 32 bytes or
    // reloads the saved registers. s1 and s0 are left holding the addresses of the buffer index
    // and the pass counter.
    r.r[kSp] -= 32;
    store(core, r.r[kSp] + 24, r.r[kRa]);
    store(core, r.r[kSp] + 20, r.r[kS1]);
    store(core, r.r[kSp] + 16, r.r[kS0]);
    guest::call(core, guestCall, {0x80012038800dae84, 5});
    r.r[kS1] = kBufferIndex;
    guest::call(core, guestCall, {0x800120408001213c, 2});
    r.r[kS0] = kPassCounter;
}

void bootPrefix(Core& core) {
    bootPrefix(core, guest::callWithoutKnownReturn);
}

FrameDriver::FrameDriver(guest::CallFunction guestCall, const FieldServices& services,
                         movie_cleanup::State& movieCleanup, music_stream::State& musicStream,
                         bios_threads::Service& threads, StageWarp& stageWarp)
    : guestCall(guestCall), services(services), movieCleanup(movieCleanup), musicStream(musicStream),
      threads(threads), stageWarp(stageWarp) {}

void FrameDriver::stepFrame(Core& core, unsigned frame) {
    GuestRegisters& r = core.regs;
    // A parked step continues a pass whose first half has already run, so it still delivers a
    // field but skips the VSync setup, the buffer swap, the music dispatch and the pass counter.
    const bool parked = threads.updateParked;
    const bool busy = musicStream.pending() || movieCleanup.pending() || parked;
    if (!busy) {
        stageWarp.applyArmed(frame);
        psx::cpu::accountGuestInstructions(core, 2);
    }
    if (core.pendingWorkWord() != 0) psx::cpu::servicePendingWork(core);
    if (services.synchronizePresentation != nullptr) services.synchronizePresentation(core);
    if (!busy) {
        // The loop's `jal` to VSync with mode 0.
        r.r[kRa] = 0x80012050;
        r.r[kA0] = 0;
        psx::cpu::accountGuestInstructions(core, 2);
    }
    services.deliverField(core);

    if (!movieCleanup.ownsPicture() && !parked) {
        if (!musicStream.pending()) {
            r.r[kA0] = core.mem_r32(kCurrentBuffer);
            guest::call(core, guestCall, {0x80012060800eaad8, 4});
            r.r[kA0] = core.mem_r32(kCurrentBuffer) + 20;
            guest::call(core, guestCall, {0x80012070800ea880, 4});
            r.r[kA0] = core.mem_r32(kCurrentBuffer) + 156;
            guest::call(core, guestCall, {0x80012080800ea80c, 4});
            services.submitFrame(core);
            // Index 0 becomes 1, so the current buffer moves to 0x80166c10 + 160 = 0x80166cb0. The
            // table at offset 112 takes 12 * 4 = 48 bytes, up to the buffer's end, with its last
            // word at 156.
            const std::uint32_t index = core.mem_r32(kBufferIndex) ^ 1;
            store(core, kBufferIndex, index);
            store(core, kCurrentBuffer, kBuffer0 + kBufferBytes * index);
            // The new buffer's 12-word ordering table is cleared, and with it what the title spliced there.
            r.r[kA0] = kBuffer0 + 112 + kBufferBytes * index;
            r.r[kA1] = 12;
            guest::call(core, guestCall, {0x800120b8800ea714, 14});
            core.hostPackets().discard(kBuffer0 + 156 + kBufferBytes * index);
            guest::call(core, guestCall, {0x800120c0800168d8, 2});
            // The dispatcher is entered natively, so its return address and two instructions are
            // supplied by hand; a step that finds music pending skips this and does not charge
            // them again.
            r.r[kRa] = 0x800120c8;
            psx::cpu::accountGuestInstructions(core, 2);
        }
        // The XA/BGM dispatcher; while the music transaction still waits, the pass ends here.
        if (!musicStream.dispatchBeforeObjectsB(guestCall)) return;
        guest::call(core, guestCall, {0x800120d080012328, 2});
        guest::call(core, guestCall, {0x800120d880015e0c, 2});
        store(core, kPassCounter, core.mem_r32(kPassCounter) + 1);
    }

    // A false result means the update has not finished, and the tail calls wait for the step in
    // which it does.
    const bool completed = threads.runUpdateTasks([this, &core] {
        guest::call(core, guestCall, {0x800120ec80012600, 5});
    });
    if (movieCleanup.ownsPicture() || !completed) return;

    guest::call(core, guestCall, {0x800120f480014780, 2});
    r.r[kA0] = 0;
    guest::call(core, guestCall, {0x800120fc800ea20c, 2}); // DrawSync(0)
    guest::call(core, guestCall, {0x8001210480015e54, 2});
    guest::call(core, guestCall, {0x8001210c80016004, 2});
    r.r[kA0] = 0;
    guest::call(core, guestCall, {0x80012114800ea20c, 2});
    guest::call(core, guestCall, {0x8001211c80012454, 2});
}

} // namespace kr::frame
