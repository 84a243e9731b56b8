// DMA: every channel the machine models, the completion rule with DICR, linked lists and the MDEC pump.
#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"
#include "guest_fixture.h"
#include "psx/audio/spu.h"
#include "psx/gpu/gpu_device.h"
#include "psx/platform/dma_linked_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using Call = zentrix::test::RecordingInvalidation::Call;

constexpr std::uint32_t kStart = 1u << 24;

std::uint32_t channelBase(std::uint32_t channel) {
    return 0x1F801080 + 16 * channel;
}

constexpr std::uint32_t kTrigger = 1u << 28;
constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kOtcEnable = 1u << 27;

void enableOtc(Core& core) {
    core.mem_w32(kDpcr, core.dma.dpcr | kOtcEnable, ExecutableWriteSource::cpu);
}

void startChannel(Core& core, std::uint32_t channel, std::uint32_t madr, std::uint32_t bcr,
                  std::uint32_t chcr) {
    core.mem_w32(channelBase(channel), madr, ExecutableWriteSource::cpu);
    core.mem_w32(channelBase(channel) + 4, bcr, ExecutableWriteSource::cpu);
    core.mem_w32(channelBase(channel) + 8, chcr | kStart, ExecutableWriteSource::cpu);
}

TEST(Dma, BlockWordCount) {
    struct Case {
        std::uint32_t bcr;
        std::uint64_t words;
    };
    for (const Case c : {Case{0x00010000, 0}, Case{0x00000010, 16}, Case{0x00010010, 16},
                         Case{0x00040010, 64}, Case{0xFFFFFFFF, 0xFFFE0001ull}, Case{0x00020000, 0}}) {
        EXPECT_EQ(psx::dma::dma_block_words(c.bcr), c.words) << std::hex << c.bcr;
    }
}

TEST(Dma, GpuModesHandTheDeviceTheirSpans) {
    struct Case {
        std::uint32_t bcr;
        std::uint32_t chcr;
        std::uint32_t words;
        bool toDevice;
        bool linkedList;
    };
    const Case cases[] = {
        {0x00040010, 0x00000201, 64, true, false},  // sync 1: 4 blocks of 16 words
        {0x00040010, 0x00000200, 64, false, false}, // from the device
        {0x00040010, 0x00000001, 16, true, false},  // sync 0: one block
        {0x00000008, 0x00000601, 8, true, false},   // sync 3 like sync 0
        {0x00000000, 0x00000401, 0, true, true},    // linked list
    };
    constexpr std::uint32_t kMadr = 0x80100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CHCR " << std::hex << c.chcr);
        GuestMachine m;
        Core& core = m.core();
        psx::gpu::GpuDevice& gpu = core.gpuDevice();
        // 80 single-word draw-mode commands, or a table of one empty node.
        for (std::uint32_t i = 0; i < 80; ++i)
            core.mem_w32(kMadr + 4 * i, c.linkedList ? 0x00FFFFFF : 0xE1000000 | i, ExecutableWriteSource::cpu);
        gpu.gp1(0x10000007, 0); // GPUREAD answers the version
        const std::uint32_t version = gpu.read();
        const std::uint64_t executed = gpu.censusMark().executed;
        startChannel(core, 2, kMadr, c.bcr, c.chcr);
        if (c.linkedList) {
            EXPECT_EQ(core.lastOrderingTable, 0x100000u);
            ASSERT_EQ(gpu.recordTap().recordInProgress().chainRuns.size(), 1u);
            EXPECT_EQ(gpu.recordTap().recordInProgress().chainRuns[0].address, kMadr);
        } else if (c.toDevice) {
            EXPECT_EQ(gpu.censusMark().executed - executed, c.words) << "every word of the span is a command";
            EXPECT_EQ(gpu.drawState().pageX, static_cast<std::int32_t>(((c.words - 1) & 15) * 64));
        } else {
            for (std::uint32_t i = 0; i < c.words; ++i)
                ASSERT_EQ(m.ramWord(kMadr + 4 * i), version) << i;
            EXPECT_EQ(m.ramWord(kMadr + 4 * c.words), 0xE1000000 | c.words) << "the span ends there";
        }
        EXPECT_EQ(core.dma.channels[2].chcr & kStart, 0u);
        EXPECT_EQ(core.dma.channels[2].madr, kMadr) << "MADR is not advanced";
    }
}

TEST(Dma, OrderingTableClear) {
    GuestMachine m;
    enableOtc(m.core());
    startChannel(m.core(), 6, 0x8001000C, 3, kTrigger | 0x00000002);
    EXPECT_EQ(m.ramWord(0x8001000C), 0x010008u);
    EXPECT_EQ(m.ramWord(0x80010008), 0x010004u);
    EXPECT_EQ(m.ramWord(0x80010004), 0xFFFFFFu);
    EXPECT_EQ(m.ramWord(0x80010000), 0u);
    const std::vector<Call> expected = {{0x10004, 0x10010, ExecutableWriteSource::dma}};
    EXPECT_EQ(m.invalidations().calls, expected);
    EXPECT_EQ(m.core().dma.channels[6].chcr & kStart, 0u);

    // A table that would run below address 0 writes RAM down to 0 and invalidates only that.
    GuestMachine low;
    enableOtc(low.core());
    startChannel(low.core(), 6, 0x80000008, 4, kTrigger);
    EXPECT_EQ(low.ramWord(0x80000008), 0x000004u);
    EXPECT_EQ(low.ramWord(0x80000000), 0xFFFFFCu);
    EXPECT_EQ(low.invalidations().calls, (std::vector<Call>{{0, 0xC, ExecutableWriteSource::dma}}));
}

