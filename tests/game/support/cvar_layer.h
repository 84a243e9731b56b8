#pragma once
// Sets one layer of a configuration variable while it lives and clears that layer again afterwards, so a
// test stands in for the settings file, the environment or the debug console.
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zentrix::test {

class CvarLayer {
public:
    CvarLayer(std::string_view name, std::string_view value,
              tallow::cvar::Layer layer = tallow::cvar::Layer::environment)
        : var_(tallow::cvar::find(name)), layer_(layer) {
        EXPECT_NE(var_, nullptr) << name;
        if (var_ != nullptr) {
            EXPECT_TRUE(var_->apply(value, layer)) << name << "=" << value;
        }
    }
    ~CvarLayer() {
        if (var_ != nullptr) var_->clear(layer_);
    }
    CvarLayer(const CvarLayer&) = delete;
    CvarLayer& operator=(const CvarLayer&) = delete;

private:
    tallow::cvar::VarBase* var_;
    tallow::cvar::Layer layer_;
};

} // namespace zentrix::test
