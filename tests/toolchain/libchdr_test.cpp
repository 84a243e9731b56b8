// libchdr links, and opening a disc image that is not there is refused rather than crashing.

#include <chd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(Libchdr, OpeningAMissingImageIsRefused) {
    const std::filesystem::path missing =
        std::filesystem::path(::testing::TempDir()) / "zentrix-no-such-disc-image.chd";
    std::filesystem::remove(missing);

    chd_file* chd = nullptr;
    const chd_error err = chd_open(missing.c_str(), CHD_OPEN_READ, nullptr, &chd);
    EXPECT_EQ(err, CHDERR_FILE_NOT_FOUND) << chd_error_string(err);
    EXPECT_EQ(chd, nullptr);
    EXPECT_NE(std::string(chd_error_string(err)), "");
}

} // namespace
