// The emu.spu and emu.mdec sections and EmuDeviceState on test machines: the payloads' heads, every
// refusal with its text, the field run after the SPU stream, which machine's blocks end up bound, and a
// loaded SPU's interrupt reaching its machine.
#include "psx/state/emu_device_state.h"

#include "emucore/psx/spu/spu.h"
#include "psx/audio/spu.h"

#include "core_stream_entries.h"
#include "reserved_pages.h"
#include "state_machine_fixture.h"

#include <cstring>
#include <span>

#include <sys/mman.h>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

class EmuSectionTest : public StateMachineTest {
protected:
    Bytes spu(Game& g) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(writeSpu(g, w, error)) << error;
        return w.take();
    }
    Bytes mdec(Game& g) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(writeMdec(g, w, error)) << error;
        return w.take();
    }
};

TEST_F(EmuSectionTest, PayloadsBeginWithTheirChunks) {
    const Bytes s = spu(*game);
    ASSERT_GT(s.size(), 40u);
    EXPECT_EQ(s[0], 1);
    const std::uint32_t n = s[1] | s[2] << 8 | s[3] << 16 | std::uint32_t{s[4]} << 24;
    EXPECT_EQ(s.size(), 35u + n);
    EXPECT_EQ(std::memcmp(s.data() + 5, "SPU", 3), 0);
    for (int i = 8; i < 37; ++i)
        EXPECT_EQ(s[static_cast<std::size_t>(i)], 0) << i;
    const Bytes m = mdec(*game);
    EXPECT_EQ(std::memcmp(m.data(), "MDEC", 4), 0);
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(m[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(m.size(), 36u + (m[32] | m[33] << 8 | m[34] << 16 | std::uint32_t{m[35]} << 24));
}

TEST_F(EmuSectionTest, SaveLoadSaveIsIdentity) {
    // A running machine's SPU has been powered on, which derives its voices' envelope steps.
    game->spu.bind(game->core);
    game->spu.fieldStart = 123456;
    game->spu.fieldClocks = 5000;
    game->spu.keyLatches = {1, 2, 3, 4};
    const Bytes s = spu(*game);
    const Bytes m = mdec(*game);
    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    std::string error;
    BlobReader rs(s);
    ASSERT_TRUE(readSpu(*other, rs, error)) << error;
    BlobReader rm(m);
    ASSERT_TRUE(readMdec(*other, rm, error)) << error;
    EXPECT_EQ(spu(*other), s);
    EXPECT_EQ(mdec(*other), m);
    EXPECT_EQ(other->spu.fieldStart, 123456u);
    EXPECT_TRUE(other->spu.isBound()) << "the loaded machine's block stays bound";
    EXPECT_EQ(other->spu.core, &other->core);
    EXPECT_TRUE(other->mdecCore.isBound());
}

TEST_F(EmuSectionTest, Refusals) {
    const Bytes s = spu(*game);
    const Bytes m = mdec(*game);
    const std::uint32_t n = s[1] | s[2] << 8 | s[3] << 16 | std::uint32_t{s[4]} << 24;
    Bytes longN = s;
    putU32(longN, 1, static_cast<std::uint32_t>(s.size()));
    Bytes zeroN{1, 0, 0, 0, 0};
    Bytes fieldCut(s.begin(), s.begin() + 5 + n + 4 * 2 + 2 + 8);
    Bytes negative = s;
    putU32(negative, 5 + n + 18, 0xFFFFFFFF);
    Bytes spuChunk(s.begin() + 5, s.begin() + 5 + n);
    // A value a core refuses, stored in its chunk, and field runs the device refuses.
    Bytes spuAvail = s;
    patchCoreStream(std::span(spuAvail).subspan(5), "Voices[3].DecodeAvail", 33);
    Bytes mdecCoeff = m;
    patchCoreStream(mdecCoeff, "CoeffIndex", 64);
    Bytes longField = s;
    putU32(longField, 5 + n + 18, 680825);
    Bytes longWait = s;
    putU32(longWait, 5 + n + 26, 769);
    const struct {
        const char* what;
        bool spuSection;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"empty spu", true, {}, "emu.spu section layout 0, this build writes 1"},
        {"three bytes", true, {1, 2, 3}, "the emu.spu section is 3 bytes and did not decode (3 consumed)"},
        {"N beyond", true, longN, "the emu.spu section is " + std::to_string(s.size()) + " bytes and did not decode (5 consumed)"},
        {"N 0", true, zeroN, "Emu SPU section is empty"},
        {"field run cut after the u64", true, fieldCut, "emu.spu section: the SPU's field run does not decode"},
        {"negative field clocks", true, negative, "emu.spu section: the SPU's field run does not decode"},
        {"a voice with more samples than its ring", true, spuAvail,
         "Emu SPU_StateAction could not read its section (Voices[3].DecodeAvail 33, above 32)"},
        {"a field longer than the pump opens", true, longField,
         "emu.spu section: the SPU's field run carries fieldClocks 680825, above 680824"},
        {"a wait longer than a sample step", true, longWait,
         "emu.spu section: the SPU's field run carries clocksToNextStep 769, above 768"},
        {"empty mdec", false, {}, "Emu MDEC section is empty"},
        {"mdec with a coefficient past its block", false, mdecCoeff,
         "Emu MDEC_StateAction could not read its section (CoeffIndex 64, above 63)"},
        {"mdec holding the SPU chunk", false, spuChunk,
         "Emu MDEC_StateAction could not read its section (" + std::to_string(n) + " bytes offered)"},
    };
    for (const auto& c : cases) {
        game->spu.fieldClocks = 77;
        const Bytes spuBefore = spu(*game);
        const Bytes mdecBefore = mdec(*game);
        BlobReader r(c.bytes);
        std::string error;
        EXPECT_FALSE(c.spuSection ? readSpu(*game, r, error) : readMdec(*game, r, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(spu(*game), spuBefore) << c.what << ": the SPU changed";
        EXPECT_EQ(mdec(*game), mdecBefore) << c.what << ": the MDEC changed";
    }
}

// Bytes after a core's chunk inside its stream, and bytes after the field run, are not read: the payloads
// load as they would without them.
TEST_F(EmuSectionTest, BytesAfterTheChunksAndTheFieldRunAreIgnored) {
    game->spu.bind(game->core);
    game->spu.fieldStart = 4321;
    game->spu.fieldClocks = 99;
    const Bytes s = spu(*game);
    const Bytes m = mdec(*game);
    const std::uint32_t n = s[1] | s[2] << 8 | s[3] << 16 | std::uint32_t{s[4]} << 24;
    // The SPU stream three bytes longer than its chunk, the field run after it, then two bytes more.
    Bytes spuTails(s.begin(), s.begin() + 5 + n);
    spuTails.insert(spuTails.end(), {0x53, 0x50, 0x55});
    spuTails.insert(spuTails.end(), s.begin() + 5 + n, s.end());
    spuTails.insert(spuTails.end(), {0xEE, 0xEE});
    putU32(spuTails, 1, n + 3);
    Bytes mdecTail = m;
    mdecTail.insert(mdecTail.end(), 40, 0xEE);

    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    std::string error;
    BlobReader rs(spuTails);
    ASSERT_TRUE(readSpu(*other, rs, error)) << error;
    BlobReader rm(mdecTail);
    ASSERT_TRUE(readMdec(*other, rm, error)) << error;
    EXPECT_EQ(spu(*other), s);
    EXPECT_EQ(mdec(*other), m);
    EXPECT_EQ(other->spu.fieldStart, 4321u);
}

TEST_F(EmuSectionTest, SavingASecondMachineLeavesItsBlocksBound) {
    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    game->spu.bind(game->core);
    EmuDeviceState state;
    std::string error;
    ASSERT_TRUE(state.save(other->core, EmuDevice::SPU, error)) << error;
    EXPECT_TRUE(other->spu.isBound());
    EXPECT_EQ(other->spu.core, &other->core);
    EXPECT_FALSE(other->spu.powered()) << "binding for a state never powers the core on";
    EXPECT_FALSE(state.bytesOut().empty());
    state.clear();
    EXPECT_TRUE(state.bytesOut().empty());
}

// A payload refused for its field run leaves the SPU as it was, but bound for the machine, as every load
// that got past an empty stream leaves it.
TEST_F(EmuSectionTest, AFieldRunRefusalLeavesTheMachinesBlockBound) {
    game->spu.bind(game->core);
    Bytes s = spu(*game);
    putU32(s, s.size() - 12, 0x80000000); // the field's length, negative
    StateRuntime otherRuntime;
    auto other = std::make_unique<Game>(otherRuntime);
    const Bytes before = spu(*other);
    game->spu.bind(game->core);
    other->spu.core = nullptr;
    ASSERT_FALSE(other->spu.isBound());
    BlobReader r(s);
    std::string error;
    EXPECT_FALSE(readSpu(*other, r, error));
    EXPECT_EQ(error, "emu.spu section: the SPU's field run does not decode");
    EXPECT_TRUE(other->spu.isBound());
    EXPECT_EQ(other->spu.core, &other->core);
    EXPECT_FALSE(other->spu.powered());
    EXPECT_EQ(spu(*other), before);
}

// A machine whose SPU plays a one-shot block (the end flag without repeat) with the interrupt address inside
// it is saved just after the key-on, the section patched, and loaded into a second machine. There the game
// acknowledges whatever interrupt the load raised, arms the SPU's interrupt (SPUCNT |= 0x40) and runs a
// field: interrupt 9 comes, the voice's ENDX bit is set, and what the machine then saves loads again. The
// load holds the interrupt flag clear while SPUCNT's interrupt bit is, and the interrupt address to 18 bits.
TEST_F(EmuSectionTest, ALoadedSpuRaisesItsInterruptWhenTheGameArmsIt) {
    const auto spuWrite = [](std::uint32_t offset, std::uint32_t value) {
        psx::audio::spu::write(0x1F801C00 + offset, value);
    };
    game->spu.bind(game->core);
    spuWrite(0x1A6, 0x1000 / 4);
    spuWrite(0x1A8, 0x0104); // shift 4, filter 0, end flag
    for (int i = 0; i < 7; ++i)
        spuWrite(0x1A8, 0x7351);
    spuWrite(0x1A4, 0x1004 / 4);
    spuWrite(0x1AA, 0xC040);
    spuWrite(0x30, 0x3FFF);
    spuWrite(0x32, 0x3FFF);
    spuWrite(0x34, 0x1000);
    spuWrite(0x36, 0x1000 / 4);
    spuWrite(0x38, 0x00FF);
    spuWrite(0x188, 1u << 3);
    const Bytes s = spu(*game);

    const struct {
        const char* what;
        std::vector<std::pair<const char*, std::uint32_t>> stored;
    } cases[] = {
        {"as saved", {}},
        {"a raised flag with the interrupt bit clear", {{"SPUControl", 0xC000}, {"IRQAsserted", 1}}},
        {"an interrupt address past sound RAM", {{"IRQAddr", 0x41004}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = s;
        for (const auto& [name, value] : c.stored)
            patchCoreStream(std::span(bytes).subspan(5), name, value);
        StateRuntime otherRuntime;
        auto other = std::make_unique<Game>(otherRuntime);
        BlobReader r(bytes);
        std::string error;
        ASSERT_TRUE(readSpu(*other, r, error)) << error;

        other->hle.I_STAT = 0;
        spuWrite(0x1AA, psx::audio::spu::read(0x1F801DAA) | 0x40);
        psx::audio::spu::beginField(0, 566203);
        psx::audio::spu::finishField(566203);
        EXPECT_NE(other->hle.I_STAT & (1u << 9), 0u) << "interrupt 9 never came";
        EXPECT_NE(psx::audio::spu::read(0x1F801D9C) & (1u << 3), 0u)
            << "the voice never reached its end flag";

        const Bytes saved = spu(*other);
        StateRuntime thirdRuntime;
        auto third = std::make_unique<Game>(thirdRuntime);
        BlobReader again(saved);
        EXPECT_TRUE(readSpu(*third, again, error)) << error;
        EXPECT_EQ(spu(*third), saved);
    }
}

// A stream's length travels as a u32: bytes past 4 GiB are refused whole, never read as the short stream their
// length would wrap to. The bytes are a reservation with no access, so a load that touched them would fault.
TEST_F(EmuSectionTest, BytesPast4GiBAreRefusedUnread) {
    const std::size_t size = (std::size_t{1} << 32) + 40;
    const ReservedPages bytes(size, PROT_NONE);
    if (!bytes.ok()) GTEST_SKIP() << "no room to reserve " << size << " bytes of address space";
    const Bytes before = mdec(*game);
    std::string error;
    EXPECT_FALSE(EmuDeviceState{}.load(game->core, EmuDevice::MDEC, {bytes.as<std::uint8_t>(), size}, error));
    EXPECT_EQ(error, "Emu MDEC_StateAction could not read its section (4294967336 bytes offered)");
    EXPECT_EQ(mdec(*game), before);
}

} // namespace
} // namespace zentrix::test
