// The I/O decoder: which register reaches which device, the interrupt controller, and the fatal fault for
// memory the model does not have.
#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"
#include "guest_fixture.h"
#include "psx/audio/spu.h"
#include "psx/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

TEST(IoDecoder, ReadRouting) {
    struct Case {
        std::uint32_t address;
        std::uint32_t width;
        std::uint32_t expected;
    };
    GuestMachine m;
    Game& g = m.game();
    // GPUREAD answers the GPU's information query.
    m.core().gpuDevice().gp1(0x10000007, 0);
    psx::audio::spu::write(0x1F801C00, 0x1111); // voice 0's left volume reads back
    psx::audio::spu::write(0x1F801DAA, 0x803F); // the SPU's status would mirror these; it is never seen
    // The counters are set at time 0 and read 5000 ticks later: 2 horizontal syncs on from 0x2345, and
    // root counter 2 at system clock / 8 with reset at its target.
    g.timing.hSyncCounterWrite(0x2345);
    g.timing.rootCounter2WriteMode(0x0208);
    g.timing.rootCounter2WriteTarget(0x1000);
    m.advanceClock(5000);
    g.hle.I_STAT = 0x005;
    g.hle.I_MASK = 0x40D;
    g.sio0.mode = 0x0D;
    g.sio0.control = 0x1003;
    g.sio0.baudReload = 0x88;
    m.core().dma.channels[2].madr = 0x80100000;
    m.core().dma.channels[2].bcr = 0x00040010;
    m.core().dma.channels[6].chcr = 0x00000002;
    m.core().dma.dicr = 0x00840000;

    const Case cases[] = {
        {0x1F801810, 4, 2},          // GPUREAD: the GPU version
        {0x1F801800, 1, 0x18},       // CD status: parameter FIFO empty, not full
        {0x1F801800, 4, 0x18181818}, // the 8-bit bus repeats the byte in every lane of a word
        {0x1F801800, 2, 0x1818},
        {0xBF801803, 1, 0xFF},       // CD interrupt enable after reset, through KSEG1
        {0x1F801824, 4, 0x80040000}, // MDEC status: output empty, idle, current block 4
        {0x1F801820, 4, 0},          // MDEC data
        {0x1F801C00, 2, 0x1111},     // SPU range
        {0x1F801DAE, 2, 0},          // SPU status
        {0x1F801110, 4, 0x2347},     // root counter 1
        {0x1F801120, 4, 625},        // root counter 2
        {0x1F801124, 4, 0x0208},     // its mode
        {0x1F801128, 4, 0x1000},     // its target
        {0x1F801100, 4, 0},          // root counter 0 is not modelled
        {0x1F801122, 2, 0},          // not a register of root counter 2
        {0x1F801070, 4, 0x005},      // I_STAT
        {0x1F801074, 4, 0x40D},      // I_MASK
        {0x1F801075, 1, 0x4},        // its second byte lane
        {0x1F801072, 2, 0},          // I_STAT's upper half
        {0x1F801048, 2, 0x0D},       // SIO0 mode
        {0x1F80104A, 2, 0x1003},     // SIO0 control
        {0x1F80104E, 2, 0x88},       // SIO0 baud
        {0x1F801042, 2, 0},          // SIO0 reserved
        {0x1F8010A0, 4, 0x00100000}, // DMA2 MADR: 24 bits
        {0x1F8010A4, 4, 0x00040010}, // DMA2 BCR
        {0x1F8010E8, 4, 0x00000002}, // DMA6 CHCR
        {0x1F8010A1, 1, 0x1000},     // MADR shifted to the byte lane; the load keeps its low byte
        {0x1F8010A6, 2, 0x0004},     // BCR's upper half
        {0x1F8010AC, 4, 0},          // the fourth word of a channel is no register
        {0x1F8010D0, 4, 0},          // channel 5 is not modelled
        {0x1F8010F0, 4, 0x07654321}, // DPCR
        {0x1F8010F1, 1, 0x076543},   // DPCR shifted to the byte lane; the load keeps its low byte
        {0x1F8010F6, 1, 0x84},       // DICR byte lane
        {0x1F000000, 4, 0},          // expansion area
        {0x1F802000, 4, 0xFFFFFFFF}, // expansion region 2: the open bus reads all ones
        {0x1F803FFF, 1, 0xFFFFFFFF},
        {0x1F804000, 4, 0},          // past it
        {0xBFC00000, 4, 0},          // BIOS area
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.core().io_read(c.address, c.width), c.expected) << std::hex << c.address;
    // GPUSTAT: ready for commands and DMA, not reading VRAM.
    const std::uint32_t gpustat = m.core().io_read(0x1F801814, 4);
    EXPECT_EQ(gpustat & 0x1C000000u, 0x14000000u);
    // A halfword or byte read of GPUSTAT takes the addressed lanes (a poll of the ready bits by halfword).
    EXPECT_EQ(m.core().io_read(0x1F801816, 2) & 0xFFFF, gpustat >> 16);
    EXPECT_EQ(m.core().io_read(0x1F801817, 1) & 0xFF, gpustat >> 24);
    EXPECT_EQ(m.core().io_read(0x1F801815, 1) & 0xFF, (gpustat >> 8) & 0xFF);
    EXPECT_EQ(m.core().gpuDevice().clockTicks(), std::optional<std::uint64_t>(5000))
        << "GPUSTAT advances the GPU to now";
}

