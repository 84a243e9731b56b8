// Seeded random damage to a state image and to the payloads of the cpu, images, gte, gpu, emu.spu,
// emu.mdec, cdc, timing, dma, hle, sio and cd sections (the card's is in card_section_test.cpp): no
// input may crash or read outside a buffer (the sanitizers watch), every refusal says why (the cpu, images
// and gte readers' on one line), and a refused payload leaves its part of the machine as it was. A failure
// prints its seed; more iterations through STATE_FUZZ_ITERATIONS, another first seed through
// STATE_FUZZ_SEED.
#include "psx/state/device_cpu.h"
#include "psx/state/device_gpu.h"
#include "psx/state/device_sections.h"
#include "psx/state/emu_device_state.h"
#include "psx/state/state_file.h"

#include "state_machine_fixture.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace zentrix::test {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::state;

// Read as decimal; text that does not start with a number gives 0, which is a valid seed. Each
// test adds its round number to this value, so consecutive rounds use consecutive seeds.
std::uint64_t firstSeed() {
    const char* text = std::getenv("STATE_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
}

// The variable replaces the count of every test that calls this, whatever ci it passes. atoi gives
// 0 for text that is not a number, and the lower bound of 1 keeps such a value from turning a test
// into one that checks nothing.
int iterations(int ci) {
    const char* text = std::getenv("STATE_FUZZ_ITERATIONS");
    return text != nullptr ? std::max(1, std::atoi(text)) : ci;
}

// Damages bytes in [from, size): flips, small and huge numbers over the u32 at a place, cuts, insertions
// and random bytes.
Bytes damaged(Bytes bytes, std::size_t from, std::mt19937_64& random) {
    // One to four edits, applied one upon the other.
    const int edits = 1 + static_cast<int>(random() % 4);
    // The size is tested before each edit because a cut can leave nothing past from; the modulo
    // below would then divide by zero. A payload no longer than from comes back unchanged.
    for (int e = 0; e < edits && bytes.size() > from; ++e) {
        const std::size_t at = from + random() % (bytes.size() - from);
        switch (random() % 5) {
        case 0:
            bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        case 1: {
            static const std::uint32_t kValues[] = {0, 1, 2, 3, 64, 65, 255, 4096, 4097, 0x7FFFFFFF, 0xFFFFFFFF};
            const std::uint32_t v = kValues[random() % std::size(kValues)];
            // Little-endian, and stopped at the end of the buffer: with 10 bytes and at = 8 only
            // the two low bytes of v are written.
            for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
                bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
            break;
        }
        case 2:
            // Drops the byte at this place and all after it. When at equals from, this also ends
            // the loop.
            bytes.resize(at);
            break;
        case 3:
            // Everything behind the new byte moves up by one, so fields after it are read out of
            // step.
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
            break;
        default:
            // The new byte may equal the old one, and a later edit may undo an earlier one, so the
            // result is not certain to differ from the input. The tests therefore accept a
            // successful read and check only what must hold then.
            bytes[at] = static_cast<std::uint8_t>(random());
            break;
        }
    }
    return bytes;
}

TEST(StateFuzz, OpenNeverReadsPastTheImage) {
    StateImage image;
    // Each payload is as long as its section's name, so the lengths vary from section to section
    // where the names do.
    for (std::string_view name : section::kRequired)
        ASSERT_TRUE(image.add(name, Bytes(name.size(), 0x5A)));
    ASSERT_TRUE(image.add(section::kTitle, Bytes{1, 2, 0, 0, 0}));
    const Bytes good = image.bytes();
    const std::uint64_t seed0 = firstSeed();
    for (int i = 0; i < iterations(2000); ++i) {
        const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
        std::mt19937_64 random(seed);
        const Bytes bytes = damaged(good, 0, random);
        StateFile::OpenError error;
        const std::optional<StateFile> file = StateFile::open(bytes, error);
        // The error text and the result have to agree in both directions: a refusal says why, and
        // an accepted image leaves no text behind.
        EXPECT_EQ(file.has_value(), error.empty()) << "seed " << seed;
        if (!file) continue;
        // Adds up the 16-byte header and, for each entry, 36 bytes of record head plus its
        // payload. The total may be less than the image, since bytes after the last record are
        // allowed, but never more.
        std::uint64_t covered = 16;
        for (const StateFile::Entry& e : file->entries()) {
            EXPECT_LE(e.offset + e.size, bytes.size()) << "seed " << seed;
            covered += 36 + e.size;
        }
        EXPECT_LE(covered, bytes.size()) << "seed " << seed;
    }
}

class SectionFuzz : public StateMachineTest {};

TEST_F(SectionFuzz, CpuImagesAndGteReadersRefuseWithoutChangingTheMachine) {
    // Distinct values, r[31] being 93, so that a reader which had overwritten registers before
    // refusing would show in the snapshot.
    for (std::uint32_t i = 0; i < 32; ++i)
        core().regs.r[i] = i * 3;
    core().imageCatalog().activate("boot", {0x10000, 0x20000}, 0x1234);
    core().imageCatalog().activate("overlay", {0x80000, 0x90000}, 0x5678);
    core().gte.regs.dr[12] = 0x00100010;
    // The snapshot is the section's own writer run again, so "unchanged" means unchanged in what
    // that section saves.
    struct Reader {
        const char* name;
        Bytes good;
        bool (*read)(Game&, BlobReader&, std::string&);
        Bytes (*snapshot)(Game&);
    };
    // The three good payloads are written here, before any damaged one is read. The lambdas in the
    // read and snapshot columns capture nothing, as they must to convert to plain function
    // pointers.
    const Reader readers[] = {
        {"cpu", written([&](BlobWriter& w) { writeCpuSection(core(), w); }),
         [](Game& g, BlobReader& r, std::string& e) { return readCpuSection(g.core, r, e); },
         [](Game& g) { return written([&](BlobWriter& w) { writeCpuSection(g.core, w); }); }},
        {"images", written([&](BlobWriter& w) { writeImagesSection(core(), w); }),
         [](Game& g, BlobReader& r, std::string& e) { return readImagesSection(g.core, r, e); },
         [](Game& g) { return written([&](BlobWriter& w) { writeImagesSection(g.core, w); }); }},
        {"gte", written([&](BlobWriter& w) { writeGteSection(*game, w); }), readGteSection,
         [](Game& g) { return written([&](BlobWriter& w) { writeGteSection(g, w); }); }},
    };
    const std::uint64_t seed0 = firstSeed();
    for (const Reader& reader : readers) {
        for (int i = 0; i < iterations(300); ++i) {
            const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
            std::mt19937_64 random(seed);
            const Bytes bytes = damaged(reader.good, 0, random);
            // Taken anew in each round: a damaged payload that was accepted stays loaded, so the
            // machine may no longer match the one that wrote the good payload.
            const Bytes before = reader.snapshot(*game);
            BlobReader r(bytes);
            std::string error;
            // Damage can land in a plain value and still leave a valid payload, so success is no
            // failure here; it only has to come without an error text.
            if (reader.read(*game, r, error)) {
                EXPECT_TRUE(error.empty()) << reader.name << " seed " << seed;
                continue;
            }
            EXPECT_FALSE(error.empty()) << reader.name << " seed " << seed;
            EXPECT_EQ(error.find('\n'), std::string::npos) << reader.name << " seed " << seed;
            EXPECT_EQ(reader.snapshot(*game), before) << reader.name << " seed " << seed << ": " << error;
        }
    }
}

TEST_F(SectionFuzz, GpuReaderRefusesWithoutChangingTheMachine) {
    psx::present::FrameRecord& record = game->framePresenter.freeSlot();
    record.reset(1, true);
    game->framePresenter.commitSealed(core(), record, 1);
    // GP0 command 0x02 fills a rectangle in video memory: here full blue, at x 32 and y 16, with a
    // size word of width 8 and height 4.
    for (std::uint32_t word : {0x02FF0000u, 0x00100020u, 0x00040008u})
        core().gpuDevice().gp0(word, psx::gpu::Gp0Origin{});
    auto save = [](Game& g) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(writeGpuSection(g, w, error)) << error;
        return w.take();
    };
    const Bytes good = save(*game);
    // Past the core's stream: the host-side parts, which this reader decodes itself.
    const std::size_t streamEnd = 5 + (good[1] | good[2] << 8 | good[3] << 16 | std::size_t{good[4]} << 24);
    const std::uint64_t seed0 = firstSeed();
    for (int i = 0; i < iterations(60); ++i) {
        const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
        std::mt19937_64 random(seed);
        // Every tenth round may damage any byte, the length field and the stream included; the
        // other 54 of 60 spend their edits on the part behind the stream.
        const Bytes bytes = damaged(good, i % 10 == 0 ? 0 : streamEnd, random);
        const Bytes before = save(*game);
        BlobReader r(bytes);
        std::string error;
        if (readGpuSection(*game, r, error)) continue;
        EXPECT_FALSE(error.empty()) << "seed " << seed;
        EXPECT_EQ(save(*game), before) << "seed " << seed << ": " << error;
    }
}

