// This program is linked without the wrapping of memcpy and memmove, as every program but the product
// and the census test is: arming the census must still link and work, with nothing counted.
#include "temp_dir.h"

#include "psx/debug/memcensus.h"

#include "child_process.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(MemoryCensusUnwrapped, ArmedCensusWritesAnEmptyTable) {
    const zentrix::test::TempDir dir("memcensus_unwrapped");
    const std::string path = dir / "census.txt";
    ChildOutcome outcome = runInChild([&] {
        tallow::cvar::find("ZENTRIX_MEMCENSUS")->apply("1", tallow::cvar::Layer::runtime);
        tallow::cvar::find("ZENTRIX_MEMCENSUS_OUT")->apply(path, tallow::cvar::Layer::environment);
        psx::debug::armMemoryCensus();
        std::exit(0);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# memcensus calls=0 bytes=0 sites=0/4096 dropped_calls=0 dropped_bytes=0");
}

} // namespace