TEST(IoDecoder, WriteRouting) {
    struct Case {
        std::uint32_t address;
        std::uint32_t value;
        std::uint32_t width;
        std::function<void(GuestMachine&)> check;
    };
    const Case cases[] = {
        {0x1F801814, 0x08000008, 4,
         [](GuestMachine& m) { EXPECT_TRUE(m.core().gpuDevice().displayArea().pal) << "GP1 0x08 chose PAL"; }},
        {0x1F801810, 0xE1000123, 4,
         [](GuestMachine& m) {
             // The word reached the GPU (its texture page) and the record in progress took the field.
             psx::gpu::GpuDevice& gpu = m.core().gpuDevice();
             EXPECT_EQ(gpu.drawState().pageX, 3 * 64);
             EXPECT_EQ(gpu.recordTap().recordInProgress().drawEntryField, std::optional<std::int32_t>(7));
         }},
        {0x1F801801, 0x1AB, 1,
         [](GuestMachine& m) {
             const psx::cd::CdController& cd = m.game().cdController;
             EXPECT_TRUE(cd.commandBusy) << "the byte went to the command register";
             EXPECT_EQ(cd.command, 0xAB);
         }},
        {0x1F801824, 0xE0000000, 4, [](GuestMachine&) { EXPECT_EQ(mdec_cur->Control, 0x60000000u); }},
        {0x1F801DA6, 0x1234, 2,
         [](GuestMachine& m) {
             EXPECT_EQ(m.core().dma.spuTransferAddress, 0x1234u * 8);
             EXPECT_EQ(spu_cur->RWAddr, 0x1234u * 4) << "the SPU's transfer address, in halfwords";
         }},
        {0x1F801D80, 0x3FFF, 2,
         [](GuestMachine& m) {
             EXPECT_EQ(spu_cur, m.game().spu.block()) << "the machine's own block";
             EXPECT_EQ(psx::audio::spu::read(0x1F801D80), 0x3FFFu) << "the main volume reads back";
         }},
        {0x1F801110, 0x12345, 4, [](GuestMachine& m) { EXPECT_EQ(m.game().timing.hSyncCounter(), 0x2345u); }},
        {0x1F801120, 0x10007, 4, [](GuestMachine& m) { EXPECT_EQ(m.game().timing.rootCounter2(), 7u); }},
        {0x1F801124, 0xF258, 4,
         [](GuestMachine& m) { EXPECT_EQ(m.game().timing.rootCounter2Mode(), 0x0258u); }},
        {0x1F801128, 0x12000, 4,
         [](GuestMachine& m) { EXPECT_EQ(m.game().timing.rootCounter2Target(), 0x2000u); }},
        {0x1F801048, 0xFFFF, 2, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.mode, 0x13F); }},
        {0x1F80104E, 0x12345, 4, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.baudReload, 0x2345); }},
        {0x1F80104A, 0xFFFF, 2, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.control, 0); }}, // reset bit
        {0x1F801074, 0xFFFFFFFF, 4,
         [](GuestMachine& m) {
             EXPECT_EQ(m.game().hle.I_MASK, 0x7FFu);
             EXPECT_EQ(m.core().pendingWorkWord() & 1, 1u);
         }},
        {0x1F8010F6, 0x80, 1, [](GuestMachine& m) { EXPECT_EQ(m.core().dma.dicr, 0x00800000u); }},
        // A narrow store reaches a 32-bit register as the whole word, the value in its lane.
        {0x1F8010F2, 0xBEEF, 2, [](GuestMachine& m) { EXPECT_EQ(m.core().dma.dpcr, 0xBEEF0000u); }},
        {0x1F801080, 0x80123456, 4,
         [](GuestMachine& m) { EXPECT_EQ(m.core().dma.channels[0].madr, 0x80123456u); }},
        {0x1F801081, 0x56, 1, [](GuestMachine& m) { EXPECT_EQ(m.core().dma.channels[0].madr, 0x5600u); }},
        // A CPU store hands over its whole source register, shifted to the addressed lane as the CPU puts it
        // on the bus: the bytes above the stored one come along, those that pass bit 31 are lost.
        {0x1F801081, 0x12345678, 1,
         [](GuestMachine& m) { EXPECT_EQ(m.core().dma.channels[0].madr, 0x34567800u); }},
        {0x1F8010F2, 0x12345678, 2, [](GuestMachine& m) { EXPECT_EQ(m.core().dma.dpcr, 0x56780000u); }},
        {0x1F801074, 0x12345678, 1, [](GuestMachine& m) { EXPECT_EQ(m.game().hle.I_MASK, 0x678u); }},
        {0x1F80104A, 0x12341003, 1, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.control, 0x1003u); }},
        {0x1F801086, 0x10, 2, [](GuestMachine& m) { EXPECT_EQ(m.core().dma.channels[0].bcr, 0x00100000u); }},
        {0x1F801075, 0x04, 1, [](GuestMachine& m) { EXPECT_EQ(m.game().hle.I_MASK, 0x400u); }},
        {0x1F801076, 0xFFFF, 2, [](GuestMachine& m) { EXPECT_EQ(m.game().hle.I_MASK, 0u); }},
        // The high byte of SIO0's 16-bit control register takes a byte stored at its address.
        {0x1F80104B, 0x10, 1, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.control, 0x1000); }},
        {0x1F801049, 0x01, 1, [](GuestMachine& m) { EXPECT_EQ(m.game().sio0.mode, 0x100); }},
        {0x1F801000, 0x1F000000, 4, [](GuestMachine&) {}},
        {0x1FC00000, 0x1, 4, [](GuestMachine&) {}},
    };
    for (const Case& c : cases) {
        GuestMachine m;
        m.advanceClock(7 * 566207); // the first tick of field 7
        m.core().dma.dicr = 0x007F0000;
        m.core().io_write(c.address, c.value, c.width);
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        c.check(m);
    }
}

