#include "media/fast_wait.h"

#include "runtime/session.h"
#include "title/enhancements.h"

#include "cpu/execution.h"
#include "cpu/write_invalidation.h"
#include "psx/config/config.h"
#include "psx/config/enhancement_gate.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/platform/spin_detector.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>

namespace kr::fast_wait {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kRa;
using psx::cpu::kSp;
using psx::cpu::kV0;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-fastwait";

// CD library commands and CdReady modes the loads use.
constexpr std::uint8_t kGetstat = 0x01;
constexpr std::uint8_t kSetloc = 0x02;
constexpr std::uint8_t kReadN = 0x06;
constexpr std::uint8_t kPause = 0x09;
constexpr std::uint8_t kSetmode = 0x0E;
constexpr std::uint32_t kReadyPoll = 1;
constexpr std::uint32_t kReadyData = 6;
constexpr std::uint8_t kDriveStatusReading = 2;
// The Setmode byte both CD setups put on their stack for CdControl.
constexpr std::uint8_t kLoadMode = 0xA0;

[[noreturn]] void refuse(const State& s, std::string_view subject, std::string_view reason) {
    tallow::error(kChannel, "{} refused: {} (request={} LBA={} bytes={} sectors={} phase={})", subject, reason,
                  s.request, s.lba, s.bytes, s.sectors, static_cast<unsigned>(s.phase));
    std::abort();
}

[[noreturn]] void refuseUnbound(std::string_view subject) {
    tallow::error(kChannel, "{} requires a bound Core/Game", subject);
    std::abort();
}

// A machine without the title's session is refused by the lookup itself, as at every other title entry.
State& stateOf(Core& core) {
    return session(core).fastWait;
}

// Every routine these wrappers step into is handed in by the override table (the game's own body behind
// its override, or the game's routine as a guest call that an override may still serve); one missing means
// the table was installed wrong, which no load can survive.
template <typename Body>
void requireBody(const State& s, const Body& body, std::string_view subject) {
    if (body == nullptr) refuse(s, subject, "original guest-body dispatcher is absent");
}

void charge(Core& core, std::uint32_t instructions) {
    psx::cpu::accountGuestInstructions(core, instructions);
}

// A native loop that polls a guest routine holds the field it began in: the frame driver takes no turn
// until the request routine returns, and no host-turn clock is armed to say so. Once the loop has polled
// past the end of that field, the host's turn is owed, and a loop that goes on polling for the spin
// detector's windows (ZENTRIX_SPIN_TICKS, ZENTRIX_SPIN_RUNS) ends the run as a guest spinning at `pc`
// would, instead of hanging the process with its window frozen.
class FieldHoldingPoll {
public:
    FieldHoldingPoll(Core& core, std::uint32_t pc) : core_(core), pc_(pc) {
        const auto& timing = core.game->timing;
        fieldEnd_ = timing.emulatedCpuTicks() + timing.ticksToNextField();
        instructions_ = timing.guestTicks();
    }

    void polled() {
        const auto& timing = core_.game->timing;
        const std::uint64_t now = timing.guestTicks();
        const auto work = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(now - instructions_, std::numeric_limits<std::uint32_t>::max()));
        instructions_ = now;
        const long ticks = psx::config::spin_ticks();
        const long runs = psx::config::spin_runs();
        const psx::platform::SpinLimits limits{
            ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0,
            static_cast<std::int32_t>(std::clamp<long>(runs, std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max()))};
        const psx::platform::SpinSample sample{pc_, timing.emulatedCpuTicks() >= fieldEnd_, work};
        if (psx::platform::sampleSpinDetector(spin_, sample, limits))
            psx::platform::spinFault(spin_.anchor, pc_, limits.window * static_cast<std::uint64_t>(limits.runs));
    }

private:
    Core& core_;
    std::uint32_t pc_;
    std::uint64_t fieldEnd_ = 0;
    std::uint64_t instructions_ = 0;
    psx::platform::SpinDetectorState spin_;
};