// CHCR as the console reads it back: the OTC channel keeps only bits 24, 28 and 30 and reads bit 1 as 1; a
// completed transfer clears the start and the manual trigger on every channel; other channels keep what is
// stored while nothing runs.
TEST(Dma, ControlReadBack) {
    struct Case {
        const char* name;
        std::uint32_t channel;
        std::uint32_t bcr;
        std::uint32_t chcr; // stored as it is, start bit included
        std::uint32_t readBack;
    };
    const Case cases[] = {
        {"OTC without start", 6, 8, 0x70770703, 0x50000002},
        {"OTC 0", 6, 8, 0x00000000, 0x00000002},
        {"OTC other bits", 6, 8, 0x8E88F8FC, 0x00000002},
        {"OTC start and trigger", 6, 8, 0x11000002, 0x00000002},
        {"OTC start with chopping", 6, 8, 0x11110102, 0x00000002},
        {"OTC start without trigger waits", 6, 8, 0x01000000, 0x01000002},
        {"GPU block with trigger", 2, 0x00010001, 0x11000201, 0x00000201},
        {"GPU without start keeps every bit", 2, 0x00010001, 0x70770703, 0x70770703},
        {"SPU block with trigger", 4, 0x00010001, 0x11000201, 0x00000201},
    };
    constexpr std::uint32_t kMadr = 0x80100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        Core& core = m.core();
        enableOtc(core);
        core.mem_w32(channelBase(c.channel), kMadr, ExecutableWriteSource::cpu);
        core.mem_w32(channelBase(c.channel) + 4, c.bcr, ExecutableWriteSource::cpu);
        core.mem_w32(channelBase(c.channel) + 8, c.chcr, ExecutableWriteSource::cpu);
        EXPECT_EQ(core.mem_r32(channelBase(c.channel) + 8), c.readBack);
        if (c.channel == 6 && (c.chcr & kStart) != 0 && (c.chcr & kTrigger) != 0) {
            EXPECT_EQ(m.ramWord(kMadr), (kMadr - 4) & 0xFFFFFF) << "the table is written";
            EXPECT_EQ(m.ramWord(kMadr - 28), 0xFFFFFFu);
        }
    }
}

// The OTC channel starts only with the start bit and the manual trigger, and only while DPCR enables it; a
// start that waits for the enable runs when DPCR is written with it.
TEST(Dma, OrderingTableClearStartsWithTriggerAndEnable) {
    struct Case {
        const char* name;
        std::uint32_t chcr;
        bool enabled;
        bool runs;
    };
    const Case cases[] = {
        {"start and trigger, enabled", kStart | kTrigger, true, true},
        {"start alone, enabled", kStart, true, false},
        {"trigger alone, enabled", kTrigger, true, false},
        {"start and trigger, not enabled", kStart | kTrigger, false, false},
    };
    constexpr std::uint32_t kMadr = 0x8001000C;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        Core& core = m.core();
        ASSERT_EQ(core.dma.dpcr & kOtcEnable, 0u) << "the reset value leaves the channel off";
        if (c.enabled) enableOtc(core);
        core.mem_w32(channelBase(6), kMadr, ExecutableWriteSource::cpu);
        core.mem_w32(channelBase(6) + 4, 3, ExecutableWriteSource::cpu);
        core.mem_w32(channelBase(6) + 8, c.chcr | 2, ExecutableWriteSource::cpu);
        EXPECT_EQ(m.ramWord(kMadr - 8), c.runs ? 0xFFFFFFu : 0u);
        EXPECT_EQ(core.mem_r32(channelBase(6) + 8), c.runs ? 0x00000002u : (c.chcr | 2));
    }
    GuestMachine waiting;
    Core& core = waiting.core();
    core.mem_w32(channelBase(6), kMadr, ExecutableWriteSource::cpu);
    core.mem_w32(channelBase(6) + 4, 3, ExecutableWriteSource::cpu);
    core.mem_w32(channelBase(6) + 8, kStart | kTrigger, ExecutableWriteSource::cpu);
    EXPECT_EQ(waiting.ramWord(kMadr - 8), 0u);
    enableOtc(core);
    EXPECT_EQ(waiting.ramWord(kMadr - 8), 0xFFFFFFu) << "the enable lets the waiting start run";
    EXPECT_EQ(core.mem_r32(channelBase(6) + 8), 0x00000002u);
}