TEST(IoDecoder, InterruptStatusAcknowledgesByZeroBits) {
    GuestMachine m;
    Hle& hle = m.game().hle;
    hle.I_STAT = 0x7FF;
    m.core().mem_w32(0x1F801070, 0xFFFFFFFF, psx::cpu::ExecutableWriteSource::cpu);
    EXPECT_EQ(hle.I_STAT, 0x7FFu);
    m.core().mem_w32(0x1F801070, 0x004, psx::cpu::ExecutableWriteSource::cpu);
    EXPECT_EQ(hle.I_STAT, 0x004u);
    // The latch runs first: a CD interrupt raised before the acknowledge is acknowledged by it too.
    m.game().cdController.irqLatch = true;
    hle.I_STAT = 0;
    m.core().mem_w32(0x1F801070, 0x7FB, psx::cpu::ExecutableWriteSource::cpu);
    EXPECT_EQ(hle.I_STAT, 0u);
}

TEST(IoDecoder, UnmodelledRegisterLogsOnlyTheIoLine) {
    GuestMachine m;
    LogCapture log;
    tallow::enable_channel("io", true);
    m.core().regs.pc = 0x80010000;
    m.core().regs.r[psx::cpu::kRa] = 0x80010100;
    EXPECT_EQ(m.core().mem_r32(0x1F801100), 0u);
    tallow::enable_channel("io", false);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.contains("read32 @ 0x1F801100 -> 0 (ra=80010100 pc=80010000)"));
}

