// A guest program built by the tests, read from its PS-X EXE, and the region callbacks that put RAM
// and the scratchpad behind C as the machine's executor maps them. Shared by the guest-program tests
// and the recompiler benchmark.
#pragma once

#include "recomp/recomp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace recomp_guest {

struct Exe {
    std::vector<uint8_t> bytes;
    uint32_t pc = 0, gp = 0, text = 0, size = 0, stack = 0;
    bool ok = false;
    std::string error;
};

inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The header fields the runs need; `ok` only when the text fits the file and the first MiB of RAM.
inline Exe read_exe(const char* path) {
    Exe e;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        e.error = std::string(path) + " cannot be opened";
        return e;
    }
    e.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (e.bytes.size() < 0x800 || std::memcmp(e.bytes.data(), "PS-X EXE", 8) != 0) {
        e.error = std::string(path) + " is not a PS-X EXE";
        return e;
    }
    e.pc = le32(e.bytes, 0x10);
    e.gp = le32(e.bytes, 0x14);
    e.text = le32(e.bytes, 0x18);
    e.size = le32(e.bytes, 0x1c);
    e.stack = le32(e.bytes, 0x30);
    e.ok = size_t{e.size} + 0x800 <= e.bytes.size() && (e.text & 0x1fffffff) + e.size < 0x100000;
    if (!e.ok) e.error = std::string(path) + ": text does not fit the file or the first MiB of RAM";
    return e;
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
