// The function-reach recorder and its report.
#include "temp_dir.h"

#include "cpu/function_reach.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using psx::cpu::DispatchEpoch;
using psx::cpu::FunctionReach;
using psx::cpu::ImageCatalog;
using zentrix::test::TempDir;

class FunctionReachTest : public testing::Test {
protected:
    TempDir dir{"reach"};
    std::string path = dir / "reach.json";
    std::string report() {
        std::string error;
        const auto bytes = Fs::readFile(path, error);
        return bytes ? std::string(bytes->begin(), bytes->end()) : "unreadable: " + error;
    }
};

TEST_F(FunctionReachTest, EmptyReportLayout) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    {
        FunctionReach reach(catalog, path);
        EXPECT_EQ(report(), "{\"complete\": false, \"unowned_dispatches\": 0, \"images\": [\n]}\n");
        reach.observe(0xBFC00000);
        reach.observe(0xBFC00000);
        EXPECT_EQ(reach.unowned(), 2u) << "a BIOS pc counts every time";
    }
    EXPECT_EQ(report(), "{\"complete\": true, \"unowned_dispatches\": 2, \"images\": [\n]}\n");
}

TEST_F(FunctionReachTest, RecordsEntriesPerImage) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    catalog.activate("boot \"exe\"", {0x10000, 0x20000}, 0x0123456789ABCDEFull);
    FunctionReach reach(catalog, path);
    reach.observe(0x80010000);
    reach.observe(0x00010000); // shares the seen bit with 0x80010000
    reach.observe(0x80030000); // no image: counted once until the catalog changes
    reach.observe(0x80030000);
    EXPECT_EQ(reach.unowned(), 1u);
    for (std::uint32_t i = 1; i < 63; ++i)
        reach.observe(0x80010000 + 4 * i);
    EXPECT_EQ(reach.pending(), 63u) << "the 63rd new pc does not rewrite the report";
    reach.observe(0x80010000 + 4 * 63);
    EXPECT_EQ(reach.pending(), 0u) << "the 64th does";
    EXPECT_NE(report().find("\"0x800100FC\"]}"), std::string::npos);

    catalog.activate("overlay", {0x30000, 0x31000}, 0xFEDCBA9876543210ull);
    reach.observe(0x80030000);
    reach.observe(0x80010000);
    EXPECT_EQ(reach.unowned(), 1u);
    reach.flush();
    const std::string text = report();
    EXPECT_EQ(text.rfind("{\"complete\": false, \"unowned_dispatches\": 1, \"images\": [\n  {\"name\": "
                         "\"boot \\\"exe\\\"\", ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"content\": \"0x0123456789ABCDEF\", \"pcs\": [\"0x80010000\", \"0x80010004\""),
              std::string::npos);
    EXPECT_NE(text.find("]},\n  {\"name\": \"overlay\", \"content\": \"0xFEDCBA9876543210\", \"pcs\": "
                        "[\"0x80030000\"]}\n]}\n"),
              std::string::npos);
}

} // namespace