// What the decoder tells a developer who enables its channels: one debug line per access, on the
// register's own channel.
TEST(IoDecoder, DebugLinesNameTheAccess) {
    struct Case {
        const char* channel;
        std::function<void(Core&)> access;
        const char* line;
    };
    const Case cases[] = {
        {"irq", [](Core& c) { c.io_read(0x1F801070, 4); },
         "[irq] r I_STAT = 0x005 (stat=0x005 mask=0x00D) ra=80010100"},
        {"irq", [](Core& c) { c.io_read(0x1F801074, 4); },
         "[irq] r I_MASK = 0x00D (stat=0x005 mask=0x00D) ra=80010100"},
        {"irq", [](Core& c) { c.io_write(0x1F801070, 0xFFFFF004, 4); },
         "[irq] w I_STAT 0x004: 0x005 -> 0x004 ra=80010100"},
        {"irq", [](Core& c) { c.io_write(0x1F801074, 0x8C, 4); }, "[irq] w I_MASK 0x08C ra=80010100"},
        {"sio", [](Core& c) { c.io_write(0x1F80104A, 0x1013, 2); },
         "[sio] w CTRL 1003 (raw 1013) ra=80010100"},
        {"cdcr", [](Core& c) { c.io_read(0xBF801800, 1); },
         "[cdcr] r[1800]=18 bank=0 status pc=80010000 ra=80010100"},
        {"cdcw", [](Core& c) { c.io_write(0x1F801800, 0x101, 1); },
         "[cdcw] w[1800]=01 bank=0 a0=801F0000 s1=00000005 pc=80010000 ra=80010100"},
        {"dmairq", [](Core& c) { c.io_write(0x1F8010F4, 0x00810000, 4); },
         "[dmairq] w DICR0[4] = 00810000 -> 00810000 (armed channel mask 01) ra=80010100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GuestMachine m;
        Core& core = m.core();
        m.game().hle.I_STAT = 0x005;
        m.game().hle.I_MASK = 0x00D;
        core.regs.pc = 0x80010000;
        core.regs.r[psx::cpu::kRa] = 0x80010100;
        core.regs.r[psx::cpu::kA0] = 0x801F0000;
        core.regs.r[psx::cpu::kS1] = 5;
        LogCapture log;
        tallow::enable_channel(c.channel, true);
        c.access(core);
        tallow::enable_channel(c.channel, false);
        EXPECT_EQ(log.count(c.line), 1u);
    }
}

TEST(IoDecoder, ByteReadAt0x1F801041IsTheSioDataRegister) {
    GuestMachine m;
    Sio0& sio = m.game().sio0;
    sio.rx = 0x5A;
    sio.rxReadyTick = 0;
    EXPECT_EQ(m.core().mem_r8(0x1F801041), 0x5A);
    EXPECT_EQ(sio.rx, -1);
}

TEST(IoDecoderDeath, UnmappedRamIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* text = "ABCDEFGH";
    EXPECT_DEATH(
        {
            GuestMachine m;
            m.core().mem_write(0x80001000, std::span(reinterpret_cast<const std::uint8_t*>(text), 9),
                               psx::cpu::ExecutableWriteSource::cpu);
            m.core().regs.r[psx::cpu::kA0] = 0x80001000;
            m.core().regs.pc = 0x80012340;
            m.core().mem_r32(0x80800000);
        },
        "string: a0=0x80001000 -> \"ABCDEFGH\"(.|\n)*FATAL: UNMAPPED RAM read32 @ 0x80800000 \\(phys "
        "0x00800000\\)");
    EXPECT_DEATH(
        {
            GuestMachine m;
            m.core().mem_w32(0x801FFFFE, 1, psx::cpu::ExecutableWriteSource::cpu);
        },
        "FATAL: UNMAPPED RAM write32 @ 0x801FFFFE");
}

} // namespace