// The game's Setmode and Setloc of a CD setup: CdControl with the mode byte on the stack, then with the
// location. Both are answered at once on the issuing path. The archive setup loads its next CdReady mode
// in the delay slot behind the Setloc.
void setModeAndLocation(Core& core, const State& s, Routine cdControl, std::string_view subject,
                        std::uint32_t setmodeReturn, std::uint32_t setlocReturn, bool archive) {
    auto& r = core.regs.r;
    r[kA0] = kSetmode;
    r[kA1] = r[kSp] + 16;
    r[kRa] = setmodeReturn;
    r[kA2] = 0;
    charge(core, 4);
    cdControl(&core);
    charge(core, 2);
    if (r[kV0] == 0) refuse(s, subject, "native Setmode did not complete synchronously");
    r[kA0] = kSetloc;
    r[kA1] = kLocation;
    r[kRa] = setlocReturn;
    r[kA2] = 0;
    charge(core, 7);
    cdControl(&core);
    if (archive) r[kA0] = kReadyData;
    charge(core, 2);
    if (r[kV0] == 0) refuse(s, subject, "native Setloc did not complete synchronously");
}

} // namespace

bool enabled() {
    return psx::config::enh(fastWaitCvar());
}

void load_synchronously(Core* core, const SynchronousLoad& load) {
    if (core == nullptr || core->game == nullptr) refuseUnbound(load.name);
    Core& c = *core;
    State& s = stateOf(c);
    if (load.issuer == nullptr || load.readyCallback == nullptr)
        refuse(s, load.name, "original guest-body dispatcher is absent");
    if (!enabled()) {
        load.issuer(core);
        return;
    }
    if (s.phase != kIdle) refuse(s, load.name, "nested synchronous request");
    s.request = c.regs.r[kA0];
    if (s.request >= kRequestCount)
        refuse(s, "synchronous request", "request id is not an 8-bit retail table index");
    const std::uint32_t entry = kRequestTable + kRequestEntryBytes * s.request;
    s.lba = c.mem_r32(entry);
    s.bytes = c.mem_r32(entry + 4);
    if (s.bytes == 0) refuse(s, "synchronous request", "retail request table reports zero bytes");
    if (s.bytes >= 0xFFFFF801u)
        refuse(s, "synchronous request", "retail request byte count overflows sector rounding");
    s.sectors = 0;
    s.phase = kIssuing;
    load.issuer(core);
    if (c.mem_r32(kReadyCallbackWord) != load.expectedCallback)
        refuse(s, load.name, "issuer registered an unexpected ready callback");
    if (c.mem_r8(kRequestState) != 1) refuse(s, load.name, "issuer did not enter retail state 1");

    const GuestRegisters issued = c.regs;
    const std::uint32_t count = (s.bytes + 2047) / 2048;
    if (std::uint64_t{s.lba} + count > (std::uint64_t{1} << 32))
        refuse(s, load.name, "retail request LBA range overflows");
    s.phase = kDelivering;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!c.game->disc.readRaw(s.lba + i, s.sector.data(), kRawSectorBytes))
            refuse(s, load.name, "disc backend could not read a required raw sector");
        s.cursor = kFirstSectorByte;
        load.readyCallback(core);
        c.regs = issued;
        s.sectors += 1;
        if (load.postprocess != nullptr) {
            for (std::uint32_t calls = 0; calls < kMaxPostprocessCalls && c.mem_r8(kRingPending) != 0; ++calls) {
                load.postprocess(core);
                c.regs = issued;
            }
            if (c.mem_r8(kRingPending) != 0)
                refuse(s, load.name, "archive postprocess ring did not drain within its 16-slot bound");
            if (c.mem_r8(kRingProducer) != c.mem_r8(kRingConsumer))
                refuse(s, load.name, "archive postprocess producer and consumer counts diverged");
        }
        if (i + 1 < count && c.mem_r8(kRequestState) == 2)
            refuse(s, load.name, "guest callback completed before the table-derived byte length");
    }
    if (c.mem_r8(kRequestState) != 2)
        refuse(s, load.name, "guest callback did not publish terminal state 2 at the table-derived bound");
    s.phase = kIdle;
    s.completed += 1;
    tallow::info(kChannel, "{} completed synchronously: request {} LBA {} bytes {} sectors {}", load.name, s.request,
                 s.lba, s.bytes, s.sectors);
}

