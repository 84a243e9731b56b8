#pragma once
// The SPU and MDEC of one machine as emulator-core state streams: EmuDeviceState binds the machine's state
// block of the chosen core (never powering it on) and saves the core's chunk into a stream it owns, or
// applies a stream to the core. The "emu.spu" section carries the SPU stream with the SPU device's field
// run after it; the "emu.mdec" section is the MDEC stream alone.
//
// Binding changes the process-wide current blocks and stays in force after a call: saving or loading one
// machine leaves its cores current for whatever runs next; only a load refused for the section's layout or
// length, or for an empty stream, binds nothing. Main thread, between fields.
#include "emucore/state/emuss.h"
#include "psx/platform/blob_codec.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class Core;
class Game;

namespace psx::state {

enum class EmuDevice : std::uint8_t { SPU = 0, MDEC = 1 };

class EmuDeviceState {
public:
    EmuDeviceState() = default;
    ~EmuDeviceState() { clear(); }
    EmuDeviceState(const EmuDeviceState&) = delete;
    EmuDeviceState& operator=(const EmuDeviceState&) = delete;

    // Captures the core's stream of the machine, replacing whatever this object held.
    bool save(Core& core, EmuDevice device, std::string& error);
    // Applies a stream to the machine's core; this object's own stream is neither read nor changed.
    bool load(Core& core, EmuDevice device, std::span<const std::uint8_t> bytes, std::string& error);
    std::vector<std::uint8_t> bytesOut() const;
    void clear();

private:
    StateStream stream_{};
};

bool writeSpu(Game& game, psx::platform::BlobWriter& writer, std::string& error);
bool readSpu(Game& game, psx::platform::BlobReader& reader, std::string& error);
bool writeMdec(Game& game, psx::platform::BlobWriter& writer, std::string& error);
bool readMdec(Game& game, psx::platform::BlobReader& reader, std::string& error);

} // namespace psx::state
