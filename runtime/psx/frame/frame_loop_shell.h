#pragma once
// The shell around one host step of a booted title: it makes the device cores current for the machine that
// is about to run, hands the field to the title's FrameDriver, captures what was presented, and enforces
// the native frame contract: every step commits exactly one frame record (the frame presenter's commit
// count, the presentation fence, advances by one). A breach is a broken invariant and ends the process.
//
// One per process, shared by every session; it remembers only which machine it bound last, so a single
// foreground session binds once and panel sessions that take turns rebind on every switch. Main thread
// only.
class Core;
class Game;

namespace psx::game {
class FrameDriver;
}

namespace psx::frame {

class FrameLoopShell {
public:
    // Requires the Game's frame driver and the native frame-loop contract of its stock services (both
    // fatal when missing), marks the Game prepared and answers the driver. Called after the title
    // registered its overrides and before the guest starts.
    psx::game::FrameDriver& prepareProduct(Game& game) const;
    // Makes this machine's device states current and records it as bound.
    void bindRunningCore(Core& core);
    // Clears the bound machine if it is this one (its Game is going away).
    void forgetCore(const Core& core);
    // One field of the session's step `frame`.
    void step(Core& core, unsigned frame);

    const Core* boundCore() const { return bound_; }

private:
    Core* bound_ = nullptr;
};

} // namespace psx::frame
