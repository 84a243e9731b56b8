// The store watch as its settings configure it: the range in physical addresses through KUSEG, KSEG0 and
// KSEG1, the report cap that still counts, a reversed or malformed range, and the register line.
#include "psx/debug/store_watch.h"

#include "executor_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::CvarOverride;
using zentrix::test::LogCapture;

class StoreWatchTest : public zentrix::test::ExecutorTest {};

TEST_F(StoreWatchTest, SettingsArmTheWatchAndCapItsReports) {
    struct Case {
        const char* range;
        const char* max;
        unsigned hits;
        unsigned reports;
        const char* logged;
    };
    const Case cases[] = {
        {"80010000,80010100", "64", 4, 4, "watch [80010000,80010100)"},
        {"0x80010000,0x80010100", "3", 4, 3, "#3 f0 store w4 [80010000]=00000002"},
        {"A0010000,80010004", "0", 3, 3, "#1 f0 store w4 [80010000]=00000000"},
        {"80010100,80010000", "64", 0, 0, "watch [80010100,80010000)"},
        {"80010000", "64", 0, 0, "ZENTRIX_CW='80010000' is not a 'lo,hi' pair; no watch is armed"},
        {"", "64", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const CvarOverride range("ZENTRIX_CW", c.range);
        const CvarOverride max("ZENTRIX_CW_MAX", c.max);
        LogCapture log;
        psx::debug::StoreWatch& watch = core().storeWatch();
        watch.arm({0, 0});
        watch.configure();
        // Three stores into the first word, through KSEG1, KSEG0 and KUSEG, one into the last, one just past.
        const std::uint32_t views[] = {0xA0010000, 0x80010000, 0x00010000, 0x800100FC};
        for (std::uint32_t i = 0; i < 4; ++i)
            core().mem_w32(views[i], i, ExecutableWriteSource::cpu);
        core().mem_w8(0x80010100, 9, ExecutableWriteSource::cpu);
        EXPECT_EQ(watch.hits, c.hits);
        EXPECT_EQ(log.count("store w"), c.reports);
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    core().storeWatch().arm({0, 0});
}

TEST_F(StoreWatchTest, TheRegisterLineNamesEveryGeneralRegister) {
    const CvarOverride registers("ZENTRIX_CW_GPR", "1");
    psx::debug::StoreWatch& watch = core().storeWatch();
    watch.configure();
    watch.arm({0x1F800000, 0x1F800400});
    core().regs.r[31] = 0x80012345;
    LogCapture log;
    core().mem_w16(0x1F800010, 0xBEEF, ExecutableWriteSource::cpu);
    EXPECT_TRUE(log.contains("#1 f0 store w2 [1F800010]=0000BEEF pc=00000000 ra=80012345"));
    EXPECT_TRUE(log.contains("  gprs: zero=00000000 at=00000000"));
    EXPECT_TRUE(log.contains(" fp=00000000 ra=80012345"));
    watch.arm({0, 0});
    watch.withRegisters = false;
}

} // namespace
