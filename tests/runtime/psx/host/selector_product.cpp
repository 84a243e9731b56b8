// The product's entry over a catalog of several titles, so that the title selector runs as players meet
// it: the selector's catalog (picker_fixture.h), whose titles all boot the preview guest program, with
// identities measured from that program's file so that a probe of provisioned copies authenticates them.
// The first two titles name their executables on a disc, so that a disc image holding that program under
// their serials supplies them.
#include "picker_fixture.h"
#include "psx/host/product_host.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

std::uint32_t headerWord(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

class MeasuredCatalog final : public zentrix::test::PickerCatalog {
public:
    MeasuredCatalog() : bytes_(zentrix::test::previewExecutable()), digest_(zentrix::test::digestOf(bytes_)) {
        for (std::size_t i = 0; i < measured_.size(); ++i) {
            psx::host::TitleIdentity& t = measured_[i];
            t = identities[i];
            t.executableSize = bytes_.size();
            t.executableSha256 = digest_;
            t.entry = headerWord(bytes_, 0x10);
            t.globalPointer = headerWord(bytes_, 0x14);
            t.textAddress = headerWord(bytes_, 0x18);
            t.textSize = headerWord(bytes_, 0x1C);
            t.stackAddress = headerWord(bytes_, 0x30);
            t.stackOffset = headerWord(bytes_, 0x34);
        }
        // Only the first two titles can be extracted from a disc image.
        measured_[0].discBootFile = "TEST_201.01;1";
        measured_[1].discBootFile = "TEST_202.01;1";
    }
    std::span<const psx::host::TitleIdentity> titles() const override { return measured_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string digest_;
    std::array<psx::host::TitleIdentity, 4> measured_;
};

} // namespace

int main(int argc, char** argv) {
    auto catalog = std::make_unique<MeasuredCatalog>();
    int status = 0;
    {
        psx::host::ProductHost host(*catalog);
        status = host.run(argc, argv);
    }
    catalog.reset();
    return status;
}
