// The FakeGpu double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

using zentrix::test::fakeDevices;

namespace psx::gpu {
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
