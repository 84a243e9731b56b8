#pragma once
// A machine with a code image, a thread service over it, and the game's three thread calls bound as host
// routines that hand their registers to the service, so small guest tasks can open, close and switch
// threads as the game's code does.
#include "execution/bios_threads.h"

#include "guest_fixture.h"
#include "log_capture.h"
#include "mips_asm.h"

#include "cpu/execution.h"
#include "cpu/image_identity.h"
#include "cpu/write_invalidation.h"
#include "psx/game/game.h"
#include "psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zentrix::test {

class ThreadsTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kImageBegin = 0x80010000;
    static constexpr std::uint32_t kImageEnd = 0x80040000;
    static constexpr std::uint32_t kCounter = 0x80050000; // a word the tasks count in
    static constexpr std::uint32_t kResult = 0x80050004;
    static constexpr std::uint32_t kTaskStack = 0x80180000;
    static constexpr std::uint32_t kTask1 = 0xff000001;

    void SetUp() override {
        core().imageCatalog().activate("test image", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        core().regs.r[mips::sp] = 0x801FFF00;
        core().regs.r[mips::gp] = 0x80090000;
        service = std::make_unique<kr::bios_threads::Service>(core());
        openTh = machine.hostRoutine([this](Core&) { service->openThreadCall(); });
        closeTh = machine.hostRoutine([this](Core&) { service->closeThreadCall(); });
        changeTh = machine.hostRoutine([this](Core&) { service->changeThreadCall(); });
    }
    void TearDown() override { service.reset(); }

    Core& core() { return machine.core(); }
    kr::bios_threads::Service& threads() { return *service; }
    kr::bios_threads::Service::Thread& slot(int n) { return service->threads[static_cast<std::size_t>(n)]; }

    // Writes guest words from `address` on.
    void code(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        const std::uint32_t begin = address;
        for (std::uint32_t word : words) {
            std::memcpy(core().ram + (address & 0x1FFFFF), &word, 4);
            address += 4;
        }
        psx::cpu::notifyExecutableWrite(core(), {begin, address}, psx::cpu::ExecutableWriteSource::debugger);
    }

    // A task that counts one in kCounter per turn and hands control back to main, for ever.
    void countingTask(std::uint32_t at) {
        using namespace mips;
        code(at, {lui(t1, kCounter >> 16), lw(t0, 0, t1), addiu(t0, t0, 1), sw(t0, 0, t1), lui(a0, 0xff00),
                  jal(changeTh), nop(), j(at), nop()});
    }

    // A task that spins `count` times (three instructions each), then hands control back to main; again
    // and again.
    void spinningTask(std::uint32_t at, std::int32_t count) {
        using namespace mips;
        code(at, {addiu(t0, zero, count), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), lui(a0, 0xff00),
                  jal(changeTh), nop(), j(at), nop()});
    }

    std::uint32_t word(std::uint32_t address) { return machine.ramWord(address); }

    GuestMachine machine;
    std::unique_ptr<kr::bios_threads::Service> service;
    std::uint32_t openTh = 0;
    std::uint32_t closeTh = 0;
    std::uint32_t changeTh = 0;
};

// What a thread service saves, the test failing if it cannot save.
inline std::vector<std::uint8_t> savedBlock(const kr::bios_threads::Service& service) {
    psx::platform::BlobWriter writer;
    std::string error;
    EXPECT_TRUE(service.save(writer, error)) << error;
    return writer.take();
}

} // namespace zentrix::test