namespace {

// The frame both CD setups open: 32 bytes of stack holding the return address and the load mode, the
// location buffer and the first sector's LBA as the issue-location arguments, the setup word cleared.
std::uint32_t openSetupFrame(Core& core, bool clearRequestState) {
    auto& r = core.regs.r;
    r[kSp] -= 32;
    const std::uint32_t sp = r[kSp];
    r[kA1] = kLocation;
    r[kA0] = core.mem_r32(kSetupLba);
    r[kV0] = kLoadMode;
    core.mem_w32(sp + 24, r[kRa], kStore);
    core.mem_w8(sp + 16, kLoadMode, kStore);
    if (clearRequestState) core.mem_w8(kRequestState, 0, kStore);
    core.mem_w32(kSetupWord, 0, kStore);
    return sp;
}

// CdReady(a0, 0) until the drive answers 0, in polling mode after the first call, each call returning to
// `returnAddress`.
void pollReady(Core* core, Routine cdReady, std::uint32_t returnAddress) {
    auto& r = core->regs.r;
    do {
        r[kA1] = 0;
        r[kRa] = returnAddress;
        charge(*core, 2);
        cdReady(core);
        r[kA0] = kReadyPoll;
        charge(*core, 2);
    } while (r[kV0] != 0);
}

} // namespace

void direct_cd_setup(Core* core, Super super, Routine issueLocation, Routine cdReady, Routine cdControl,
                     Routine publishReady) {
    constexpr std::string_view kSubject = "direct CD setup";
    if (core == nullptr || core->game == nullptr) refuseUnbound(kSubject);
    Core& c = *core;
    State& s = stateOf(c);
    requireBody(s, super, kSubject);
    if (!enabled() || s.phase == kIdle) {
        super(core);
        return;
    }
    requireBody(s, issueLocation, "direct CD setup issue-location");
    requireBody(s, cdReady, "direct CD setup CdReady");
    requireBody(s, cdControl, "direct CD setup CdControl");
    requireBody(s, publishReady, "direct CD setup callback publication");
    auto& r = c.regs.r;

    const std::uint32_t sp = openSetupFrame(c, true);
    r[kRa] = 0x800139A0;
    charge(c, 14);
    issueLocation(core);

    c.mem_w32(kSetupLba, c.mem_r32(kSetupLba) - 1, kStore);
    r[kA0] = kReadyPoll;
    charge(c, 7);
    pollReady(core, cdReady, 0x800139C4);

    setModeAndLocation(c, s, cdControl, kSubject, 0x800139DC, 0x80013A00, false);
    r[kRa] = 0x80013A10;
    charge(c, 2);
    publishReady(core);

    r[kRa] = c.mem_r32(sp + 24);
    r[kSp] = sp + 32;
    charge(c, 4);
}