TEST_F(SectionFuzz, SpuAndMdecReadersRefuseWithoutChangingTheMachine) {
    game->spu.fieldClocks = 4000;
    game->spu.keyLatches = {1, 0, 2, 0};
    struct Reader {
        const char* name;
        bool (*write)(Game&, BlobWriter&, std::string&);
        bool (*read)(Game&, BlobReader&, std::string&);
        int rounds; // the SPU's stream is half a megabyte: fewer rounds
    };
    const Reader readers[] = {{"emu.spu", writeSpu, readSpu, 30}, {"emu.mdec", writeMdec, readMdec, 150}};
    // The writers can fail, which is recorded as a test failure without ending the test; the bytes
    // taken are returned either way.
    auto saved = [&](const Reader& reader) {
        BlobWriter w;
        std::string error;
        EXPECT_TRUE(reader.write(*game, w, error)) << error;
        return w.take();
    };
    const std::uint64_t seed0 = firstSeed();
    for (const Reader& reader : readers) {
        // Taken from the machine as it stands now, after the rounds of the reader before it.
        const Bytes good = saved(reader);
        for (int i = 0; i < iterations(reader.rounds); ++i) {
            const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
            std::mt19937_64 random(seed);
            // Now and then the end of the payload (the SPU's field run), mostly anywhere.
            const std::size_t from = i % 4 == 0 ? good.size() - std::min<std::size_t>(good.size(), 40) : 0;
            const Bytes bytes = damaged(good, from, random);
            const Bytes before = saved(reader);
            BlobReader r(bytes);
            std::string error;
            if (reader.read(*game, r, error)) continue;
            EXPECT_FALSE(error.empty()) << reader.name << " seed " << seed;
            EXPECT_EQ(saved(reader), before) << reader.name << " seed " << seed << ": " << error;
        }
    }
}

