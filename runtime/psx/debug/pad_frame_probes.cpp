#include "psx/debug/pad_frame_probes.h"

#include "psx/debug/scene_dump.h"
#include "psx/debug/snapshotter.h"
#include "psx/game/game.h"
#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace psx::debug {

void PadFrameProbes::configure() {
    configured = true;
    if (std::optional<std::vector<psx::config::GuestPoke>> read = psx::config::guest_poke()) {
        pokes = std::move(*read);
    } else {
        tallow::error(
            "poke",
            "ZENTRIX_GUEST_POKE={} REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; "
            "nothing is poked",
            psx::config::guest_poke_text());
    }
    for (const psx::config::GuestPoke& poke : pokes)
        tallow::info("poke", "every frame: [{:08X}] = {:X} ({} byte(s))", poke.address, poke.value,
                     poke.width);
    shotFrames = psx::config::pad_shot_frames();
    dumpFrames = psx::config::pad_dump_frames();
    std::sort(shotFrames.begin(), shotFrames.end());
    std::sort(dumpFrames.begin(), dumpFrames.end());
}

void PadFrameProbes::service(Game& game, unsigned padFrame) {
    if (!configured) configure();
    const std::string frame = std::to_string(padFrame);
    if (std::binary_search(shotFrames.begin(), shotFrames.end(), padFrame)) {
        const std::string path = "scratch/screenshots/padshot_" + frame + ".ppm";
        game.presenter.shot(path.c_str());
        tallow::info("padrec", "shot at replay-frame {} -> {}", padFrame, path);
    }
    if (std::binary_search(dumpFrames.begin(), dumpFrames.end(), padFrame)) {
        Snapshotter::writeRam(game.core, "scratch/bin/padram_" + frame + ".bin");
        // The scene beside the RAM it was drawn from; a file that cannot be opened is left out quietly:
        // when the folder is at fault, the RAM writer has already said so.
        const std::string scene = "scratch/bin/padscene_" + frame + ".txt";
        std::string why;
        if (const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{
                psx::platform::openStreamForWriting(scene, false, why), &std::fclose})
            dumpScene(game.core, file.get());
    }
    // Notified stores, so that recompiled code over the poked bytes is dropped; the executor counts them as
    // mapped stores.
    constexpr auto kSource = psx::cpu::ExecutableWriteSource::mapped_store;
    for (const psx::config::GuestPoke& poke : pokes) {
        switch (poke.width) {
        case 2:
            game.core.mem_w16(poke.address, static_cast<std::uint16_t>(poke.value), kSource);
            break;
        case 4:
            game.core.mem_w32(poke.address, poke.value, kSource);
            break;
        default:
            game.core.mem_w8(poke.address, static_cast<std::uint8_t>(poke.value), kSource);
            break;
        }
    }
}

} // namespace psx::debug
