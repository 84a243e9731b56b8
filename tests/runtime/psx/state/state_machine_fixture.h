#pragma once
// A Game over a plain title runtime for the state sections' tests, with helpers to write a section into
// bytes and to patch a little-endian u32 in them.
#include "psx/game/game.h"
#include "psx/platform/blob_codec.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {

using Bytes = std::vector<std::uint8_t>;

class StateRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    std::optional<double> presentDeadline(Core&, psx::frame::FieldCadence) override { return std::nullopt; }
};

class StateMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        game->presenter.host.completed = [](psx::present::PresentCompletion) {};
    }
    Core& core() { return game->core; }

    template <typename Write>
    static Bytes written(Write&& write) {
        psx::platform::BlobWriter w;
        write(w);
        return w.take();
    }

    StateRuntime runtime;
    std::unique_ptr<Game> game;
};

inline void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace zentrix::test