TEST_F(SectionFuzz, DeviceReadersRefuseWithoutChangingTheMachine) {
    // Values set by hand in several sections, so that a reader which cleared its part before
    // refusing would be caught by the comparison.
    game->hle.events[2].inUse = 1;
    game->hle.heapBlockCount = 2;
    core().dma.owed = 0x5;
    game->sio0.position = 1;
    // Three responses queued, each of an interrupt type, so that the undamaged section loads.
    game->cdController.queueTail = 3;
    for (int slot = 0; slot < 3; ++slot)
        game->cdController.responses[static_cast<std::size_t>(slot)].type = static_cast<std::uint8_t>(slot + 1);
    struct Reader {
        const char* name;
        void (*write)(Game&, BlobWriter&);
        bool (*read)(Game&, BlobReader&, std::string&);
    };
    // The dma functions take a Core and are wrapped to fit the table; the others already have its
    // signatures.
    const Reader readers[] = {
        {"cdc", writeCdcSection, readCdcSection},
        {"timing", writeTimingSection, readTimingSection},
        {"dma", [](Game& g, BlobWriter& w) { writeDmaSection(g.core, w); },
         [](Game& g, BlobReader& r, std::string& e) { return readDmaSection(g.core, r, e); }},
        {"hle", writeHleSection, readHleSection},
        {"sio", writeSioSection, readSioSection},
        {"cd", writeCdSection, readCdSection},
    };
    const std::uint64_t seed0 = firstSeed();
    for (const Reader& reader : readers) {
        // Each good payload comes from the machine as the earlier readers left it, including
        // whatever their accepted rounds loaded.
        const Bytes good = written([&](BlobWriter& w) { reader.write(*game, w); });
        const int rounds = iterations(300);
        for (int i = 0; i < rounds; ++i) {
            const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
            std::mt19937_64 random(seed);
            const Bytes bytes = damaged(good, 0, random);
            const Bytes before = written([&](BlobWriter& w) { reader.write(*game, w); });
            BlobReader r(bytes);
            std::string error;
            if (reader.read(*game, r, error)) continue;
            EXPECT_FALSE(error.empty()) << reader.name << " seed " << seed;
            // The same writer runs before and after the refused read, so a single changed byte in
            // the saved section fails the round and prints the reader, its seed and the reason it
            // gave.
            EXPECT_EQ(written([&](BlobWriter& w) { reader.write(*game, w); }), before)
                << reader.name << " seed " << seed << ": " << error;
        }
    }
}

} // namespace
} // namespace zentrix::test
