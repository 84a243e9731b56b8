// The function-reach recorder and its report.
#include "executor_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "cpu/function_reach.h"
#include "psx/platform/fs_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using psx::cpu::DispatchEpoch;
using psx::cpu::FunctionReach;
using psx::cpu::ImageCatalog;
using zentrix::test::TempDir;

// Feeds guest PCs to the function-reach recorder and compares the JSON report it leaves on disk.
// The recorder looks up the image that owns each PC in the catalog, collects new ones as pending
// and writes them out in batches, on a flush, around a catalog change and on destruction. The
// report says "complete": false for as long as the recorder lives, so the tests end its scope or
// detach it to see the final form. The last test lets the executor supply the PCs.
class FunctionReachTest : public testing::Test {
protected:
    TempDir dir{"reach"};
    std::string path = dir / "reach.json";
    // Returns the reason in place of the text when the file cannot be read, so a failed comparison
    // shows why.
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
        // The constructor already writes a report, so a run that ends abruptly still leaves a
        // readable file marked incomplete.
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
    // These 62 and 0x80010000 make 63 pending. The alias and the PC outside the image add nothing,
    // and the next one, 0x80010000 + 4 * 63 = 0x800100FC, fills the batch of 64.
    for (std::uint32_t i = 1; i < 63; ++i)
        reach.observe(0x80010000 + 4 * i);
    EXPECT_EQ(reach.pending(), 63u) << "the 63rd new pc does not rewrite the report";
    reach.observe(0x80010000 + 4 * 63);
    EXPECT_EQ(reach.pending(), 0u) << "the 64th does";
    EXPECT_NE(report().find("\"0x800100FC\"]}"), std::string::npos);

    catalog.activate("overlay", {0x30000, 0x31000}, 0xFEDCBA9876543210ull);
    // The same PC was unowned before; the new image now owns it, so it is recorded there and
    // unowned stays at 1.
    reach.observe(0x80030000);
    reach.observe(0x80010000);
    EXPECT_EQ(reach.unowned(), 1u);
    // Needed because the few PCs since the last write are far from a full batch.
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

TEST_F(FunctionReachTest, ACatalogChangeWritesWhatIsPendingFirst) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    catalog.activate("boot", {0x10000, 0x20000}, 7);
    FunctionReach reach(catalog, path);
    reach.observe(0x80010000);
    EXPECT_EQ(report().find("0x80010000"), std::string::npos) << "one new pc is not written yet";
    catalog.activate("overlay", {0x30000, 0x31000}, 8);
    reach.observe(0x80030000);
    // The overlay is absent although its PC has been observed: the write covers what was pending
    // before the change, and the new PC waits for the next one.
    EXPECT_EQ(report(), "{\"complete\": false, \"unowned_dispatches\": 0, \"images\": [\n"
                        "  {\"name\": \"boot\", \"content\": \"0x0000000000000007\", \"pcs\": [\"0x80010000\"]}\n]}\n");
    EXPECT_EQ(reach.pending(), 1u);
}

TEST_F(FunctionReachTest, LinesOfTheRecorderAndAFailedWriteThatTheNextWriteRepairs) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    catalog.activate("boot", {0x10000, 0x20000}, 7);
    // A directory where the report should be: the writes fail until it is gone.
    std::filesystem::create_directory(path);
    zentrix::test::LogCapture log;
    {
        FunctionReach reach(catalog, path);
        // The constructor's own write has already failed by now, which gives the second line; the
        // recorder carries on regardless.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0].find("[reach] ARMED: recording every dispatched guest entry by image; report " + path),
                  std::string::npos)
            << log.lines[0];
        EXPECT_NE(log.lines[1].find("[reach:error] could not write the report: "), std::string::npos) << log.lines[1];
        std::filesystem::remove(path);
        for (std::uint32_t i = 0; i < 64; ++i)
            reach.observe(0x80010000 + 4 * i);
        EXPECT_NE(report().find("\"0x800100FC\"]}"), std::string::npos) << "the 64th new pc wrote the report";
        // Comes after the batch write, so the count of 1 reaches the file only through the
        // destructor's write.
        reach.observe(0xBFC00000);
    }
    EXPECT_TRUE(log.contains("[reach] summary: 64 distinct entry pc(s) across 1 image(s); 1 dispatch(es) to a pc "
                             "outside every image"));
    EXPECT_EQ(report().rfind("{\"complete\": true, \"unowned_dispatches\": 1, ", 0), 0u);
}

} // namespace

namespace zentrix::test {
namespace {

using namespace mips;

// The executor reports the pc of every block it enters while a recorder is attached.
TEST_F(ExecutorTest, FunctionReachHearsEveryBlockTheExecutorEnters) {
    TempDir dir{"reach-run"};
    const std::string path = dir / "reach.json";
    // jal overwrites ra, so the way back to the host is kept in s0. The call returns to
    // 0x8001000C, past the delay slot, where a new block starts.
    code(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), jr(s0), nop()});
    code(0x80010100, {jr(ra), nop()});
    executor().attachFunctionReach(std::make_unique<psx::cpu::FunctionReach>(core().imageCatalog(), path));
    ASSERT_TRUE(call(0x80010000).returned());
    executor().attachFunctionReach(nullptr); // writes the complete report
    std::string error;
    const auto bytes = Fs::readFile(path, error);
    ASSERT_TRUE(bytes) << error;
    // The PCs are listed in ascending order, not in order of entry: 0x80010100 was entered before
    // 0x8001000C. The last one is the return address the routine was called with.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              "{\"complete\": true, \"unowned_dispatches\": 0, \"images\": [\n"
              "  {\"name\": \"test image\", \"content\": \"0x0000000000000001\", \"pcs\": [\"0x80010000\", "
              "\"0x8001000C\", \"0x80010100\", \"0x8003FF00\"]}\n]}\n");
}

} // namespace
} // namespace zentrix::test