TEST(Dma, CompletionFlagsAndAcknowledge) {
    GuestMachine m;
    Core& core = m.core();
    core.mem_w32(0x1F8010F4, 0x00810000, ExecutableWriteSource::cpu); // arm channel 0
    // A luma quantisation table takes the channel's 4 words... and 12 more, so the decoder keeps asking.
    core.mem_w32(0x1F801824, 0x40000000, ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, 0x40000000, ExecutableWriteSource::cpu);
    core.mem_w32(0x80010000, 0xAAAA0001, ExecutableWriteSource::cpu);
    startChannel(core, 0, 0x80010000, 0x00010004, 0x00000001);
    EXPECT_EQ(core.dma.dicr & (1u << 24), 1u << 24);
    EXPECT_EQ(core.dma.owed, 1u);
    EXPECT_EQ(core.pendingWorkWord() & 1, 1u);
    EXPECT_EQ(core.mem_r32(0x1F8010F4), 0x81810000u) << "bit 31 signals the flagged armed channel";

    core.mem_w32(0x1F8010F4, 0x01810000, ExecutableWriteSource::cpu);
    EXPECT_EQ(core.mem_r32(0x1F8010F4), 0x00810000u) << "flag acknowledged, channel still armed";
    core.dma.dicr |= 1u << 24;
    core.mem_w32(0x1F8010F4, 0x01000000, ExecutableWriteSource::cpu);
    EXPECT_EQ(core.mem_r32(0x1F8010F4), 0u) << "flag acknowledged and the enables cleared";

    // Unarmed completion: no flag, no owed bit.
    GuestMachine quiet;
    enableOtc(quiet.core());
    startChannel(quiet.core(), 6, 0x80010010, 1, kTrigger);
    EXPECT_EQ(quiet.core().dma.dicr, 0u);
    EXPECT_EQ(quiet.core().dma.owed, 0u);
    EXPECT_EQ(quiet.core().pendingWorkWord(), 0u);
}

// A byte or halfword store reaches DICR as the whole bus word: the value in its lane, zeros beside it.
TEST(Dma, DicrStoresTakeTheWholeBusWord) {
    struct Case {
        std::uint32_t dicr;
        GuestStore store;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0x00000000, {0x1F8010F4, 0x00810000, 4}, 0x00810000},
        {0x7F7F803F, {0x1F8010F6, 0x80, 1}, 0x7F800000},
        {0x057F0000, {0x1F8010F7, 0x04, 1}, 0x01000000},
        {0x00000000, {0x1F8010F4, 0xFFFFFFFF, 4}, 0x00FF803F},
        {0x00000000, {0x1F8010F5, 0xFF, 1}, 0x00008000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx::dma::storeDicr(c.dicr, c.store), c.expected) << std::hex << c.store.address;
    EXPECT_EQ(psx::dma::readDicr(0x00008000), 0x80008000u);
    EXPECT_EQ(psx::dma::readDicr(0x01010000), 0x01010000u) << "no master enable";
}

// Writes a linked list of (payload words, next) nodes.
void writeChain(Core& core, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> nodes,
                std::uint32_t at) {
    for (const auto& [count, next] : nodes) {
        core.mem_w32(at, (count << 24) | next, ExecutableWriteSource::cpu);
        at = next & 0x1FFFFC;
    }
}

TEST(Dma, ChainWords) {
    GuestMachine m;
    Core& core = m.core();
    LogCapture log;
    std::uint32_t end = 0;
    bool refused = true;
    writeChain(core, {{2, 0x020000}, {3, 0xFFFFFF}}, 0x10000);
    EXPECT_EQ(psx::dma::chainWords(core, 0x80010000, &end, &refused), 5u);
    EXPECT_FALSE(refused);
    EXPECT_EQ(end, 0x020010u);

    writeChain(core, {{4, 0x030000}}, 0x30000); // links to itself
    EXPECT_EQ(psx::dma::chainWords(core, 0x30000, &end, &refused), 4u);
    EXPECT_EQ(end, 0x030014u);
    EXPECT_TRUE(
        log.contains("chain at 0x80030000 links to itself at node 0x80030000; treating it as the end"));

    // 255 words per node: the 258th node passes the 65,536-word ceiling.
    for (std::uint32_t i = 0; i < 300; ++i)
        core.mem_w32(0x40000 + 0x400 * i, (255u << 24) | (0x40000 + 0x400 * (i + 1)),
                     ExecutableWriteSource::cpu);
    EXPECT_EQ(psx::dma::chainWords(core, 0x40000, &end, &refused), 0u);
    EXPECT_TRUE(refused);
    EXPECT_EQ(end, 0x40000u);
    EXPECT_TRUE(log.contains("over the 65536-word ceiling; REFUSING the whole transfer"));
}

