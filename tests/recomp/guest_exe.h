// A guest program built by the tests, read by the shared PS-X EXE reader, and the region callbacks that put RAM
// and the scratchpad behind C as the machine's executor maps them. Shared by the guest-program tests
// and the recompiler benchmark.
#pragma once

#include "psx_exe_file.h"
#include "recomp/recomp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace recomp_guest {

using Exe = zentrix::test::PsxExeFile;
inline Exe read_exe(const char* path) {
    return zentrix::test::readPsxExe(path);
}

template <typename T>
void mem_store(recomp_state* s, uint32_t, void* host, uint32_t addr, T v) {
    std::memcpy(host, &v, sizeof(T));
    recomp_invalidate(s, addr, sizeof(T));
}
template <typename T>
T mem_load(recomp_state*, uint32_t, void* host, uint32_t) {
    T v;
    std::memcpy(&v, host, sizeof(T));
    return v;
}
constexpr recomp_region_ops kMemOps = {
    mem_store<uint8_t>, mem_store<uint16_t>, mem_store<uint32_t>, mem_load<uint8_t>,
    mem_load<uint16_t>, mem_load<uint32_t>,  mem_load<uint32_t>,  mem_store<uint32_t>,
};

} // namespace recomp_guest
