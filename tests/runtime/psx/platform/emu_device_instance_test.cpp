// The per-machine device-core block: made and freed with the instance, bound on demand, powered on its
// first binding for running only (a binding for a state save or load powers nothing), and released only by
// the instance that is bound. Driven over the MDEC core, whose current block is observable.
#include "psx/platform/emu_device_instance.h"

#include "emucore/psx/mdec/mdec.h"
#include "psx/movie/mdec_device.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Instance = MdecCoreInstance;

TEST(EmuDeviceInstance, BindsItsOwnBlockAndPowersItOnlyOnce) {
    Instance a;
    Instance b;
    ASSERT_NE(a.block(), nullptr);
    EXPECT_NE(a.block(), b.block());
    EXPECT_FALSE(a.powered());
    EXPECT_FALSE(a.isBound());

    a.bind();
    EXPECT_EQ(mdec_cur, a.block());
    EXPECT_TRUE(a.isBound());
    EXPECT_TRUE(a.powered());
    // Work left in the block survives a switch to another machine and back: no second power-on.
    a.block()->QMatrix[0][5] = 77;
    a.block()->Control = 0x60000000;
    b.bind();
    EXPECT_EQ(mdec_cur, b.block());
    EXPECT_EQ(b.block()->QMatrix[0][5], 0);
    a.bind();
    EXPECT_EQ(a.block()->QMatrix[0][5], 77);
    EXPECT_EQ(a.block()->Control, 0x60000000u);

    b.release();
    EXPECT_EQ(mdec_cur, a.block()) << "an instance that is not bound leaves the binding alone";
    a.release();
    EXPECT_EQ(mdec_cur, &mdec_default_state);
    EXPECT_FALSE(a.isBound());
}

TEST(EmuDeviceInstance, DestroyingTheBoundInstanceReturnsToTheDefaultBlock) {
    auto a = std::make_unique<Instance>();
    Instance b;
    a->bind();
    a.reset();
    EXPECT_EQ(mdec_cur, &mdec_default_state);

    b.bind();
    { Instance idle; }
    EXPECT_EQ(mdec_cur, b.block()) << "destroying an unbound instance keeps the bound one";
    b.release();
}

} // namespace
