#pragma once
// Write invalidation: whoever changes guest bytes tells the recompiler, so that no stale translated code
// runs. Every writer of the machine calls notifyExecutableWrite with the source of the write; the source
// only selects the counter the recompiler executor books the invalidation under.
#include "psx/core/guest_memory.h"

#include <array>
#include <cstdint>

class Core;

namespace psx::cpu {

enum class ExecutableWriteSource : std::uint8_t {
    cpu = 0,          // the recompiled guest itself
    mapped_store = 1, // host stores that do not notify on their own
    dma = 2,
    module_load = 3, // executable loading
    debugger = 4,
    savestate = 5,
    native = 6, // native overrides
};

inline constexpr std::array<const char*, 7> kWriteSourceNames = {
    "cpu", "mapped_store", "dma", "module_load", "debugger", "savestate", "native"};

inline const char* writeSourceName(ExecutableWriteSource source) {
    const auto index = static_cast<std::size_t>(source);
    return index < kWriteSourceNames.size() ? kWriteSourceNames[index] : "invalid";
}

// What the machine tells about changed bytes. The machine installs its recompiler executor here when it
// is built (tests may put a recorder in front of it through Core::setCodeInvalidation) and takes it away
// when its destruction begins; with none installed nothing is invalidated.
class CodeInvalidation {
public:
    // Physical range [begin, end), both word-aligned, end at most 0x20000000.
    virtual void invalidateRange(std::uint32_t begin, std::uint32_t end, ExecutableWriteSource source) = 0;
    virtual void invalidateAll(ExecutableWriteSource source) = 0;

protected:
    ~CodeInvalidation() = default;
};

// Invalidates translated code over a guest range: an empty or reversed range does nothing; 512 MiB or
// more invalidates everything; otherwise the physical words covering the range, with a range that runs
// past the end of physical space wrapping to physical 0.
void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source);

} // namespace psx::cpu
