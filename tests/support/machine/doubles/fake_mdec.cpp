// The FakeMdec double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "emucore/psx/mdec/mdec.h"
#include "psx/game/game.h"

#include <algorithm>

using zentrix::test::fakeDevices;

int MdecDevice::dmaIn(const std::uint32_t* words, int count) {
    auto& d = fakeDevices();
    ++d.mdecDmaInCalls;
    // Takes no more than the room left: 16 words offered to a room of 10 store 10 and bring the
    // room to 0, after which MDEC_DMACanWrite answers false until a test sets new room.
    const int taken = std::min<int>(count, static_cast<int>(d.mdecInputRoom));
    d.mdecInput.insert(d.mdecInput.end(), words, words + taken);
    d.mdecInputRoom -= static_cast<std::uint32_t>(taken);
    return taken;
}

std::uint32_t MDEC_Read(int32_t, uint32_t address) {
    // Bit 2 of the address chooses: an address ending in 4 reads the status, one ending in 0 reads
    // 0.
    return (address & 4) != 0 ? fakeDevices().mdecStatus : 0;
}
void MDEC_Write(int32_t, uint32_t address, uint32_t value) {
    fakeDevices().mdecRegisterWrites.emplace_back(address, value);
}
bool MDEC_DMACanWrite() {
    return fakeDevices().mdecInputRoom > 0;
}
bool MDEC_DMACanRead() {
    return !fakeDevices().mdecOutput.empty();
}
uint32_t MDEC_DMARead(uint32_t* offset) {
    auto& out = fakeDevices().mdecOutput;
    // Front and pop need a non-empty queue, so an empty one answers word 0 at offset 0.
    if (out.empty()) {
        *offset = 0;
        return 0;
    }
    // The pair is copied, as a reference would dangle after the pop.
    const auto [word, at] = out.front();
    out.pop_front();
    *offset = at;
    return word;
}
void MDEC_Run(int32_t) {
    ++fakeDevices().mdecRuns;
}
