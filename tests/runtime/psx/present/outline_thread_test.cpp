// An OutlineText over the real field worker (the default constructor) starts exactly one worker thread and
// joins it at its end; a thread that cannot start is the platform's error out of the constructor.
#include "psx/present/outline_text.h"

#include "thread_start_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

TEST(OutlineTextThread, StartsOneWorkerAndStopsIt) {
    const std::uint64_t before = test_threads::created();
    {
        psx::present::OutlineText text;
        EXPECT_EQ(test_threads::created(), before + 1);
        EXPECT_EQ(text.atlas(), nullptr);
    }
    EXPECT_EQ(test_threads::created(), before + 1);
}

TEST(OutlineTextThread, AThreadThatCannotStartIsAnError) {
    test_threads::failNextStart();
    try {
        psx::present::OutlineText text;
        ADD_FAILURE() << "the constructor returned";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("thread constructor failed"), std::string::npos) << e.what();
    }
}

} // namespace
