#pragma once
// A test machine for whole-machine capture and restore: a Game over a runtime whose title port the test
// sets (a fake whose payload is one u32 and whose refusals the test chooses), a card file in a temporary
// directory and a committed frame record, with helpers to capture and to rebuild an image with sections
// dropped or replaced.
#include "psx/state/machine_state.h"
#include "psx/state/native_state_port.h"
#include "psx/state/state_file.h"

#include "state_machine_fixture.h"
#include "temp_dir.h"

#include "tallow/cvar.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentrix::test {

// The machine's sections in write order.
inline const std::vector<std::string> kMachineSections = {
    "cpu", "ram",    "images", "scratchpad", "gte", "gpu",  "emu.spu", "emu.mdec",
    "cdc", "timing", "dma",    "hle",        "sio", "card", "cd"};

class FakePort : public psx::state::NativeStatePort {
public:
    std::string_view sectionName() const override { return "fake.port"; }
    std::uint32_t version() const override { return 2; }
    bool save(psx::platform::BlobWriter& w, std::string& error) const override {
        if (!refusal.empty()) {
            error = refusal;
            return false;
        }
        w.u32(value);
        return true;
    }
    bool load(psx::platform::BlobReader& r, std::string& error) override {
        ++loads;
        const std::uint32_t v = r.u32();
        if (!r.ok()) {
            error = "fake.port: short";
            return false;
        }
        value = v;
        return true;
    }
    void restored(Core&) override { ++restoredCalls; }

    std::string refusal;
    std::uint32_t value = 7;
    int loads = 0;
    int restoredCalls = 0;
};

class PortRuntime : public StateRuntime {
public:
    psx::state::NativeStatePort* nativeState(Core&) const override { return port; }
    psx::present::ReplayFrame* replayFrame(Core&) override { return replay; }
    FakePort* port = nullptr;
    psx::present::ReplayFrame* replay = nullptr;
};

class MachineStateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        card = tallow::cvar::find("ZENTRIX_CARD");
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->apply((dir / "card.mcr").string(), tallow::cvar::Layer::runtime));
        buildGame();
    }
    // A machine as a run has it once its first record was committed.
    void buildGame() {
        game = std::make_unique<Game>(runtime);
        game->presenter.host.completed = [](psx::present::PresentCompletion) {};
        // The machine's own SPU and MDEC blocks are current (and so powered) as in a running machine.
        game->spu.bind(game->core);
        game->mdecCore.bind();
        // The presenter has a state once a record was committed.
        psx::present::FrameRecord& r = game->framePresenter.freeSlot();
        r.reset(1, true);
        game->framePresenter.commitSealed(game->core, r, 1);
    }
    void TearDown() override {
        game->core.setCodeInvalidation(nullptr);
        game.reset();
        card->clear(tallow::cvar::Layer::runtime);
    }
    Bytes capture() {
        std::string error;
        std::optional<Bytes> image = psx::state::MachineState(*game).capture(error);
        EXPECT_TRUE(image) << error;
        return image.value_or(Bytes{});
    }
    // The image with sections dropped and one replaced (or added last).
    static Bytes rebuilt(const Bytes& image, const std::vector<std::string>& drop,
                         std::optional<std::pair<std::string, Bytes>> replace = std::nullopt) {
        psx::state::StateFile::OpenError error;
        std::optional<psx::state::StateFile> file = psx::state::StateFile::open(image, error);
        EXPECT_TRUE(file) << error;
        psx::state::StateImage out;
        bool replaced = false;
        for (const std::string& name : file->names()) {
            if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
            if (replace && replace->first == name) {
                out.add(name, replace->second);
                replaced = true;
            } else {
                out.add(name, *file->section(name));
            }
        }
        if (replace && !replaced) out.add(replace->first, replace->second);
        return out.bytes();
    }
    // The names of the sections whose payloads differ between two images (or that only one holds), so
    // that a failed comparison says where.
    static std::vector<std::string> differingSections(const Bytes& a, const Bytes& b) {
        psx::state::StateFile::OpenError error;
        std::optional<psx::state::StateFile> fa = psx::state::StateFile::open(a, error);
        std::optional<psx::state::StateFile> fb = psx::state::StateFile::open(b, error);
        if (!fa || !fb) return {"(not an image)"};
        std::vector<std::string> names = fa->names();
        for (const std::string& n : fb->names())
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        std::vector<std::string> differing;
        for (const std::string& n : names) {
            const auto pa = fa->section(n);
            const auto pb = fb->section(n);
            if (!pa || !pb || !std::equal(pa->begin(), pa->end(), pb->begin(), pb->end()))
                differing.push_back(n);
        }
        return differing;
    }
    // Runs the clock on to a later display field.
    void advanceToField(std::uint64_t field) {
        while (game->timing.displayField().field < field)
            game->timing.advanceGuestInstructionTicks(2000);
    }
    // Moves state the sections carry away from power-on.
    void stir(std::uint32_t seed) {
        game->core.regs.r[8] = 0x1234 + seed;
        game->core.ram[0x1000] = static_cast<std::uint8_t>(0x5A + seed);
        game->hle.I_MASK = 0x55 + seed;
        game->sio0.rx = static_cast<std::int32_t>(0x20 + seed);
        game->stockCd.position = 1000 + seed;
        game->cdController.index = seed & 3;
        game->core.dma.channels[2].madr = 0x80100000 + seed * 16;
    }

    TempDir dir;
    tallow::cvar::VarBase* card = nullptr;
    PortRuntime runtime;
    FakePort port;
    std::unique_ptr<Game> game;
};

} // namespace zentrix::test