void archive_cd_setup(Core* core, Super super, Routine issueLocation, Routine status, Routine cdReady,
                      Routine cdControl) {
    constexpr std::string_view kSubject = "archive CD setup";
    if (core == nullptr || core->game == nullptr) refuseUnbound(kSubject);
    Core& c = *core;
    State& s = stateOf(c);
    requireBody(s, super, kSubject);
    if (!enabled() || s.phase == kIdle) {
        super(core);
        return;
    }
    requireBody(s, issueLocation, "archive CD setup issue-location");
    requireBody(s, status, "archive CD setup status");
    requireBody(s, cdReady, "archive CD setup CdReady");
    requireBody(s, cdControl, "archive CD setup CdControl");
    auto& r = c.regs.r;

    const std::uint32_t sp = openSetupFrame(c, false);
    r[kRa] = 0x80013DD8;
    charge(c, 12);
    issueLocation(core);

    // The drive must no longer report its shell open (status bit 0x40). A drive that never does keeps
    // the game here as it would on the console, until the spin detector, when it is on, ends the run.
    FieldHoldingPoll poll(c, 0x80013DE0);
    do {
        r[kRa] = 0x80013DE0;
        charge(c, 2);
        status(core);
        r[kV0] &= 0x40;
        r[kA0] = kReadyPoll;
        charge(c, 3);
        poll.polled();
    } while (r[kV0] != 0);
    pollReady(core, cdReady, 0x80013DF4);

    setModeAndLocation(c, s, cdControl, kSubject, 0x80013E0C, 0x80013E30, true);
    do {
        r[kA1] = 0;
        r[kA2] = 0;
        r[kRa] = 0x80013E44;
        charge(c, 3);
        cdReady(core);
        r[kA0] = kReadyData;
        charge(c, 2);
    } while (r[kV0] == 0);

    r[kV0] = 1;
    c.mem_w8(kRequestState, 1, kStore);
    r[kRa] = c.mem_r32(sp + 24);
    r[kSp] = sp + 32;
    charge(c, 7);
}

void loading_presentation_wait(Core* core, Super super) {
    if (!enabled()) {
        super(core);
        return;
    }
    stateOf(*core).removedWaits += 1;
    tallow::debug(kChannel, "removed retail loading-presentation wait 0x{:08X}", kLoadingPresentationWait);
}

void cd_ready(Core* core, Super super) {
    const State& s = stateOf(*core);
    if (s.phase == kIdle) {
        super(core);
        return;
    }
    const std::uint32_t mode = core->regs.r[kA0];
    if (mode == kReadyData && s.phase == kIssuing) {
        core->regs.r[kV0] = 1;
    } else if (mode == kReadyPoll) {
        core->regs.r[kV0] = s.phase == kDelivering ? 1 : 0;
    } else {
        refuse(s, "CdReady", "unexpected synchronous mode");
    }
}

void cd_control(Core* core, Super super, bool blocking) {
    const State& s = stateOf(*core);
    if (s.phase == kIdle) {
        super(core);
        return;
    }
    auto& r = core->regs.r;
    const std::uint8_t command = static_cast<std::uint8_t>(r[kA0]);
    if (blocking) {
        if (command != kGetstat && command != kPause)
            refuse(s, "CdControlB", "unexpected command in synchronous loader scope");
        if (r[kA2] != 0) core->mem_w8(r[kA2], kDriveStatusReading, kStore);
    } else if (command != kSetloc && command != kReadN && command != kPause && command != kSetmode) {
        refuse(s, "CdControl", "unexpected command in synchronous loader scope");
    }
    r[kV0] = 1;
}

void cd_get_sector(Core* core, Super super) {
    State& s = stateOf(*core);
    if (s.phase == kIdle) {
        super(core);
        return;
    }
    if (s.phase == kIssuing) refuse(s, "CdGetSector", "sector requested outside callback delivery");
    auto& r = core->regs.r;
    const std::uint32_t words = r[kA1];
    if (words > kMaxSectorWords || s.cursor + 4ull * words > kRawSectorBytes)
        refuse(s, "CdGetSector", "guest callback read beyond the current raw sector");
    const std::uint32_t bytes = 4 * words;
    // Wherever the guest points it, as the game's own copy loop would store it: a span past the end of RAM
    // continues in its mirror, and one among the devices reaches them through the memory map.
    core->mem_write(r[kA0], std::span<const std::uint8_t>(s.sector).subspan(s.cursor, bytes), kStore);
    s.cursor += bytes;
    r[kV0] = 1;
}

} // namespace kr::fast_wait
