// The FakeGpu double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/game/game.h"

using zentrix::test::fakeDevices;

namespace psx::gpu {
DisplayArea GpuDevice::displayArea() {
    DisplayArea area;
    area.pal = fakeDevices().gpuPal;
    return area;
}
std::uint32_t GpuDevice::status(psx::frame::CpuTicks now) {
    fakeDevices().gpuStatusTicks = now;
    return fakeDevices().gpuStatus;
}
std::uint32_t GpuDevice::read() {
    return fakeDevices().gpuRead;
}
void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
    fakeDevices().gp0.emplace_back(word, origin);
}
void GpuDevice::noteDrawEntry(std::uint32_t displayField) {
    fakeDevices().drawEntries.push_back(displayField);
}
void gp1Write(Core&, std::uint32_t value) {
    fakeDevices().gp1.push_back(value);
}
void dma2LinkedList(Core&, std::uint32_t madr) {
    fakeDevices().linkedLists.push_back(madr);
}
void dma2Block(Core&, GuestSpan span, std::uint32_t blockWords, bool toDevice) {
    fakeDevices().blocks.push_back({span, blockWords, toDevice});
}
} // namespace psx::gpu
