#pragma once
// A snapshot of the machine's whole register file (r0 to r31, hi, lo, pc) taken when the scope begins and
// put back as one block when it ends, also when a host exception passes. Hle::InterruptScope holds one, so
// that the interrupted code finds every register as it left it after host code has run a guest interrupt
// or event handler in the middle of its run.
#include "psx/core/core.h"

namespace psx::platform {

class GuestContextScope {
public:
    explicit GuestContextScope(Core& core) : core_(core), saved_(core.regs) {}
    ~GuestContextScope() { core_.regs = saved_; }
    GuestContextScope(const GuestContextScope&) = delete;
    GuestContextScope& operator=(const GuestContextScope&) = delete;

    const GuestRegisters& saved() const { return saved_; }

private:
    Core& core_;
    GuestRegisters saved_;
};

} // namespace psx::platform
