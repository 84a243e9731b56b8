// The FakeSpu double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/audio/spu.h"

#include <algorithm>

using zentrix::test::fakeDevices;

namespace psx::audio::spu {
std::uint32_t read(std::uint32_t address) {
    // The hook runs before the lookup, so a value it stores in spuRegisters is what this same read
    // returns.
    if (fakeDevices().onSpuRead) fakeDevices().onSpuRead();
    const auto& regs = fakeDevices().spuRegisters;
    const auto it = regs.find(address);
    return it == regs.end() ? 0 : it->second;
}
void write(std::uint32_t address, std::uint32_t value) {
    // Writes are only recorded: spuRegisters is unchanged, so a written value does not read back.
    fakeDevices().spuWrites.emplace_back(address, value);
}
void dmaWrite(const std::uint32_t* words, int count) {
    fakeDevices().spuDmaWritten.insert(fakeDevices().spuDmaWritten.end(), words, words + count);
}
int dmaRead(std::uint32_t* words, int count) {
    auto& source = fakeDevices().spuDmaSource;
    // A short source is padded with zeros and the result is still count: 3 words left and a count
    // of 5 give three words, two zeros and 5.
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<std::size_t>(i) < source.size() ? source[static_cast<std::size_t>(i)] : 0;
    // The cap keeps the erase inside the vector when fewer than count words are left.
    source.erase(source.begin(), source.begin() + std::min<std::ptrdiff_t>(
                                                      count, static_cast<std::ptrdiff_t>(source.size())));
    return count;
}
} // namespace psx::audio::spu
