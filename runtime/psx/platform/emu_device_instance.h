#pragma once
// One machine's state block of a device core whose entry points act on a current block: the instance
// creates the block with the core's NewState and frees it with FreeState, remembers whether it has been
// powered on, and marks which instance's block is bound (`bound_`). The owner binds for running: it calls
// `bindBlock` when its machine is about to run and `unbindBlock` when the machine lets go. A state save or
// load binds through `bindForState`, and destroying the bound instance unbinds it.
#include <cstdlib>
#include <type_traits>

#include "tallow/log.h"

namespace psx::platform {

template <auto NewState, auto FreeState, auto BindState, auto Power>
class EmuDeviceInstance {
public:
    using Block = std::remove_pointer_t<decltype(NewState())>;

    EmuDeviceInstance() : block_(NewState()) {
        if (block_ == nullptr) {
            tallow::error("device", "out of memory for a device core's state block");
            std::abort();
        }
    }
    ~EmuDeviceInstance() {
        unbindBlock();
        FreeState(block_);
    }
    EmuDeviceInstance(const EmuDeviceInstance&) = delete;
    EmuDeviceInstance& operator=(const EmuDeviceInstance&) = delete;

    Block* block() const { return block_; }
    // Makes this block current without powering it on: a state about to be saved or loaded already holds
    // what power-on would set.
    void bindForState() {
        BindState(block_);
        bound_ = this;
    }
    bool powered() const { return powered_; }
    bool isBound() const { return bound_ == this; }

protected:
    // Makes this block current, powering it on at its first binding.
    void bindBlock() {
        BindState(block_);
        bound_ = this;
        if (!powered_) {
            Power();
            powered_ = true;
        }
    }
    void unbindBlock() {
        if (bound_ != this) return;
        BindState(nullptr);
        bound_ = nullptr;
    }

    static inline EmuDeviceInstance* bound_ = nullptr;

private:
    Block* block_ = nullptr;
    bool powered_ = false;
};

} // namespace psx::platform
