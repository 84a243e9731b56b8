/*
 * Gives each fixture test a fresh, powered-on state block and plays the machine's part for the
 * core. Interrupt calls are logged in one shared double, and CD-audio pulls are served from its
 * queue. Both last until the next SetUp.
 */
#include "spu_test_support.h"

#include <cstring>

namespace spu_test {

MachineDouble& machine() {
    static MachineDouble instance;
    return instance;
}

std::array<uint16_t, 8> adpcmBlock(uint8_t shift, uint8_t filter, uint8_t flags,
                                   const std::array<uint8_t, 28>& nibbles) {
    std::array<uint16_t, 8> out{};
    out[0] = static_cast<uint16_t>((shift & 0xF) | (filter & 0xF) << 4 | flags << 8);
    // Nibble 6, for example, goes to out[2], bits 8 to 11.
    for (size_t i = 0; i < 28; ++i)
        out[1 + i / 4] |= static_cast<uint16_t>((nibbles[i] & 0xF) << (4 * (i % 4)));
    return out;
}

void SpuFixture::SetUp() {
    machine() = MachineDouble{};
    block = SPU_NewState();
    ASSERT_NE(block, nullptr);
    SPU_BindState(block);
    SPU_Power();
}

void SpuFixture::TearDown() {
    // Unbound first, so the block is no longer current when it is freed.
    SPU_BindState(nullptr);
    SPU_FreeState(block);
}

void SpuFixture::poke(uint32_t address, const uint16_t* words, size_t count) {
    // Each data port write advances RWAddr, so the test's own transfer address is put back
    // afterwards.
    const uint32_t saved = spu_cur->RWAddr;
    spu_cur->RWAddr = address & kSpuAddressMask;
    for (size_t i = 0; i < count; ++i)
        write(0x1A8, words[i]);
    spu_cur->RWAddr = saved;
}

std::vector<std::array<int16_t, 2>> SpuFixture::drain() {
    std::vector<std::array<int16_t, 2>> frames(kSpuOutputFrames);
    const int32_t n = SPU_Render(&frames[0][0], -1);
    // Trims the full-size buffer to the frames actually rendered.
    frames.resize(static_cast<size_t>(n));
    return frames;
}

} // namespace spu_test

// The machine's side of the core's two call-outs.
extern "C" void IRQ_Assert(int source, bool level) {
    spu_test::machine().irqCalls.emplace_back(source, level);
}

extern "C" void CDC_GetCDAudioSample(int32_t out[2]) {
    auto& m = spu_test::machine();
    // Counts pulls that find the queue empty too.
    ++m.cdPulls;
    if (m.cdFrames.empty()) {
        out[0] = out[1] = 0;
        return;
    }
    out[0] = m.cdFrames.front()[0];
    out[1] = m.cdFrames.front()[1];
    m.cdFrames.pop_front();
}
