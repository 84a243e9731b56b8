#pragma once
// The session's MDEC instance: the CPU's paced register access and block transfers in and out of the bound
// MDEC core state. A transfer that waits on the core runs it with a budget large enough that it is never
// throttled by timing; the closing drain gives it no clocks.
#include "emucore/psx/mdec/mdec.h"
#include "psx/platform/emu_device_instance.h"

#include <cstdint>

// The machine's own MDEC state block. The frame loop binds it before the machine runs (powering it on the
// first time) and the Game releases it when the machine lets go.
class MdecCoreInstance
    : public psx::platform::EmuDeviceInstance<&MDEC_NewState, &MDEC_FreeState, &MDEC_BindState, &MDEC_Power> {
public:
    void bind() { bindBlock(); }
    void release() { unbindBlock(); }
};

class MdecDevice {
public:
    // The CPU's access to the two registers at the machine's clock `now` (CPU cycles): what the CPU writes is
    // decoded at the console's pace, each block's pixels appearing the block's decode time after its last
    // word.
    std::uint32_t read(std::uint64_t now, std::uint32_t address);
    void write(std::uint64_t now, std::uint32_t address, std::uint32_t value);
    // Gives input words to the MDEC while it accepts them; answers how many were accepted.
    int dmaIn(const std::uint32_t* words, int count);
    // Takes up to `count` words by DMA rules, each stored at its index plus the core's block offset;
    // `out` must leave room for the offsets of the output depth (up to 7 rows × 6 words either way).
    int dmaOut(std::uint32_t* out, int count);
    // Drains the output FIFO, each word stored as by dmaOut, without giving the core clocks; MDEC_DMARead
    // still runs it, so what it moves in behind the words taken comes along.
    int dmaOutRest(std::uint32_t* out, int count);
};
