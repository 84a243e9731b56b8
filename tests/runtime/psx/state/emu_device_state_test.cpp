// The emu.spu and emu.mdec sections and EmuDeviceState on test machines: the payloads' heads, every
// refusal with its text, the field run after the SPU stream, and which machine's blocks end up bound.
#include "psx/state/emu_device_state.h"

#include "emucore/psx/spu/spu.h"

#include "reserved_pages.h"
#include "state_machine_fixture.h"

#include <cstring>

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
        {"empty mdec", false, {}, "Emu MDEC section is empty"},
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
