#pragma once
// A machine with the game's stage data written where the widened view reads it: the game mode, the
// stage's block count and the three scroll records.
#include "guest_fixture.h"

#include "widescreen/camera_layers.h"
#include "widescreen/view_bounds.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kr::test {

struct LayerSetup {
    bool active = true;
    std::uint8_t mode = 0;
    bool parallax = false;
    std::int16_t x = 0;
    std::uint8_t first = 0, last = 0;
};

class StageTest : public ::testing::Test {
protected:
    Core& core() { return machine.core(); }

    void w8(std::uint32_t address, std::uint8_t value) {
        core().mem_w8(address, value, psx::cpu::ExecutableWriteSource::debugger);
    }
    void w16(std::uint32_t address, std::int32_t value) {
        core().mem_w16(address, static_cast<std::uint16_t>(value), psx::cpu::ExecutableWriteSource::debugger);
    }

    void mode(std::uint8_t value) { w8(view_bounds::kGameMode, value); }

    // A stage of `blocks` blocks whose layer 0 covers it exactly, with the camera at x between its limits.
    void stage(std::int16_t camera, std::int16_t leftLimit, std::int16_t rightLimit, std::uint8_t speed = 0,
               std::uint8_t blocks = 32) {
        mode(view_bounds::kModeStage);
        w8(camera_layers::kStageBlockCount, blocks);
        layer(0, {true, 0, false, camera, 0, static_cast<std::uint8_t>(blocks - 1)});
        const std::uint32_t record = camera_layers::layerRecord(0);
        w16(record + camera_layers::kCameraLeftLimit, leftLimit);
        w16(record + camera_layers::kCameraRightLimit, rightLimit);
        w8(record + camera_layers::kCameraSpeed, speed);
    }

    void layer(int index, const LayerSetup& setup) {
        const std::uint32_t record = camera_layers::layerRecord(index);
        w8(record + camera_layers::kActive, setup.active ? 1 : 0);
        w8(record + camera_layers::kParallaxMode, setup.mode);
        w8(record + camera_layers::kParallaxActive, setup.parallax ? 1 : 0);
        w16(record + camera_layers::kX, setup.x);
        w8(record + camera_layers::kFirstBlock, setup.first);
        w8(record + camera_layers::kLastBlock, setup.last);
    }

    void camera(std::int16_t x) { w16(camera_layers::layerRecord(0) + camera_layers::kX, x); }

    zentrix::test::GuestMachine machine;
};

} // namespace kr::test
