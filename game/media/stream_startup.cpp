/*
 * Starts a movie stream for the guest, from the routine's set-up to the first decoded frame. run
 * takes ten arguments, replays the guest calls, hands the drive work to a CD service, checks the
 * position it reports and then polls for a frame; v0 is 0 when one came and 1 otherwise.
 * startNativeCdStream is the service the override uses: it programs the native controller, XA
 * reader and drive state, and leaves position and callbacks in guest memory. Time passes only
 * through the FieldWait, and the movie state is told when the stream begins and when it is
 * abandoned.
 */
#include "media/stream_startup.h"

#include "media/cd_controller.h"
#include "media/movie_cleanup.h"

#include "execution/bios_threads.h"
#include "execution/guest_execution.h"
#include "runtime/session.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <array>
#include <cstdlib>

namespace kr::stream_startup {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kS1;
using psx::cpu::kS2;
using psx::cpu::kS3;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-stream-startup";

constexpr std::uint32_t kDoubleSpeedWord = 0x800F1D88;
constexpr std::uint32_t kFilterBytes = 0x80175EE8;
constexpr std::uint32_t kStreamLba = 0x80139650;
constexpr std::uint32_t kPosition = 0x80139648;
constexpr std::uint32_t kStartMsf = 0x80139654;
constexpr std::uint32_t kFrameHeader = 0x801395F0;
constexpr std::uint32_t kFrameCount = 0x801395B0;
constexpr std::uint32_t kBufferIndex = 0x801395EC;
constexpr std::uint32_t kBuffers = 0x801395D4;

void charge(Core& core, std::uint32_t count) {
    psx::cpu::accountGuestInstructions(core, count);
}


// The routine's VSync(3) between the stream's steps.
void waitThreeFields(Core& core, FieldWait wait) {
    core.regs.r[kA0] = 3;
    for (int i = 0; i < 3; ++i) wait(core);
}

// Adds 6 for each full ten, which moves the tens into the high nibble: 59 becomes 59 + 30 = 89, or
// 0x59. Holds for 0 to 99.
std::uint8_t bcd(std::uint32_t v) {
    return static_cast<std::uint8_t>(v + (v / 10) * 6);
}

// A movie frame's width or height rounded to the nearest multiple of 16.
std::uint16_t roundToSixteen(std::uint16_t value) {
    // The game divides the signed sum, so a negative one rounds toward zero: -9 gives 0.
    const std::int32_t h = static_cast<std::int16_t>(value);
    // Halves go up: 247 gives 240, and 248 gives 256.
    return static_cast<std::uint16_t>(((h + 8) / 16) * 16);
}

} // namespace

void installReadCallbacks(Core& core, unsigned flags) {
    // Without 0x100 no word is written, so callbacks set earlier stay. Both flag words run builds
    // have 0x100 set and 0x20 clear, so the first word becomes 1.
    if ((flags & 0x100) == 0) return;
    core.mem_w32(0x8013E1C0, (flags & 0x20) == 0 ? 1 : 0, kStore);
    core.mem_w32(0x8011DC68, 0x800E8188, kStore);
    core.mem_w32(0x8011DD20, 0x800E80B0, kStore); // the streaming library's data-ready callback
}

// A start that succeeds spends nine fields: three after the reset, three after the filter and
// three after the read begins.
bool startNativeCdStream(Core& core, const StreamRequest& request, FieldWait wait) {
    Game* const game = core.game;
    if (game == nullptr) {
        tallow::error(kChannel, "STR startup requires a bound Game");
        return false;
    }
    cd_controller::reset(core);
    waitThreeFields(core, wait);

    const std::uint8_t file = core.mem_r8(request.filterAddress);
    const std::uint8_t channel = core.mem_r8(request.filterAddress + 1);
    // The XA reader is stopped before the filter changes and started again only once its new
    // location is set.
    game->xa.stop();
    game->cdController.setFilter(file, channel);
    waitThreeFields(core, wait);

    // Only the low byte is the mode: 0x1C8 gives 0xC8 and 0x148 gives 0x48. Bit 0x100 is for
    // installReadCallbacks.
    cd_controller::setMode(core, static_cast<unsigned char>(request.flags & 0xFF));
    std::array<std::uint8_t, 8> position{};
    // A failure here leaves the reset, filter and mode in force, but no position is written and no
    // read begins.
    if (!game->disc.subqPosition(request.lba, position.data())) {
        tallow::error(kChannel, "cannot resolve STR start LBA {} to a disc position", request.lba);
        return false;
    }
    for (std::uint32_t i = 0; i < position.size(); ++i) core.mem_w8(kPosition + i, position[i], kStore);
    // Disc time counts 75 sectors a second and puts LBA 0 at two seconds, hence the 150. LBA 1000
    // gives 1150, which is 0 minutes, 15 seconds and 25 sectors, stored as 00 15 25 in BCD.
    const std::uint32_t x = request.lba + 150;
    core.mem_w8(kStartMsf, bcd(x / 4500), kStore);
    core.mem_w8(kStartMsf + 1, bcd((x / 75) % 60), kStore);
    core.mem_w8(kStartMsf + 2, bcd(x % 75), kStore);
    // Done before beginRead, so the callbacks are in place when the first sector arrives.
    installReadCallbacks(core, request.flags);

    psx::cd::StockCdState& drive = game->stockCd;
    drive.position = static_cast<std::int32_t>(request.lba);
    drive.sectorCursor = 0;
    drive.sectorLba = -1;
    drive.streamActive = 1;
    drive.streamOrigin.reset();
    game->xa.setLoc(request.lba);
    game->xa.start();
    game->cdController.beginRead(request.lba);
    waitThreeFields(core, wait);
    return true;
}

