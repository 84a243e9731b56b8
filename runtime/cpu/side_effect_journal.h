#pragma once
// The journal the override differential installs on the machine while it checks a native override
// against its guest body. Device accesses are offered to it: a shadow run replays recorded device reads
// and keeps its writes from reaching the devices. The developer tools implement it; the machine only asks.
#include <cstdint>
#include <optional>

namespace psx::cpu {

class SideEffectJournal {
public:
    enum class Mode : std::uint8_t { original = 0, native = 1, discarded = 2 };

    virtual Mode mode() const = 0;
    // Native mode answers with the recorded value; discarded mode stops the run; original answers nothing.
    virtual std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width) = 0;
    virtual void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value) = 0;
    // Journals the write; true only on the original path, where the write may reach the device.
    virtual bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value) = 0;

protected:
    ~SideEffectJournal() = default;
};

} // namespace psx::cpu
