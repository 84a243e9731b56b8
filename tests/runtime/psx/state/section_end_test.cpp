// Bytes after the end of a section's data, for every section of the machine: they are not read, and the
// payload loads as it would without them.
#include "psx/state/device_cpu.h"
#include "psx/state/device_gpu.h"
#include "psx/state/device_sections.h"
#include "psx/state/emu_device_state.h"

#include "state_machine_fixture.h"
#include "temp_dir.h"

#include "tallow/cvar.h"

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

// One section: its writer and reader over a Game, and a change to the machine that a load of the saved
// payload would undo (none for emu.mdec).
struct EndedSection {
    const char* name;
    bool (*write)(Game&, BlobWriter&, std::string&);
    bool (*read)(Game&, BlobReader&, std::string&);
    void (*change)(Game&);
};

template <void (*Write)(Game&, BlobWriter&)>
bool infallible(Game& g, BlobWriter& w, std::string&) {
    Write(g, w);
    return true;
}
template <void (*Write)(Core&, BlobWriter&)>
bool onCore(Game& g, BlobWriter& w, std::string&) {
    Write(g.core, w);
    return true;
}
template <bool (*Read)(Core&, BlobReader&, std::string&)>
bool readOnCore(Game& g, BlobReader& r, std::string& e) {
    return Read(g.core, r, e);
}
bool writeCard(Game& g, BlobWriter& w, std::string& e) {
    writeCardSection(g, w, e);
    return e.empty();
}

const EndedSection kEndedSections[] = {
    {"cpu", onCore<writeCpuSection>, readOnCore<readCpuSection>, [](Game& g) { g.core.regs.r[4] ^= 1; }},
    {"ram", onCore<writeRamSection>, readOnCore<readRamSection>, [](Game& g) { g.core.ram[100] ^= 1; }},
    {"scratchpad", onCore<writeScratchpadSection>, readOnCore<readScratchpadSection>,
     [](Game& g) { g.core.scratch[10] ^= 1; }},
    {"images", onCore<writeImagesSection>, readOnCore<readImagesSection>,
     [](Game& g) { g.core.imageCatalog().activate("late", {0x30000, 0x31000}, 9); }},
    {"gte", infallible<writeGteSection>, readGteSection, [](Game& g) { g.core.gte.regs.cr[5] ^= 1; }},
    {"gpu", writeGpuSection, readGpuSection,
     [](Game& g) { g.core.gpuDevice().gp0(0x02FF0000u, psx::gpu::Gp0Origin{}); }},
    {"emu.spu", writeSpu, readSpu, [](Game& g) { g.spu.fieldClocks += 1; }},
    {"emu.mdec", writeMdec, readMdec, [](Game&) {}},
    {"cdc", infallible<writeCdcSection>, readCdcSection, [](Game& g) { g.cdController.index ^= 1; }},
    {"timing", infallible<writeTimingSection>, readTimingSection, [](Game& g) { g.timing.frameTicks += 1; }},
    {"dma", onCore<writeDmaSection>, readOnCore<readDmaSection>, [](Game& g) { g.core.dma.dpcr ^= 1; }},
    {"hle", infallible<writeHleSection>, readHleSection, [](Game& g) { g.hle.I_MASK ^= 1; }},
    {"sio", infallible<writeSioSection>, readSioSection, [](Game& g) { g.sio0.baudReload ^= 1; }},
    {"card", writeCard, readCardSection, [](Game& g) { g.memcard.scanCursor = 3; }},
    {"cd", infallible<writeCdSection>, readCdSection, [](Game& g) { g.stockCd.position += 1; }},
};

class SectionEnd : public StateMachineTest, public ::testing::WithParamInterface<EndedSection> {
protected:
    void SetUp() override {
        card = tallow::cvar::find("ZENTRIX_CARD");
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->apply((dir.path() / "card.mcr").string(), tallow::cvar::Layer::runtime));
        StateMachineTest::SetUp();
        // The gpu section carries the presenter's records and needs one committed.
        psx::present::FrameRecord& record = game->framePresenter.freeSlot();
        record.reset(1, true);
        game->framePresenter.commitSealed(core(), record, 1);
    }
    void TearDown() override {
        game.reset();
        if (card != nullptr) card->clear(tallow::cvar::Layer::runtime);
    }
    Bytes save(const EndedSection& s) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(s.write(*game, w, error)) << s.name << ": " << error;
        return w.take();
    }

    TempDir dir;
    tallow::cvar::VarBase* card = nullptr;
};

TEST_P(SectionEnd, BytesAfterTheEndAreIgnored) {
    const EndedSection& s = GetParam();
    // What the payload as written leaves behind once loaded is the mark every longer payload must reach.
    const Bytes saved = save(s);
    {
        BlobReader r(saved);
        std::string error;
        ASSERT_TRUE(s.read(*game, r, error)) << error;
    }
    const Bytes loaded = save(s);
    // 0xC4 is the clock's extension mark: a mark without the 32 bytes of its extension is a plain tail too.
    for (const std::size_t extra : {std::size_t{1}, std::size_t{7}, std::size_t{32}}) {
        Bytes longer = saved;
        longer.resize(saved.size() + extra, 0xC4);
        s.change(*game);
        BlobReader r(longer);
        std::string error;
        EXPECT_TRUE(s.read(*game, r, error)) << extra << " bytes after the end: " << error;
        EXPECT_EQ(error, "") << extra;
        EXPECT_EQ(save(s), loaded) << extra << " bytes after the end: the payload did not load as written";
    }
}

INSTANTIATE_TEST_SUITE_P(EverySection, SectionEnd, ::testing::ValuesIn(kEndedSections),
                         [](const ::testing::TestParamInfo<EndedSection>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

} // namespace
} // namespace zentrix::test