void run(Core& core, Dispatcher dispatcher, FieldWait wait, CdStreamService cdStream,
         kr::movie_cleanup::State& movie) {
    if (dispatcher == nullptr || wait == nullptr || cdStream == nullptr) {
        tallow::error(kChannel, "STR startup requires dispatch, field, and CD services");
        std::abort();
    }
    // Paired with abandonStream on the failing path; after a success the stream stays begun.
    movie.beginStream();
    auto& r = core.regs.r;
    const std::uint32_t lba = r[kA0];
    const std::uint32_t a1 = r[kA1];
    const std::uint32_t a2 = r[kA2];
    const std::uint32_t a3 = r[kA3];
    r[kSp] -= 56;
    const std::uint32_t sp = r[kSp];
    core.mem_w32(sp + 44, r[kS3], kStore);
    core.mem_w32(sp + 40, r[kS2], kStore);
    core.mem_w32(sp + 36, r[kS1], kStore);
    core.mem_w32(sp + 32, r[kS0], kStore);
    core.mem_w32(sp + 48, r[kRa], kStore);
    std::array<std::uint32_t, 6> stackArgument{}; // arguments 5 to 10
    // The caller's fifth argument lies at its own sp + 16, which is sp + 72 once the 56-byte frame
    // is pushed; the tenth is at sp + 92.
    for (std::uint32_t i = 0; i < stackArgument.size(); ++i) stackArgument[i] = core.mem_r32(sp + 72 + 4 * i);
    const auto argument = [&](int n) { return stackArgument[static_cast<std::size_t>(n - 5)]; };
    r[kS3] = lba;
    r[kS2] = a1;
    r[kS1] = argument(5);
    r[kS0] = a3;

    core.mem_w32(0x801395E0, a2, kStore);
    for (std::uint32_t address : {kBufferIndex, 0x80139634u, 0x801441C0u, kFrameCount}) core.mem_w32(address, 0, kStore);
    core.mem_w32(kBuffers, argument(6), kStore);
    core.mem_w32(kBuffers + 4, argument(7), kStore);
    core.mem_w32(kBuffers + 8, argument(8), kStore);
    core.mem_w32(0x801395E4, argument(10), kStore);
    core.mem_w32(0x801395E8, argument(10), kStore);
    core.mem_w32(kDoubleSpeedWord, argument(9), kStore);
    charge(core, 39);

    r[kA0] = 0;
    guest::call(core, dispatcher, {0x800190F0, 0x80018824, 0});
    r[kA0] = 0;
    guest::call(core, dispatcher, {0x800ECDE0, 0x8001882C, 2});
    r[kA0] = 0x80019100;
    guest::call(core, dispatcher, {0x800ED084, 0x8001883C, 4});
    r[kA0] = a1;
    r[kA1] = argument(5);
    guest::call(core, dispatcher, {0x800E5A9C, 0x80018848, 3});
    r[kA0] = core.mem_r32(0x801395E4);
    r[kA1] = a1;
    r[kA2] = 0x0FFFFFFF;
    r[kA3] = 0x80019208;
    // The callee's fifth argument, in its stack slot; the first four are in a0 to a3.
    core.mem_w32(sp + 16, 0, kStore);
    guest::call(core, dispatcher, {0x800E8278, 0x8001886C, 9});
    guest::call(core, dispatcher, {0x800192F8, 0x80018874, 2});
    // Sets the file number only. The channel is the byte after it, which the CD service reads as
    // guest memory holds it.
    core.mem_w8(kFilterBytes, 1, kStore);
    r[kA0] = 127;
    guest::call(core, dispatcher, {0x80018FD0, 0x80018888, 5});
    r[kA0] = lba;
    r[kA1] = kStartMsf;
    guest::call(core, dispatcher, {0x800E61BC, 0x80018898, 4});

    bool up = false;
    core.mem_w32(kStreamLba, lba, kStore);
    // The two flag words differ only in bit 0x80, the double-speed bit of Setmode. The choice is
    // read back from guest memory, where argument 9 was stored.
    const StreamRequest request{lba, core.mem_r32(kDoubleSpeedWord) != 0 ? 0x1C8u : 0x148u, kFilterBytes};
    if (cdStream(core, request, wait)) {
        // This is kPosition + 5, the sixth of the eight position bytes startNativeCdStream stores.
        r[kA0] = 0x8013964D;
        guest::call(core, dispatcher, {0x800E62C0, 0x80018968, 4});
        // For LBA 1000, an answer from 980 to 1005 passes. Outside the window no frame is asked
        // for and the stream is abandoned.
        const std::uint32_t position = r[kV0];
        // The game compares unsigned: below LBA 20 the window's back edge wraps and nothing lies inside it.
        if (position >= lba - 20 && position <= lba + 5) {
            guest::call(core, dispatcher, {0x80019228, 0x8001899C, 2});
            // An answer of 0 means a frame is ready, with its data address at sp + 24 and its
            // header address at sp + 28. Each miss costs one wait, the last one included.
            for (std::uint32_t attempt = 0; attempt < kFrameTries; ++attempt) {
                r[kA0] = r[kSp] + 24;
                r[kA1] = r[kSp] + 28;
                guest::call(core, dispatcher, {0x800E83F4, 0x800189A8, 2});
                if (r[kV0] == 0) {
                    up = true;
                    break;
                }
                r[kA0] = 0;
                wait(core);
            }
        }
    }
    if (up) {
        // The first frame: its header kept, its size rounded, its picture decoded into the selected buffer.
        core.mem_w32(kFrameCount, core.mem_r32(kFrameCount) - 1, kStore);
        const std::uint32_t header = core.mem_r32(r[kSp] + 28);
        // Copied first, so the rounding below changes the kept header and not the one in the
        // stream's buffer.
        for (std::uint32_t i = 0; i < 32; ++i) core.mem_w8(kFrameHeader + i, core.mem_r8(header + i), kStore);
        for (std::uint32_t offset : {16u, 18u})
            core.mem_w16(kFrameHeader + offset, roundToSixteen(core.mem_r16(kFrameHeader + offset)), kStore);
        const std::uint32_t frame = core.mem_r32(r[kSp] + 24);
        const std::uint32_t selected = core.mem_r32(kBufferIndex);
        r[kA0] = frame;
        // The index picks one of the three buffer words stored from arguments 6 to 8, so it must
        // be 0 to 2.
        r[kA1] = core.mem_r32(kBuffers + 4 * selected);
        guest::call(core, dispatcher, {0x800ED574, 0x80018AA0, 12});
        r[kA0] = frame;
        guest::call(core, dispatcher, {0x800E8300, 0x80018AAC, 3});
        r[kV0] = 0;
    } else {
        movie.abandonStream();
        r[kV0] = 1;
    }
    // The saved registers are found through the live sp, so the guest calls must have left it
    // where the entry code put it.
    const std::uint32_t frameSp = r[kSp];
    r[kRa] = core.mem_r32(frameSp + 48);
    r[kS3] = core.mem_r32(frameSp + 44);
    r[kS2] = core.mem_r32(frameSp + 40);
    r[kS1] = core.mem_r32(frameSp + 36);
    r[kS0] = core.mem_r32(frameSp + 32);
    r[kSp] = frameSp + 56;
    charge(core, 8);
}

// Counts as one field only as long as the main side resumes this thread once per field.
void awaitField(Core&, kr::bios_threads::Service& threads) {
    threads.yieldToMain();
}

void awaitField(Core& core) {
    awaitField(core, kr::session(core).threads);
}

void run(Core* core) {
    if (core == nullptr) {
        tallow::error(kChannel, "STR startup received a null Core");
        std::abort();
    }
    // awaitField is overloaded; the cast picks the form that finds the threads through the
    // session.
    run(*core, kr::guest::callWithRegisterReturn, static_cast<FieldWait>(awaitField), startNativeCdStream,
        kr::session(*core).movieCleanup);
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kEntry, "stream_startup::startStr", static_cast<void (*)(Core*)>(run));
}

} // namespace kr::stream_startup
