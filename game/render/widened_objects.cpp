/*
 * Maps each object's address to the serial byte it had when last recorded, then uses that map to
 * set on-screen bytes before a draw pass and clear them after it.
 */
#include "render/widened_objects.h"

#include "render/visibility_cull.h"

#include "psx/core/core.h"

namespace kr::cull {

namespace {

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;

} // namespace

void WidenedObjects::record(Core& core, std::uint32_t object, bool onRetail, bool onPresented) {
    if (onRetail || !onPresented) {
        objects_.erase(object);
        return;
    }
    objects_[object] = core.mem_r8(object + kObjectSerial);
}

std::vector<std::uint32_t> WidenedObjects::raise(Core& core) const {
    std::vector<std::uint32_t> raised;
    for (const auto& [object, serial] : objects_) {
        // A remembered serial of 7 that now reads 8 means the slot was reused. Objects the game
        // marked itself stay off the list, otherwise lower would clear the game's own mark.
        if (core.mem_r8(object + kObjectLive) == 0 || core.mem_r8(object + kObjectSerial) != serial ||
            core.mem_r8(object + kObjectOnScreen) != 0)
            continue;
        core.mem_w8(object + kObjectOnScreen, 1, kStore);
        raised.push_back(object);
    }
    return raised;
}

void WidenedObjects::lower(Core& core, const std::vector<std::uint32_t>& raised) const {
    for (std::uint32_t object : raised)
        core.mem_w8(object + kObjectOnScreen, 0, kStore);
}

} // namespace kr::cull
