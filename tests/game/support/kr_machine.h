#pragma once
// A machine over the title's own runtime: a Game built with kr::Runtime, so it holds a kr::Session, with a
// code image over [kKrImageBegin, kKrImageEnd) and helpers to write guest words and read back registers and
// the emulated clock. Tests of the title layer's parts write the game's data and stand-in routines at the
// game's addresses through it.
#include "mips_asm.h"

#include "cpu/execution.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "runtime/runtime.h"
#include "runtime/session.h"

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace zentrix::test {

// The game's loaded text, as the admitted boot executable spans it.
inline constexpr std::uint32_t kKrImageBegin = 0x80010000;
inline constexpr std::uint32_t kKrImageEnd = 0x8012f800;

class KrMachine {
public:
    KrMachine() {
        game_ = std::make_unique<Game>(runtime_);
        game_->spu.bind(game_->core);
        game_->mdecCore.bind();
        game_->xa.bindSamplePull();
        image_ = core().imageCatalog().activate("boot executable",
                                                {kKrImageBegin & 0x1FFFFFFF, kKrImageEnd & 0x1FFFFFFF}, 1);
        core().regs.r[mips::sp] = 0x801FFF00;
    }

    Game& game() { return *game_; }
    Core& core() { return game_->core; }
    kr::Runtime& runtime() { return runtime_; }
    kr::Session& session() { return kr::session(core()); }
    psx::cpu::ImageIdentity image() const { return image_; }

    // Writes guest words from `address` on, as a debugger would (translated code over them is dropped).
    void code(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t word : words) {
            core().mem_w32(address, word, psx::cpu::ExecutableWriteSource::debugger);
            address += 4;
        }
    }

    std::uint32_t reg(std::uint32_t index) const { return game_->core.regs.r[index]; }
    std::uint64_t ticks() const { return game_->timing.emulatedCpuTicks(); }

private:
    kr::Runtime runtime_;
    std::unique_ptr<Game> game_;
    psx::cpu::ImageIdentity image_;
};

} // namespace zentrix::test
