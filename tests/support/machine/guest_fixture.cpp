#include "guest_fixture.h"

#include <algorithm>

#include "emucore/psx/mdec/mdec.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zentrix::test {

GuestMachine::GuestMachine() {
    resetFakeDevices();
    // Every machine starts from a powered-on decoder; the core's default block outlives a test.
    MDEC_BindState(nullptr);
    MDEC_Power();
    game_ = std::make_unique<Game>(runtime_);
    // The machine's own SPU block and CD-audio source are current while it lives, as the frame loop makes
    // them for a running machine.
    game_->spu.bind(game_->core);
    game_->xa.bindSamplePull();
    invalidation_.next = game_->core.codeInvalidation();
    game_->core.setCodeInvalidation(&invalidation_);
}

GuestMachine::~GuestMachine() {
    game_->core.setCodeInvalidation(invalidation_.next);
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
        const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 0xFFFFFFFFu));
        game_->timing.advanceGuestInstructionTicks(step);
        ticks -= step;
    }
}

std::uint32_t GuestMachine::ramWord(std::uint32_t address) const {
    std::uint32_t value = 0;
    std::memcpy(&value, game_->core.ram + mainRamOffset(address & ~3u), 4);
    return value;
}

std::string GuestMachine::cString(std::uint32_t address) {
    char buffer[256];
    core().readCString(address, buffer, sizeof buffer);
    return buffer;
}

} // namespace zentrix::test