// Puts whole words in the CD controller's data FIFO, requested by the guest.
void fillCdFifo(GuestMachine& m, std::initializer_list<std::uint32_t> words) {
    psx::cd::CdController& cd = m.game().cdController;
    int n = 0;
    for (const std::uint32_t w : words)
        for (int b = 0; b < 4; ++b)
            cd.dataFifo[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(w >> (8 * b));
    cd.dataLength = n;
    cd.dataPos = 0;
    cd.dataRequested = true;
}

TEST(Dma, CdLinkedListSelfLinkAndRefusal) {
    GuestMachine m;
    Core& core = m.core();
    fillCdFifo(m, {0x11, 0x22});
    writeChain(core, {{3, 0x050000}}, 0x50000);
    startChannel(core, 3, 0x80050000, 0, 0x00000400);
    EXPECT_EQ(m.ramWord(0x50004), 0x11u);
    EXPECT_EQ(m.ramWord(0x50008), 0x22u);
    EXPECT_EQ(m.ramWord(0x5000C), 0u) << "the controller fills what its FIFO did not hold with zeros";
    EXPECT_EQ(core.dma.channels[3].madr, 0x050010u) << "MADR lands just after the node's payload";
    EXPECT_EQ(core.dma.channels[3].chcr & kStart, 0u);
    EXPECT_EQ(m.invalidations().calls.back(), (Call{0x50004, 0x50010, ExecutableWriteSource::dma}));

    GuestMachine big;
    for (std::uint32_t i = 0; i < 300; ++i)
        big.core().mem_w32(0x40000 + 0x400 * i, (255u << 24) | (0x40000 + 0x400 * (i + 1)),
                           ExecutableWriteSource::cpu);
    big.core().mem_w32(0x1F8010F4, 0x00880000, ExecutableWriteSource::cpu);
    big.invalidations().calls.clear();
    startChannel(big.core(), 3, 0x80040000, 0, 0x00000400);
    EXPECT_EQ(big.core().dma.channels[3].madr, 0x80040000u) << "a refused list leaves MADR";
    EXPECT_EQ(big.core().dma.owed, 1u << 3) << "and the channel still completes";
    EXPECT_EQ(big.invalidations().calls.size(), 0u) << "nothing was transferred";
}

TEST(Dma, CdBlocksAndSpu) {
    GuestMachine m;
    Core& core = m.core();
    fillCdFifo(m, {1, 2, 3});
    startChannel(core, 3, 0x80060000, 0x00020002, 0); // 2 blocks of 2 words
    EXPECT_EQ(m.ramWord(0x60000), 1u);
    EXPECT_EQ(m.ramWord(0x6000C), 0u);
    EXPECT_EQ(m.invalidations().calls.back(), (Call{0x60000, 0x60010, ExecutableWriteSource::dma}));

    // DMA channel 4 reaches the machine's sound RAM at the SPU's transfer address (0x100 × 8 bytes).
    for (std::uint32_t i = 0; i < 4; ++i)
        core.mem_w32(0x80070000 + 4 * i, 0x100 + i, ExecutableWriteSource::cpu);
    // The SPU transfer's completion is a kernel event, seen by an open callback event of its class.
    int spuEvents = 0;
    m.game().hle.events[0] = Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x0001u, Hle::kEventModeCallback,
                                            m.hostRoutine([&](Core&) { ++spuEvents; })};
    psx::audio::spu::write(0x1F801DA6, 0x100);
    startChannel(core, 4, 0x80070000, 0x00020002, 1);
    std::vector<std::uint8_t> soundRam(512 * 1024);
    SPU_PeekRAM(soundRam.data());
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, soundRam.data() + 0x800 + 4 * i, 4);
        EXPECT_EQ(word, 0x100 + i) << "word " << i;
    }
    EXPECT_EQ(spuEvents, 1);

    const std::uint32_t source[3] = {7, 8, 9};
    std::memcpy(soundRam.data() + 0x1000, source, sizeof source);
    SPU_PokeRAM(soundRam.data());
    psx::audio::spu::write(0x1F801DA6, 0x200);
    startChannel(core, 4, 0x80080000, 0x00000003, 0);
    EXPECT_EQ(m.ramWord(0x80080000), 7u);
    EXPECT_EQ(m.ramWord(0x80080008), 9u);
    EXPECT_EQ(m.invalidations().calls.back(), (Call{0x80000, 0x8000C, ExecutableWriteSource::dma}));
    EXPECT_EQ(core.dma.channels[4].chcr & kStart, 0u);
}

