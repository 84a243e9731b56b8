#pragma once
// A machine for tests: a Game (and so a Core) over a plain title runtime, with a recorder of code
// invalidations, and helpers to load a PS-X EXE through the real loader and read RAM and registers back.
// Allocates the (large) Game on the heap.
#include "log_capture.h"

#include "cpu/execution.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/input/pad.h"
#include "psx/present/guest_widescreen.h"
#include "tallow/log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

// A title runtime that behaves as every default does until a test sets a field; it registers no override,
// and the code-module window, the audio tap, the pad buffers and port count, the packet pool, the title
// debug menu and the widescreen projection hook can be set.
class TestRuntime : public psx::game::GameRuntime {
public:
    GuestAddressRange window{};
    // The title's audio tap the sound pump feeds; none unless a test sets one.
    psx::game::TitleAudio* tap = nullptr;
    // Where deliverPad writes the field's pad bytes; nowhere unless a test sets it.
    psx::input::StockPadBuffers padBuffers{};
    int ports = 1;
    psx::game::TitleDebugMenu* menu = nullptr;
    // The packet pool the title declares; none unless a test sets one.
    std::optional<psx::gpu::PacketPoolExtent> pool;
    // The title's widescreen projection hook; none unless a test sets one.
    psx::present::GuestWidescreenProjection* projection = nullptr;
    void registerOverrides(Game&) override {}
    psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return projection; }
    std::optional<psx::gpu::PacketPoolExtent> packetPool(Core&) const override { return pool; }
    void deliverPad(Core& core, const psx::input::PadDelivery& delivery) override { padBuffers.deliver(core, delivery); }
    int padPorts() const override { return ports; }
    psx::game::TitleAudio* audio(Core&) const override { return tap; }
    psx::game::TitleDebugMenu* debugMenu() const override { return menu; }
    GuestAddressRange guestCodeModuleWindow() const override { return window; }
};

// Records every invalidation the machine asks for and passes it on to the sink it was put in front of
// (the machine's recompiler executor), so that translated code stays correct.
class RecordingInvalidation : public psx::cpu::CodeInvalidation {
public:
    psx::cpu::CodeInvalidation* next = nullptr;
    struct Call {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        psx::cpu::ExecutableWriteSource source{};
        bool all = false;
        friend bool operator==(const Call&, const Call&) = default;
    };
    void invalidateRange(std::uint32_t begin, std::uint32_t end,
                         psx::cpu::ExecutableWriteSource source) override {
        calls.push_back({begin, end, source, false});
        if (next != nullptr) next->invalidateRange(begin, end, source);
    }
    void invalidateAll(psx::cpu::ExecutableWriteSource source) override {
        calls.push_back({0, 0, source, true});
        if (next != nullptr) next->invalidateAll(source);
    }
    std::vector<Call> calls;
};

// Where one run through the executor ended. Guest programs of the tests talk to the test through `break n`:
// a run that ends at one has its code, read from the word before where the run goes on, so not for a break
// in a delay slot (the assembler puts the code in the upper ten bits of the 20-bit field).
struct GuestStop {
    psx::cpu::ExecutionResult exit{};
    std::uint32_t breakCode = 0; // meaningful only atBreak()
    bool atBreak() const { return exit.reason == psx::cpu::ExecutionExitReason::hostService; }
};

class GuestMachine {
public:
    GuestMachine();
    ~GuestMachine();

    Game& game() { return *game_; }
    Core& core() { return game_->core; }
    TestRuntime& runtime() { return runtime_; }
    RecordingInvalidation& invalidations() { return invalidation_; }

    // Reads the file and admits it as the boot executable through the title runtime's default admission
    // (the top-level PS-X EXE loader). A file that cannot be read fails the current test.
    psx::cpu::PsxExeLoadResult loadExe(const std::string& path);

    // Runs the Game's clock forward as guest instructions would (the serial port and the CD-ROM
    // controller are serviced on the way).
    void advanceClock(std::uint64_t ticks);
    std::uint64_t ticks() const { return game_->timing.emulatedCpuTicks(); }

    // Runs the guest through the machine's executor from pc until its first exit.
    GuestStop runUntilExit(std::uint32_t pc,
                           psx::cpu::ExecutionBudget budget = psx::cpu::ExecutionBudget{1u << 30, 1u << 30});

    std::uint32_t ramWord(std::uint32_t address) const;
    std::uint32_t reg(std::uint32_t index) const { return game_->core.regs.r[index]; }
    std::string cString(std::uint32_t address);

    // Binds host code as a guest routine: the answer is a guest address, in a small code image of its own
    // (from 0x8000D000), that runs the body through the Game's stock-service table and returns to ra. Tests
    // hand it to the kernel as an interrupt handler, verifier, event handler or callback, or to guest code
    // and host paths that call it as a guest routine.
    std::uint32_t hostRoutine(std::function<void(Core&)> body);
    // Writes an interrupt element at the address: handler at +4, verifier at +8.
    void interruptElement(std::uint32_t element, std::uint32_t handler, std::uint32_t verifier = 0);

private:
    TestRuntime runtime_;
    std::unique_ptr<Game> game_;
    RecordingInvalidation invalidation_;
    int hostRoutines_ = 0;
};

} // namespace zentrix::test
