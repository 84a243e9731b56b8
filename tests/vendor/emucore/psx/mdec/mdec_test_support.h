#pragma once
// Shared by the MDEC core's decode and state tests: a fresh bound block per test and the command helpers.
#include "emucore/psx/mdec/mdec.h"
#include "mdec/mdec_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace mdec_test {

using namespace zentrix::test::mdec;

inline constexpr uint32_t kData = 0x1F801820;
inline constexpr uint32_t kStatus = 0x1F801824;

inline uint32_t status() {
    return MDEC_Read(0, kStatus);
}

// Writes words through the command/data register, giving the core the clocks it needs as it goes.
inline void feed(const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
        MDEC_Write(0, kData, w);
        MDEC_Run(1 << 20);
    }
}

inline QuantTable flatTable(uint8_t v) {
    QuantTable t{};
    t.fill(v);
    return t;
}

class MdecFixture : public testing::Test {
protected:
    void SetUp() override {
        block = MDEC_NewState();
        MDEC_BindState(block);
        MDEC_Power();
    }
    void TearDown() override {
        MDEC_FreeState(block);
        MDEC_BindState(nullptr);
    }
    // Loads the DCT basis and the given tables.
    static void loadTables(const QuantTable& luma, const QuantTable& chroma) {
        std::vector<uint32_t> words{0x60000000};
        const auto m = idctMatrixWords();
        words.insert(words.end(), m.begin(), m.end());
        words.push_back(0x40000001);
        const auto q = quantWords(luma, chroma);
        words.insert(words.end(), q.begin(), q.end());
        feed(words);
    }
    MdecState* block = nullptr;
};

} // namespace mdec_test
