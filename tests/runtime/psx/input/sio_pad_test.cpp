// The SIO0 port answering a guest that polls the digital pad itself.
#include "guest_fixture.h"

#include <gtest/gtest.h>

namespace {

using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

TEST(Sio0, ByteTicks) {
    struct Case {
        std::uint16_t reload;
        std::uint16_t mode;
        std::uint64_t ticks;
    };
    // A byte takes 8 times the reload times a factor from the low two mode bits: 1 for 01, 16 for
    // 10, 64 for 11, so 0x88 with 0x0D gives 8 * 136 = 1088. Reloads of 0 and 2 would give 0 and
    // 16, and both come out as the minimum of 256.
    for (const Case c : {Case{0x88, 0x0D, 1088}, Case{0, 0x0D, 256}, Case{0x88, 0x0E, 8 * 0x88 * 16},
                         Case{0x88, 0x0F, 8 * 0x88 * 64}, Case{2, 0x0D, 256}}) {
        GuestMachine m;
        m.game().sio0.baudReload = c.reload;
        m.game().sio0.mode = c.mode;
        EXPECT_EQ(m.game().sio0.byteTicks(), c.ticks) << c.reload << " " << c.mode;
    }
}

TEST(Sio0, DigitalPadExchangeByteByByte) {
    GuestMachine m;
    Core& core = m.core();
    // Bit 0 clear is one button held; the mask goes out low byte first, which gives the 0xFE and
    // 0xFF at the end of the steps.
    m.game().pad.liveMask = 0xFFFE;
    m.game().hle.I_MASK = 1u << 7;
    core.mem_w16(0x1F80104E, 0x88, psx::cpu::ExecutableWriteSource::cpu);
    core.mem_w16(0x1F801048, 0x0D, psx::cpu::ExecutableWriteSource::cpu);
    core.mem_w16(0x1F80104A, 0x1003, psx::cpu::ExecutableWriteSource::cpu); // TX, select, port 1, ack IRQ

    struct Step {
        std::uint8_t sent;
        std::uint8_t reply;
        bool acknowledged;
    };
    // The last byte gets no acknowledge, because the exchange ends with it.
    const Step steps[] = {
        {0x01, 0xFF, true}, {0x42, 0x41, true}, {0x00, 0x5A, true}, {0x00, 0xFE, true}, {0x00, 0xFF, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "sent " << int{s.sent});
        // Cleared for each byte, so that bit 7 below can only come from this byte's acknowledge.
        m.game().hle.I_STAT = 0;
        core.mem_w8(0x1F801040, s.sent, psx::cpu::ExecutableWriteSource::cpu);
        EXPECT_EQ(core.mem_r8(0x1F801040), 0xFF) << "not readable before the byte time";
        // An empty receive register reads 0xFF, like the first and last replies, so it takes
        // status bit 1 to tell that no byte is there yet.
        EXPECT_EQ(core.mem_r16(0x1F801044) & 2, 0);
        m.advanceClock(1088);
        EXPECT_EQ(core.mem_r16(0x1F801044) & 3, 3) << "byte ready";
        EXPECT_EQ(core.mem_r8(0x1F801040), s.reply);
        // By 64 ticks after the byte its acknowledge must have arrived.
        m.advanceClock(64);
        const std::uint32_t stat = core.mem_r32(0x1F801070);
        EXPECT_EQ((stat >> 7) & 1, s.acknowledged ? 1u : 0u);
        if (s.acknowledged) {
            EXPECT_EQ(core.mem_r16(0x1F801044) & 0x280, 0x280) << "ack pulse and JOY_STAT bit 9";
            // This is 0x1003 with bit 4 added: it clears status bit 9 and keeps the port selected,
            // so the exchange goes on.
            core.mem_w16(0x1F80104A, 0x1013, psx::cpu::ExecutableWriteSource::cpu); // acknowledge
            EXPECT_EQ(core.mem_r16(0x1F801044) & 0x200, 0);
        }
        m.advanceClock(32);
    }
    EXPECT_EQ(m.game().sio0.position, -1);
}

// Each byte sent and each acknowledge is one debug line on channel "sio".
TEST(Sio0, TheExchangeIsLoggedOnChannelSio) {
    struct Case {
        std::uint16_t control;
        const char* sent;
        const char* acknowledge;
    };
    const Case cases[] = {
        {0x1003, "[sio] tx 01 -> rx FF ACK (pos 0, ctrl 1003, +1088 ticks)",
         "[sio] /ACK -> JOY_STAT#9 + I_STAT#7"},
        {0x0003, "[sio] tx 01 -> rx FF ACK (pos 0, ctrl 0003, +1088 ticks)",
         "[sio] /ACK (interrupt disabled)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        GuestMachine m;
        Sio0& sio = m.game().sio0;
        sio.baudReload = 0x88;
        sio.mode = 0x0D;
        sio.ctrlWrite(c.control);
        LogCapture log;
        tallow::enable_channel("sio", true);
        // Only the low byte goes out: 0x101 is logged as tx 01.
        sio.dataWrite(0x101);
        m.advanceClock(1088 + 64);
        sio.service();
        tallow::enable_channel("sio", false);
        EXPECT_EQ(log.count(c.sent), 1u);
        EXPECT_EQ(log.count(c.acknowledge), 1u);
        // Shifts bind before &, so this compares I_STAT bit 7 with control bit 12, the acknowledge
        // interrupt enable: 1 for 0x1003, 0 for 0x0003.
        EXPECT_EQ(m.game().hle.I_STAT >> 7 & 1, c.control >> 12 & 1);
    }
}

TEST(Sio0, OtherExchangesReadFFOrEndOnTheIdByte) {
    struct Case {
        std::uint16_t control;
        std::uint8_t second;
    };
    // Port 2 selected; and a command other than the button read after the address.
    for (const Case c : {Case{0x3003, 0x42}, Case{0x1003, 0x43}}) {
        GuestMachine m;
        Sio0& sio = m.game().sio0;
        sio.ctrlWrite(c.control);
        sio.dataWrite(0x01);
        sio.dataWrite(c.second);
        m.advanceClock(10000);
        const std::uint8_t reply = sio.dataRead();
        if (c.control & 0x2000) {
            EXPECT_EQ(reply, 0xFF);
            EXPECT_EQ(sio.ackTick, 0u);
        } else {
            // Command 0x43 still gets the id byte, but no acknowledge is left pending and position
            // returns to -1, its value outside an exchange.
            EXPECT_EQ(reply, 0x41) << "the reply stays, but the exchange ends";
            EXPECT_EQ(sio.ackTick, 0u);
            EXPECT_EQ(sio.position, -1);
        }
    }
}

TEST(Sio0, ResetClearsModeBaudAndControl) {
    GuestMachine m;
    Sio0& sio = m.game().sio0;
    sio.mode = 0x0D;
    sio.baudReload = 0x88;
    sio.ctrlWrite(0x1003);
    sio.dataWrite(0x01);
    // Bit 6 is the reset; it is not kept itself, so control is 0 afterwards.
    sio.ctrlWrite(0x0040);
    EXPECT_EQ(sio.control, 0);
    EXPECT_EQ(sio.mode, 0);
    EXPECT_EQ(sio.baudReload, 0);
    EXPECT_EQ(sio.rx, -1);
    EXPECT_EQ(sio.position, -1);
    // Deselecting ends an exchange too.
    sio.ctrlWrite(0x1003);
    sio.dataWrite(0x01);
    EXPECT_EQ(sio.position, 0);
    // This is 0x1003 without bit 1, the select.
    sio.ctrlWrite(0x1001);
    EXPECT_EQ(sio.position, -1);
}

} // namespace