// A transfer the machine cannot carry out (a GPU span whose byte length passes 32 bits, a CD or SPU block
// running past the last RAM mirror into unmapped memory, an MDEC cursor past its 31-bit count) is refused
// whole, and the channel still completes.
TEST(Dma, TransfersPastWhatTheMachineCarriesAreRefusedAndComplete) {
    struct Case {
        std::uint32_t channel;
        std::uint32_t bcr;
        std::uint32_t chcr;
        const char* warning;
    };
    constexpr const char* kGpuSpan = "words a 32-bit byte length holds; REFUSING the whole transfer";
    constexpr const char* kMirrors =
        "more than the 2080768 words from 0x80010000 to the end of main RAM's mirrors; REFUSING the whole "
        "transfer";
    constexpr const char* kCursor =
        "more than the 2147483647 words an MDEC cursor counts; REFUSING the whole transfer";
    const Case cases[] = {
        {2, 0xFFFFFFFF, 0x201, kGpuSpan}, {2, 0x80008000, 0x201, kGpuSpan}, {3, 0xFFFF1000, 0, kMirrors},
        {3, 0x0021FE00, 0, kMirrors},     {4, 0x0100FFFF, 1, kMirrors},     {4, 0xFFFFFFFF, 0, kMirrors},
        {0, 0xFFFFFFFF, 1, kCursor},      {0, 0x8001FFFF, 1, kCursor},      {1, 0xFFFFFFFF, 0, kCursor},
    };
    for (const Case& c : cases) {
        GuestMachine m;
        LogCapture log;
        m.core().mem_w32(0x1F8010F4, 0x00FF0000, ExecutableWriteSource::cpu);
        m.invalidations().calls.clear();
        const std::uint64_t executed = m.core().gpuDevice().censusMark().executed;
        startChannel(m.core(), c.channel, 0x80010000, c.bcr, c.chcr);
        SCOPED_TRACE(testing::Message() << "DMA" << c.channel << " BCR " << std::hex << c.bcr);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(m.core().dma.owed, 1u << c.channel);
        EXPECT_EQ(m.core().dma.channels[c.channel].chcr & kStart, 0u);
        if (c.channel == 2) {
            EXPECT_EQ(m.core().gpuDevice().censusMark().executed, executed);
        }
        std::vector<std::uint8_t> soundRam(512 * 1024);
        SPU_PeekRAM(soundRam.data());
        EXPECT_TRUE(std::all_of(soundRam.begin(), soundRam.end(), [](std::uint8_t b) { return b == 0; }))
            << "nothing reached sound RAM";
        EXPECT_TRUE(m.invalidations().calls.empty());
        EXPECT_EQ(m.core().dma.mdecIn.remaining, 0);
        EXPECT_EQ(m.core().dma.mdecOut.remaining, 0);
    }
}

// A transfer longer than main RAM that the machine can carry out runs: its addresses walk on through RAM's
// mirrors (or wrap in RAM, for the GPU), and an MDEC transfer of any count its cursor holds starts.
TEST(Dma, TransfersLongerThanRamRun) {
    struct Case {
        std::uint32_t channel;
        std::uint32_t bcr;
        std::uint32_t chcr;
    };
    const Case cases[] = {
        {2, 0x00108001, 0x200}, // 524,304 words from the GPU: RAM wraps
        {3, 0x0020FE00, 0},     // 2,080,768 words: up to the end of the last mirror
        {4, 0x00108001, 1},     // 524,304 words to the SPU
        {0, 0x8000FFFF, 1},     // 2,147,450,880 words: the cursor holds them
        {1, 0x00108001, 0},
    };
    for (const Case& c : cases) {
        GuestMachine m;
        Core& core = m.core();
        LogCapture log;
        SCOPED_TRACE(testing::Message() << "DMA" << c.channel << " BCR " << std::hex << c.bcr);
        core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu); // MDEC DMA in and out enabled
        core.mem_w32(0x1F8010F4, 0x00FF0000, ExecutableWriteSource::cpu);
        std::memset(core.ram, 0x5A, kRamSize);
        core.gpuDevice().gp1(0x10000007, 0); // GPUREAD answers the version
        const std::uint32_t version = core.gpuDevice().read();
        m.invalidations().calls.clear();
        startChannel(core, c.channel, 0x80010000, c.bcr, c.chcr);
        EXPECT_FALSE(log.contains("REFUSING"));
        const std::uint64_t words = psx::dma::dma_block_words(c.bcr);
        switch (c.channel) {
        case 2:
            EXPECT_EQ(m.ramWord(0x80000000), version) << "the span wrapped to the start of RAM";
            EXPECT_EQ(m.ramWord(0x801FFFFC), version);
            break;
        case 3:
            EXPECT_EQ(m.ramWord(0x80000000), 0u) << "the controller's zeros reached every mirror";
            EXPECT_EQ(m.invalidations().calls.back(), (Call{0x10000, 0x800000, ExecutableWriteSource::dma}));
            break;
        case 4: {
            std::vector<std::uint8_t> soundRam(512 * 1024);
            SPU_PeekRAM(soundRam.data());
            EXPECT_TRUE(std::all_of(soundRam.begin(), soundRam.end(), [](std::uint8_t b) {
                return b == 0x5A;
            })) << "RAM filled sound RAM around";
            break;
        }
        default: {
            const psx::dma::MdecCursor& cursor = c.channel == 0 ? core.dma.mdecIn : core.dma.mdecOut;
            EXPECT_EQ(static_cast<std::uint64_t>(cursor.remaining), words)
                << "the transfer waits for the decoder";
            EXPECT_NE(core.dma.channels[c.channel].chcr & kStart, 0u);
            continue;
        }
        }
        EXPECT_EQ(core.dma.owed, 1u << c.channel);
        EXPECT_EQ(core.dma.channels[c.channel].chcr & kStart, 0u);
    }
}

