#pragma once
// The copy census: counts the program's memcpy and memmove calls per call site while armed, and writes
// the table at normal process exit (ZENTRIX_MEMCENSUS, path ZENTRIX_MEMCENSUS_OUT).
//
// The program is linked with the linker's wrapping of memcpy and memmove
// (-Wl,--wrap=memcpy,--wrap=memmove), which sends every call from an object of the program's own link
// to __wrap_memcpy / __wrap_memmove. Copies inside shared libraries and copies the compiler expands
// inline are not seen. A program linked without the wrapping never reaches the wrappers; arming the
// census then records nothing but still writes the (empty) table.
#include <cstddef>
#include <cstdint>

extern "C" {
void* __wrap_memcpy(void* dst, const void* src, std::size_t n);
void* __wrap_memmove(void* dst, const void* src, std::size_t n);
}

namespace psx::debug {

inline constexpr int kCensusSlots = 4096;
inline constexpr int kCensusProbes = 32;

// Arms the census when ZENTRIX_MEMCENSUS is on and registers the dump for normal process exit (once).
void armMemoryCensus();

// Counts one copy of `bytes` from the call site `site` when armed. The wrappers call it with their
// caller's return address; tests call it with chosen sites.
void countCopy(std::uintptr_t site, std::size_t bytes);

// The slot a call site probes first: the top 12 bits of the site times 2^64 over the golden ratio.
constexpr std::uint32_t censusHash(std::uintptr_t site) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(site) * 0x9E3779B97F4A7C15ull) >> 52);
}

} // namespace psx::debug
