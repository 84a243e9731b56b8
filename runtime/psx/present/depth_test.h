#pragma once
// The depth table a record show can carry: per model key, how the record path depth-tests the polygons of
// that model. No title here registers marks, so the show passes none; without a table, or with an empty
// one, depth testing is off entirely.
#include <cstdint>
#include <vector>

namespace psx::present {

struct DepthMark {
    std::uint32_t key = 0;
    // 1: depth always written; 2: depth grouped by the vertices' group key; otherwise plain depth test.
    std::uint8_t mode = 0;
    float offset = 0.0f;
};

struct DepthTest {
    std::vector<DepthMark> marks;
    // The first mark of the key, or none.
    const DepthMark* find(std::uint32_t key) const {
        for (const DepthMark& mark : marks)
            if (mark.key == key) return &mark;
        return nullptr;
    }
};

} // namespace psx::present
