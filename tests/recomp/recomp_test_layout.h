#pragma once
// Where the recompiler's tests place guest code and data, and the stand-in they give for a compiled entry.
#include <cstdint>

inline constexpr std::uint32_t kBase = 0x80010000; // the first instruction of a test's code
inline constexpr std::uint32_t kData = 0x80100000; // a RAM window for a test's data
inline void* const kFakeStub = reinterpret_cast<void*>(std::uintptr_t{0x1000});