TEST(Dma, MdecPumpMovesWordsAndCompletes) {
    GuestMachine m;
    Core& core = m.core();
    core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu); // DMA in and out enabled
    // Both quantisation tables through DMA0: the decoder asks for words only while a command wants them.
    for (std::uint32_t i = 0; i < 32; ++i)
        core.mem_w32(0x80010000 + 4 * i, 0x01010101u * (i + 1), ExecutableWriteSource::cpu);
    core.mem_w32(0x1F8010F4, 0x00830000, ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, 0x40000001, ExecutableWriteSource::cpu);
    startChannel(core, 0, 0x80010000, 0x00010020, 1);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_EQ(core.dma.channels[0].chcr & kStart, 0u);
    EXPECT_EQ(core.dma.owed, 1u);
    EXPECT_EQ(mdec_cur->QMatrix[0][0], 1u);
    EXPECT_EQ(mdec_cur->QMatrix[1][63], 32u);
    EXPECT_FALSE(mdec_cur->InCommand);

    // Two 8-bit luma blocks of a flat zero image (DC 0, end of block): 32 output words of 0x80 bytes,
    // which DMA1 carries out as one 32-word block.
    core.mem_w32(0x1F801820, 0x28000002, ExecutableWriteSource::cpu);
    core.mem_w32(0x80011000, 0xFE000000, ExecutableWriteSource::cpu);
    core.mem_w32(0x80011004, 0xFE000000, ExecutableWriteSource::cpu);
    startChannel(core, 0, 0x80011000, 0x00010002, 1);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    startChannel(core, 1, 0x80020000, 0x00010020, 0);
    EXPECT_EQ(core.dma.mdecOut.remaining, 0);
    for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(m.ramWord(0x80020000 + 4 * i), 0x80808080u) << i;
    EXPECT_EQ(core.dma.owed, 3u);
    EXPECT_EQ(MDEC_Read(0, 0x1F801824) & 0xA0000000u, 0x80000000u) << "output drained, command over";
}

// DMA1 carries the decoder's output out at every depth, with its block size that of the depth's block (8
// words at 4 bits, 16 at 8 bits) or the usual 32: DMA1 is started first and waits, DMA0 then gives one-word
// blocks (a DC and the end code). At the luma depths, where no offsets apply, RAM holds the words the CPU
// reads from the data register for the same blocks.
TEST(Dma, MdecOutDmaCarriesEveryDepth) {
    struct Case {
        const char* name;
        std::uint32_t command;
        std::uint32_t blocks;
        std::uint32_t outBcr;
    };
    const Case cases[] = {
        {"4 bit, one block", 0x20000000, 1, 0x00010008},   {"4 bit, four blocks", 0x20000000, 4, 0x00010020},
        {"4 bit, three blocks", 0x20000000, 3, 0x00030008}, {"8 bit, one block", 0x28000000, 1, 0x00010010},
        {"8 bit, four blocks", 0x28000000, 4, 0x00020020},  {"15 bit", 0x38000000, 6, 0x00040020},
        {"24 bit", 0x30000000, 6, 0x00060020},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        Core& core = m.core();
        std::vector<std::uint32_t> words;
        for (std::uint32_t b = 0; b < c.blocks; ++b)
            words.push_back(0xFE000000u | 5u << 10 | (b * 11 + 2));
        const std::uint32_t command = c.command | c.blocks;
        const std::uint32_t outWords = (c.outBcr >> 16) * (c.outBcr & 0xFFFF);

        // The words the CPU reads for the same blocks, on a block of its own.
        MdecState* machineBlock = mdec_cur;
        MdecState* byRegister = MDEC_NewState();
        MDEC_BindState(byRegister);
        std::vector<std::uint32_t> want;
        MDEC_Write(0, 0x1F801820, command);
        for (const std::uint32_t w : words) {
            MDEC_Write(0, 0x1F801820, w);
            while ((MDEC_Read(0, 0x1F801824) & 0x80000000u) == 0)
                want.push_back(MDEC_Read(0, 0x1F801820));
        }
        MDEC_FreeState(byRegister);
        MDEC_BindState(machineBlock);
        ASSERT_EQ(want.size(), outWords);

        core.mem_w32(0x1F8010F4, 0x00830000, ExecutableWriteSource::cpu); // both channels' completions armed
        core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu); // DMA in and out enabled
        for (std::size_t i = 0; i < words.size(); ++i)
            core.mem_w32(0x80010000 + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
        core.mem_w32(0x1F801820, command, ExecutableWriteSource::cpu);
        startChannel(core, 1, 0x80020000, c.outBcr, 0x200);
        startChannel(core, 0, 0x80010000, c.blocks, 0x201);
        EXPECT_EQ(core.dma.mdecIn.remaining, 0);
        EXPECT_EQ(core.dma.mdecOut.remaining, 0) << "DMA1 took every word";
        EXPECT_EQ(core.dma.channels[1].chcr & kStart, 0u);
        EXPECT_EQ(core.dma.owed, 3u) << "both channels completed";
        if ((c.command >> 28 & 1) == 0) {
            for (std::uint32_t i = 0; i < outWords; ++i)
                ASSERT_EQ(m.ramWord(0x80020000 + 4 * i), want[i]) << "word " << i;
        }
        EXPECT_EQ(core.mem_r32(0x1F801824) & 0xA000FFFFu, 0x8000FFFFu) << "output drained, command over";
    }
}

