#pragma once
// The in-between-frame generator a title may hand out through GameRuntime::replayFrame. Only what a state
// load needs of it is declared here: once the machine was replaced, the generator drops the motion and
// the field intervals it had sampled from the run that is gone. Main thread only.
namespace psx::present {

class ReplayFrame {
public:
    virtual ~ReplayFrame() = default;
    virtual void forget() = 0;
};

} // namespace psx::present
