/*
 * Turns a guest byte range into one or two word-aligned physical ranges, or a full invalidation,
 * for the sink installed on the core.
 */
#include "cpu/write_invalidation.h"

#include "psx/core/core.h"

#include <algorithm>

namespace psx::cpu {

void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source) {
    if (range.begin >= range.end) return;
    CodeInvalidation* sink = core.codeInvalidation();
    if (sink == nullptr) return;
    constexpr std::uint64_t kPhysicalSpace = 0x20000000;
    const std::uint64_t length = std::uint64_t{range.end} - range.begin;
    // From this length on, the range covers every physical address, so splitting it gains nothing.
    if (length >= kPhysicalSpace) {
        sink->invalidateAll(source);
        return;
    }
    const std::uint64_t p = physicalAddress(range.begin);
    const std::uint64_t room = kPhysicalSpace - p;
    const std::uint64_t first = std::min(length, room);
    // Both ends widen to whole words: physical 0x10002 with length 5 becomes 0x10000 to 0x10008.
    sink->invalidateRange(static_cast<std::uint32_t>(p & ~3ull),
                          static_cast<std::uint32_t>((p + first + 3) & ~3ull), source);
    if (length > room)
        sink->invalidateRange(0, static_cast<std::uint32_t>((length - room + 3) & ~3ull), source);
}

} // namespace psx::cpu