// A frame's row of 20 macroblocks given by DMA0 alone, its 15-bit pixels taken by CPU reads of the data
// register (no DMA1): every word arrives, the last macroblock's too, and they are the words the decoder
// gives when the CPU both writes and reads.
TEST(Dma, MdecFrameGivenByDmaAndReadByTheCpuArrivesWhole) {
    GuestMachine m;
    Core& core = m.core();
    // Blocks of a DC and two levels, sizes and values varying, padded to whole 32-word DMA blocks with end
    // codes that the decoder skips where a block begins.
    std::vector<std::uint32_t> stream;
    for (std::uint32_t b = 0; b < 20 * 6; ++b) {
        stream.push_back((4u << 10 | (b * 37) % 200) | (0u << 10 | (b * 11) % 50) << 16);
        stream.push_back((b % 5 << 10 | 0x3F0) | 0xFE00u << 16);
    }
    while (stream.size() % 32 != 0)
        stream.push_back(0xFE00FE00u);
    const std::uint32_t command = 0x38000000u | static_cast<std::uint32_t>(stream.size());
    const std::size_t frameWords = 20 * 4 * 32;

    // What the same words give when the CPU writes and reads them, on a block of its own.
    MdecState* machineBlock = mdec_cur;
    MdecState* byRegister = MDEC_NewState();
    MDEC_BindState(byRegister);
    std::vector<std::uint32_t> want;
    MDEC_Write(0, 0x1F801820, command);
    for (const std::uint32_t w : stream) {
        MDEC_Write(0, 0x1F801820, w);
        while ((MDEC_Read(0, 0x1F801824) & 0x80000000u) == 0)
            want.push_back(MDEC_Read(0, 0x1F801820));
    }
    MDEC_FreeState(byRegister);
    MDEC_BindState(machineBlock);
    ASSERT_EQ(want.size(), frameWords);

    core.mem_w32(0x1F801824, 0x40000000, ExecutableWriteSource::cpu); // DMA in only
    for (std::size_t i = 0; i < stream.size(); ++i)
        core.mem_w32(0x80010000 + 4 * static_cast<std::uint32_t>(i), stream[i], ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, command, ExecutableWriteSource::cpu);
    startChannel(core, 0, 0x80010000, static_cast<std::uint32_t>(stream.size() / 32) << 16 | 32, 1);
    std::vector<std::uint32_t> got;
    // A guest's poll loop, with a bound well beyond the frame so that a stall fails instead of hanging.
    for (std::size_t polls = 0; got.size() < frameWords && polls < 4 * frameWords; ++polls)
        if ((core.mem_r32(0x1F801824) & 0x80000000u) == 0) got.push_back(core.mem_r32(0x1F801820));
    EXPECT_EQ(got, want);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_EQ(core.mem_r32(0x1F801824) & 0xA000FFFFu, 0x8000FFFFu) << "output drained, command over";
}

// The machine's clock paces a decode the CPU feeds through the register: a block's pixels show 512 clocks
// after its word, not before; the same word given by DMA0 is decoded at once.
TEST(Dma, MdecDecodeFedByTheCpuTakesTheMachineClock) {
    GuestMachine m;
    Core& core = m.core();
    auto outputEmpty = [&core] { return (core.mem_r32(0x1F801824) & 0x80000000u) != 0; };
    EXPECT_EQ(core.mem_r32(0x1F801824), 0x80040000u) << "powered: output empty, current block 4";
    core.mem_w32(0x1F801820, 0x28000001, ExecutableWriteSource::cpu); // 8 bit, one word: DC 0 and the end
    core.mem_w32(0x1F801820, 0xFE000000, ExecutableWriteSource::cpu);
    EXPECT_TRUE(outputEmpty()) << "decoding";
    m.advanceClock(511);
    EXPECT_TRUE(outputEmpty()) << "decoding";
    m.advanceClock(1);
    ASSERT_FALSE(outputEmpty());
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(core.mem_r32(0x1F801820), 0x80808080u) << i; // the powered matrix is 0: a flat block
    EXPECT_TRUE(outputEmpty());

    core.mem_w32(0x1F801824, 0x40000000, ExecutableWriteSource::cpu); // DMA in
    core.mem_w32(0x80010000, 0xFE000000, ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, 0x28000001, ExecutableWriteSource::cpu);
    startChannel(core, 0, 0x80010000, 0x00010001, 1);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_FALSE(outputEmpty()) << "given by DMA: decoded at once";
}

