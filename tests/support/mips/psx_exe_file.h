#pragma once
// A guest program built by the tests, read from its PS-X EXE: the header fields the tests and benchmarks
// use, and the whole file. Independent of the product's loader, so a test can check the loader by it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zentrix::test {

struct PsxExeFile {
    std::vector<std::uint8_t> bytes; // the whole file, header included
    std::uint32_t pc = 0, gp = 0, text = 0, size = 0, stack = 0, stackOffset = 0;
    bool ok = false;
    std::string error;

    static constexpr std::size_t kHeaderSize = 0x800;
    const std::uint8_t* textBytes() const { return bytes.data() + kHeaderSize; }
};

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// `ok` only when the file is a PS-X EXE whose text fits the file and the first MiB of RAM.
inline PsxExeFile readPsxExe(const char* path) {
    PsxExeFile e;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        e.error = std::string(path) + " cannot be opened";
        return e;
    }
    e.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (e.bytes.size() < PsxExeFile::kHeaderSize || std::memcmp(e.bytes.data(), "PS-X EXE", 8) != 0) {
        e.error = std::string(path) + " is not a PS-X EXE";
        return e;
    }
    e.pc = le32(e.bytes, 0x10);
    e.gp = le32(e.bytes, 0x14);
    e.text = le32(e.bytes, 0x18);
    e.size = le32(e.bytes, 0x1c);
    e.stack = le32(e.bytes, 0x30);
    e.stackOffset = le32(e.bytes, 0x34);
    e.ok = std::size_t{e.size} + PsxExeFile::kHeaderSize <= e.bytes.size() &&
           (e.text & 0x1fffffff) + std::uint64_t{e.size} < 0x100000;
    if (!e.ok) e.error = std::string(path) + ": text does not fit the file or the first MiB of RAM";
    return e;
}

} // namespace zentrix::test
