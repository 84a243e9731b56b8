#pragma once
// One machine's sound processor as the rest of the system sees it. The device owns the machine's SPU state
// block and decides when the core runs: lazily, caught up to the emulated CPU clock at every guest access,
// and closed off once per displayed field by the sound pump. It forces a sample step between key-on and
// key-off writes that would otherwise fall into one sample, turns the core's interrupt line into the
// machine's interrupt 9, and carries the field bookkeeping in save states.
//
// The functions of psx::audio::spu act on the bound device (raiseIrq on the machine it is handed): the frame
// loop binds the running machine's device before the machine runs. Emulation thread only.
#include "emucore/psx/spu/spu.h"
#include "psx/platform/emu_device_instance.h"

#include <array>
#include <cstdint>
#include <string>

class Core;

namespace psx::platform {
class BlobReader;
class BlobWriter;
} // namespace psx::platform

class SpuDevice : public psx::platform::EmuDeviceInstance<&SPU_NewState, &SPU_FreeState, &SPU_BindState, &SPU_Power> {
public:
    static constexpr std::size_t kFieldRecordBytes = 30;

    SpuDevice();

    // The bound device, or null.
    static SpuDevice* bound() { return static_cast<SpuDevice*>(bound_); }

    // Binds this device's block for the machine `owner` (powering it on at the first binding); unbinds it
    // when it is the bound one.
    void bind(Core& owner);
    void unbind();

    void saveField(psx::platform::BlobWriter& out) const;
    bool loadField(psx::platform::BlobReader& in, std::string& error);

    std::uint32_t irqLineWord = 0; // bit 9: the SPU's interrupt line as last forwarded
    // Developer tracing counters, advanced only while the channel "spu" is enabled.
    std::int64_t registerWrites = 0;
    std::int64_t dataPortWrites = 0;
    std::int64_t voiceRegisterWrites = 0;
    std::int64_t keyOffWrites = 0;
    std::int64_t mainVolumeWrites = 0;
    std::int64_t cdVolumeWrites = 0;
    std::uint32_t transferAddress = 0;
    std::int64_t dmaWriteCalls = 0;
    std::int64_t dmaWordsWritten = 0;
    std::uint32_t tracedOffset = 0;
    bool tracing = false;
    // Bits written this sample period: key on low, key on high, key off low, key off high.
    std::array<std::uint16_t, 4> keyLatches{};
    bool fieldOpen = false;
    bool fieldSeen = false;
    std::uint64_t fieldStart = 0;    // CPU tick at which the current field's audio starts
    std::int32_t fieldClocks = 0;    // CPU clocks the current field covers
    std::int32_t renderedClocks = 0; // clocks of the current field already given to the core
    std::int32_t clocksToNextStep = 0;
    Core* core = nullptr;

    // Runs the core up to the emulated clock, at most two field lengths into the field (only within an open
    // field, on a machine with a Game).
    void catchUp();
    // Runs the core `clocks` clocks; a sample step on the way clears the key latches.
    void runClocks(std::int32_t clocks);
    // Runs the core exactly one sample step.
    void forceStep();
    void writeRegister(std::uint32_t offset, std::uint16_t value);
    void finishField(std::int32_t clocks);
    void beginField(std::uint64_t startTick, std::int32_t clocks);

private:
    void trace(std::uint32_t offset, std::uint16_t value);
};

namespace psx::audio::spu {

// Register access for the SPU's 1 KiB window (0x1F801C00 to 0x1F801FFF): the bus address, of which the low
// 10 bits count.
std::uint32_t read(std::uint32_t address);
void write(std::uint32_t address, std::uint32_t value);
// DMA channel 4: words into or out of sound RAM at the transfer address.
void dmaWrite(const std::uint32_t* words, int count);
int dmaRead(std::uint32_t* words, int count);

// Resets and powers on the current block (the session calls it before binding the new machine).
void init();
// The sound pump's field bracket: closes the field just run with its exact clock count, opens the next with
// its planned length where the last one ended (at the given emulated tick for the first field, or when that
// tick is further off than the new length), and drains up to `maximum` produced stereo frames.
void finishField(int clocks);
void beginField(std::uint64_t startTick, int clocks);
int render(std::int16_t* frames, int maximum);
// Sets the SPU interrupt line of the machine that owns `core`; a rising edge raises its interrupt 9.
void raiseIrq(Core& core, bool level);

} // namespace psx::audio::spu