TEST(Dma, MdecStallIsDiagnosedOnceAndForcedStopAbandons) {
    GuestMachine m;
    Core& core = m.core();
    LogCapture log;
    core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu);
    // A one-word decode fed through the register has retired (InCounter 0xFFFF) before DMA0 starts.
    core.mem_w32(0x1F801820, 0x20000001, ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, 0xFE00FE00, ExecutableWriteSource::cpu);
    MDEC_Run(1000);
    ASSERT_EQ(MDEC_Read(0, 0x1F801824) & 0x2000FFFFu, 0xFFFFu);
    startChannel(core, 0, 0x80010000, 0x00000010, 1);
    core.mem_r32(0x1F801820);
    core.mem_r32(0x1F801820);
    EXPECT_EQ(log.count("but the decode command has retired"), 1u);
    EXPECT_EQ(core.dma.mdecIn.remaining, 16);

    tallow::enable_channel("mdecdma", true);
    core.mem_w32(0x1F801088, 0, ExecutableWriteSource::cpu);
    tallow::enable_channel("mdecdma", false);
    EXPECT_TRUE(log.contains("DMA0(in)  forced stop: 16 word(s) abandoned"));
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_EQ(core.dma.owed, 0u);
}

// A transfer the decoder cannot serve yet stays pending and is noted once per situation: later pumps of the
// same situation add nothing, a new start notes it again.
TEST(Dma, MdecDeferralIsNotedOncePerStart) {
    struct Case {
        std::uint32_t channel;
        std::uint32_t chcr;
        const char* note;
    };
    const Case cases[] = {
        {1, 0x200, "[mdecdma] DMA1(out) deferred: 32 word(s) pending, awaiting decoder output"},
        {0, 0x201, "[mdecdma] DMA0(in)  deferred: 32 word(s) pending, no decode command in flight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        GuestMachine m;
        Core& core = m.core();
        core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu); // DMA in and out enabled
        LogCapture log;
        tallow::enable_channel("mdecdma", true);
        startChannel(core, c.channel, 0x80020000, 0x00010020, c.chcr);
        core.mem_r32(0x1F801824);
        core.mem_r32(channelBase(c.channel) + 8);
        const std::size_t first = log.count(c.note);
        startChannel(core, c.channel, 0x80020000, 0x00010020, c.chcr);
        tallow::enable_channel("mdecdma", false);
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(log.count(c.note), 2u);
        EXPECT_EQ(c.channel == 0 ? core.dma.mdecIn.remaining : core.dma.mdecOut.remaining, 32);
        EXPECT_NE(core.dma.channels[c.channel].chcr & kStart, 0u) << "still busy";
        EXPECT_FALSE(log.contains("[mdec:error]"));
    }
}

TEST(Dma, MdecShortTransferLeavesTheCommandWaiting) {
    GuestMachine m;
    Core& core = m.core();
    core.mem_w32(0x1F801824, 0x40000000, ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801820, 0x40000000, ExecutableWriteSource::cpu); // luma table: 16 words
    startChannel(core, 0, 0x80010000, 0x00000003, 1);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_EQ(mdec_cur->QMIndex, 12u);
    EXPECT_EQ(MDEC_Read(0, 0x1F801824) & 0xFFFFu, 12u);
}

// DMA0 has given all its words while the command still wants more, and DMA1 waits for output that cannot
// come: the decoder stays ready for input no transfer holds, and the pump leaves instead of offering it
// nothing forever.
TEST(Dma, MdecPumpLeavesWhenOnlyASideWithNothingLeftIsReady) {
    GuestMachine m;
    Core& core = m.core();
    LogCapture log;
    tallow::enable_channel("mdecdma", true);
    core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu); // DMA in and out enabled
    startChannel(core, 1, 0x80020000, 0x00010020, 0);
    core.mem_w32(0x1F801820, 0x40000000, ExecutableWriteSource::cpu); // luma table: 16 words
    startChannel(core, 0, 0x80010000, 0x00000003, 1);
    tallow::enable_channel("mdecdma", false);
    EXPECT_EQ(core.dma.mdecIn.remaining, 0);
    EXPECT_EQ(core.dma.channels[0].chcr & kStart, 0u);
    EXPECT_TRUE(MDEC_DMACanWrite()) << "the command still wants words";
    EXPECT_EQ(core.dma.mdecOut.remaining, 32);
    EXPECT_NE(core.dma.channels[1].chcr & kStart, 0u);
    EXPECT_TRUE(log.contains("[mdecdma] DMA1(out) deferred: 32 word(s) pending, awaiting decoder output"));
}

// Every MDEC register access runs the pump, pending transfer or not: a channel that holds its start bit
// with no words left (as a loaded state may carry it) completes there.
TEST(Dma, MdecRegisterAccessCompletesAChannelWithNothingLeft) {
    struct Case {
        std::uint32_t channel;
        bool write;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << "DMA" << c.channel << (c.write ? " write" : " read"));
        GuestMachine m;
        Core& core = m.core();
        core.mem_w32(0x1F8010F4, 0x00830000, ExecutableWriteSource::cpu);
        core.dma.channels[c.channel].chcr = kStart | (c.channel == 0 ? 1u : 0u);
        if (c.write)
            core.mem_w32(0x1F801824, 0x60000000, ExecutableWriteSource::cpu);
        else
            core.mem_r32(0x1F801824);
        EXPECT_EQ(core.dma.channels[c.channel].chcr & kStart, 0u);
        EXPECT_EQ(core.dma.owed, 1u << c.channel);
    }
}

} // namespace
