/*
 * Builds a Game over the test runtime, makes its devices the current ones and lets a test load an
 * executable, move the clock, run guest code to its first exit and read RAM back. The invalidation
 * recorder is chained in front of the core's own sink from construction to destruction. Host
 * routines get guest addresses in one small image, and a single served function finds their bodies
 * in a process-wide map. Constructing a machine clears that map, so machines that use host
 * routines must not overlap.
 */
#include "guest_fixture.h"

#include <algorithm>

#include "cpu/recomp_executor.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace zentrix::test {

namespace {

constexpr std::uint32_t kHostRoutineBase = 0x8000D000;
constexpr int kHostRoutineMax = 32;

// The bodies of the current machine's host routines, by guest address: the stock-service table calls one
// plain function, which finds the body by the address being served.
std::map<std::uint32_t, std::function<void(Core&)>>& hostRoutineBodies() {
    // Outlives the machine: bodies and whatever they capture stay until the next GuestMachine
    // clears the map.
    static std::map<std::uint32_t, std::function<void(Core&)>> bodies;
    return bodies;
}

void serveHostRoutine(Core* core) {
    const auto it = hostRoutineBodies().find(core->regs.pc);
    if (it != hostRoutineBodies().end()) it->second(*core);
}

} // namespace

GuestMachine::GuestMachine() {
    hostRoutineBodies().clear();
    game_ = std::make_unique<Game>(runtime_);
    // The machine's own SPU and MDEC blocks and CD-audio source are current while it lives, as the frame
    // loop makes them for a running machine.
    game_->spu.bind(game_->core);
    game_->mdecCore.bind();
    game_->xa.bindSamplePull();
    // The core's own sink must be read before the recorder is set, or the recorder would forward
    // to itself without end.
    invalidation_.next = game_->core.codeInvalidation();
    game_->core.setCodeInvalidation(&invalidation_);
}

GuestMachine::~GuestMachine() {
    game_->core.setCodeInvalidation(invalidation_.next);
    // Members die in reverse order, which would destroy the recorder before the Game; ending the
    // Game here keeps the recorder and the runtime alive throughout its teardown.
    game_.reset();
}

psx::cpu::PsxExeLoadResult GuestMachine::loadExe(const std::string& path) {
    std::string error;
    const std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(path, error);
    if (!bytes) {
        ADD_FAILURE() << "cannot read " << path << ": " << error;
        return {};
    }
    return runtime_.admitExecutable(core(), *bytes);
}

void GuestMachine::advanceClock(std::uint64_t ticks) {
    while (ticks > 0) {
        // Each step must fit 32 bits, so a long span is cut up: 0x100000005 ticks run as
        // 0xFFFFFFFF and then 6.
        const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 0xFFFFFFFFu));
        game_->timing.advanceGuestInstructionTicks(step);
        ticks -= step;
    }
}

GuestStop GuestMachine::runUntilExit(std::uint32_t pc, psx::cpu::ExecutionBudget budget) {
    GuestStop stop;
    stop.exit = game_->core.recompExecutor().executeUntilExit(pc, budget);
    // The exit pc is already past the break, so its word is at pc - 4. Word 0x0005000D shifted
    // right by 6 is 0x1400, and by 10 more is 5, the code of `break 5`.
    if (stop.atBreak()) stop.breakCode = ((ramWord(stop.exit.pc - 4) >> 6) & 0xFFFFF) >> 10;
    return stop;
}

std::uint32_t GuestMachine::ramWord(std::uint32_t address) const {
    std::uint32_t value = 0;
    // Rounds down to a word: 0x80010006 reads the word at 0x80010004.
    std::memcpy(&value, game_->core.ram + mainRamOffset(address & ~3u), 4);
    return value;
}

std::uint32_t GuestMachine::hostRoutine(std::function<void(Core&)> body) {
    if (hostRoutines_ >= kHostRoutineMax) {
        ADD_FAILURE() << "more than " << kHostRoutineMax << " host routines";
        return 0;
    }
    // The first routine activates the image for all 32 slots at once, as physical addresses 0xD000
    // up to 0xD200.
    if (hostRoutines_ == 0)
        core().imageCatalog().activate(
            "host-routines",
            {kHostRoutineBase & 0x1FFFFFFF, (kHostRoutineBase & 0x1FFFFFFF) + 16 * kHostRoutineMax}, 0);
    // Slots are 16 bytes apart and never reused within a machine: the third routine is at
    // 0x8000D020.
    const std::uint32_t address = kHostRoutineBase + 16 * static_cast<std::uint32_t>(hostRoutines_++);
    hostRoutineBodies()[address] = std::move(body);
    EXPECT_TRUE(game_->platformHle.insert(address, serveHostRoutine));
    return address;
}

void GuestMachine::interruptElement(std::uint32_t element, std::uint32_t handler, std::uint32_t verifier) {
    // Writes all four words, so the first and the last become 0 whatever they held.
    for (std::uint32_t i = 0; i < 4; ++i)
        core().mem_w32(element + 4 * i, i == 1 ? handler : i == 2 ? verifier : 0,
                       psx::cpu::ExecutableWriteSource::native);
}

std::string GuestMachine::cString(std::uint32_t address) {
    char buffer[256];
    core().readCString(address, buffer, sizeof buffer);
    return buffer;
}

} // namespace zentrix::test
