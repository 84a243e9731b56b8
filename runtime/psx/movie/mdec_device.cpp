#include "psx/movie/mdec_device.h"

#include "emucore/psx/mdec/mdec.h"

namespace {
constexpr std::int32_t kTransferBudget = 1 << 30;
} // namespace

// The core keeps the low 32 bits: it needs only the time between two accesses.
std::uint32_t MdecDevice::read(std::uint64_t now, std::uint32_t address) {
    return MDEC_ReadPaced(static_cast<std::uint32_t>(now), address);
}

void MdecDevice::write(std::uint64_t now, std::uint32_t address, std::uint32_t value) {
    MDEC_WritePaced(static_cast<std::uint32_t>(now), address, value);
}

int MdecDevice::dmaIn(const std::uint32_t* words, int count) {
    for (int i = 0; i < count; ++i) {
        if (!MDEC_DMACanWrite() && !MDEC_DMACanRead()) MDEC_Run(kTransferBudget);
        if (!MDEC_DMACanWrite()) return i;
        MDEC_DMAWrite(words[i]);
    }
    return count;
}

int MdecDevice::dmaOut(std::uint32_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        if (!MDEC_DMACanRead()) MDEC_Run(kTransferBudget);
        if (!MDEC_DMACanRead()) return i;
        std::uint32_t offset = 0;
        const std::uint32_t word = MDEC_DMARead(&offset);
        out[i + static_cast<std::int32_t>(offset)] = word;
    }
    return count;
}

// The status word's "output FIFO empty" bit, read from the block itself: a status read through MDEC_Read
// gives a decoder that has run out of clocks more of them, and the drain gives it none.
int MdecDevice::dmaOutRest(std::uint32_t* out, int count) {
    int i = 0;
    while (i < count && mdec_cur->OutFIFO.in_count != 0) {
        std::uint32_t offset = 0;
        const std::uint32_t word = MDEC_DMARead(&offset);
        out[i + static_cast<std::int32_t>(offset)] = word;
        ++i;
    }
    return i;
}
