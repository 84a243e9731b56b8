#include "psx/state/emu_device_state.h"

#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"
#include "psx/audio/spu.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdlib>
#include <memory>

namespace psx::state {

namespace {

const char* coreName(EmuDevice device) {
    return device == EmuDevice::SPU ? "SPU" : "MDEC";
}

// Makes the machine's block of the core current without powering it on; the SPU first learns which machine
// its interrupt line belongs to, since its load re-asserts that line.
void bindFor(Core& core, EmuDevice device) {
    Game& game = *core.game;
    if (device == EmuDevice::SPU) {
        game.spu.core = &core;
        game.spu.bindForState();
    } else {
        game.mdecCore.bindForState();
    }
}

int stateAction(EmuDevice device, StateStream* stream, int load) {
    return device == EmuDevice::SPU ? SPU_StateAction(stream, load, 0) : MDEC_StateAction(stream, load, 0);
}

} // namespace

bool EmuDeviceState::save(Core& core, EmuDevice device, std::string& error) {
    error.clear();
    bindFor(core, device);
    clear();
    if (stateAction(device, &stream_, 0) == 0) {
        error = std::string("Emu ") + coreName(device) + "_StateAction refused to save";
        return false;
    }
    if (stream_.length == 0) {
        error = std::string("Emu ") + coreName(device) + "_StateAction wrote 0 bytes";
        return false;
    }
    return true;
}

bool EmuDeviceState::load(Core& core, EmuDevice device, std::span<const std::uint8_t> bytes, std::string& error) {
    error.clear();
    if (bytes.empty()) {
        error = std::string("Emu ") + coreName(device) + " section is empty";
        return false;
    }
    // The stream's length is a u32: a longer payload would be walked as the short prefix its length wraps
    // to, and could load as if it were whole.
    if (bytes.size() > 0xFFFFFFFFu) {
        error = std::string("Emu ") + coreName(device) + "_StateAction could not read its section (" +
                std::to_string(bytes.size()) + " bytes offered)";
        return false;
    }
    bindFor(core, device);
    // The walk only reads a read stream's bytes.
    StateStream in{const_cast<std::uint8_t*>(bytes.data()), 0, static_cast<std::uint32_t>(bytes.size()), 0, 0};
    if (stateAction(device, &in, 1) != 0) return true;
    // A core that refused the stream's values names the value and its limit; otherwise the bytes offered are
    // named.
    const std::string refusal = device == EmuDevice::SPU ? SPU_StateRefusal() : MDEC_StateRefusal();
    error = std::string("Emu ") + coreName(device) + "_StateAction could not read its section (" +
            (refusal.empty() ? std::to_string(bytes.size()) + " bytes offered" : refusal) + ")";
    return false;
}

std::vector<std::uint8_t> EmuDeviceState::bytesOut() const {
    if (stream_.data == nullptr || stream_.length == 0) return {};
    return {stream_.data, stream_.data + stream_.length};
}

void EmuDeviceState::clear() {
    std::free(stream_.data);
    stream_ = StateStream{};
}

bool writeSpu(Game& game, psx::platform::BlobWriter& w, std::string& error) {
    EmuDeviceState state;
    if (!state.save(game.core, EmuDevice::SPU, error)) return false;
    const std::vector<std::uint8_t> stream = state.bytesOut();
    w.u8(1);
    w.blob(stream);
    game.spu.saveField(w);
    return true;
}

bool readSpu(Game& game, psx::platform::BlobReader& r, std::string& error) {
    if (!r.expectLayout("emu.spu", 1, error)) return false;
    const std::uint32_t length = r.u32();
    if (!r.ok() || r.size() - r.position() < length) {
        r.fail();
        return r.decoded("emu.spu", error);
    }
    std::vector<std::uint8_t> stream(length);
    r.bytes(stream);
    // The field run is checked on a scratch device first, so that a payload refused for it changes neither
    // the core nor the device; the machine's block is bound all the same, as a load that reached the field
    // run would have left it. Bytes after the field run are not read.
    if (!stream.empty()) {
        psx::platform::BlobReader ahead = r;
        auto scratch = std::make_unique<SpuDevice>();
        if (!scratch->loadField(ahead, error)) {
            bindFor(game.core, EmuDevice::SPU);
            return false;
        }
    }
    if (!EmuDeviceState{}.load(game.core, EmuDevice::SPU, stream, error)) return false;
    if (game.spu.loadField(r, error)) return true;
    // The same bytes loaded into the scratch device a moment ago.
    tallow::error("state", "the SPU device refused a field run it had accepted: {}", error);
    std::abort();
}

bool writeMdec(Game& game, psx::platform::BlobWriter& w, std::string& error) {
    EmuDeviceState state;
    if (!state.save(game.core, EmuDevice::MDEC, error)) return false;
    w.bytes(state.bytesOut());
    return true;
}

bool readMdec(Game& game, psx::platform::BlobReader& r, std::string& error) {
    std::vector<std::uint8_t> stream(r.size() - r.position());
    r.bytes(stream);
    return EmuDeviceState{}.load(game.core, EmuDevice::MDEC, stream, error);
}

} // namespace psx::state
