// The code-image catalog, guest code modules and the dispatch epoch.
#include "guest_fixture.h"
#include "psx/core/guest_code_module.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using psx::cpu::DispatchEpoch;
using psx::cpu::ImageCatalog;
using psx::cpu::ImageIdentity;

TEST(ImageCatalog, NewestImageWinsLookups) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    const ImageIdentity a = catalog.activate("A", {0x10000, 0x20000}, 1);
    EXPECT_EQ(a, (ImageIdentity{1, 1}));
    EXPECT_EQ(catalog.revision(), 1u);
    EXPECT_EQ(epoch.value(), 2u);
    const ImageIdentity b = catalog.activate("B", {0x18000, 0x28000}, 2);
    struct Case {
        std::uint32_t address;
        std::optional<ImageIdentity> expected;
    };
    for (const Case c : {Case{0x80018000, b}, Case{0x80010000, a}, Case{0x00027FFC, b}, Case{0x80028000, {}},
                         Case{0xA0010000, a}}) {
        EXPECT_EQ(catalog.resolve(c.address), c.expected) << std::hex << c.address;
    }
    EXPECT_EQ(catalog.resolve(GuestAddressRange{0x10000, 0x18000}), a);
    EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x14000, 0x1C000}))
        << "B, the newest, covers it only partly";
    EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x14000, 0x14000}));
    EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x10000, 0x20000004}));
}

TEST(ImageCatalog, SubtractDeactivateAdopt) {
    DispatchEpoch epoch;
    ImageCatalog catalog(epoch);
    const ImageIdentity a = catalog.activate("A", {0x10000, 0x20000}, 1);
    EXPECT_EQ(catalog.subtractRange(a, {0x14000, 0x16000}), 2u);
    EXPECT_EQ(catalog.describe(a)->residencies,
              (std::vector<GuestAddressRange>{{0x10000, 0x14000}, {0x16000, 0x20000}}));
    EXPECT_FALSE(catalog.resolve(0x15000));
    EXPECT_EQ(catalog.subtractRange(a, {0x10000, 0x20000}), 0u);
    EXPECT_EQ(catalog.activeCount(), 0u);
    EXPECT_TRUE(catalog.describe(a)) << "deactivated images stay describable";
    EXPECT_THROW(catalog.subtractRange(a, {5, 5}), std::invalid_argument);
    EXPECT_EQ(catalog.subtractRange(a, {0, 4}), 0u) << "not active any more";

    const ImageIdentity b = catalog.activate("B", {0x30000, 0x31000}, 2);
    const ImageIdentity c = catalog.activate("C", {0x40000, 0x41000}, 3);
    const auto before = catalog.revision();
    const auto epochBefore = epoch.value();
    catalog.adopt(catalog.activeResidencies());
    EXPECT_EQ(catalog.revision(), before + 1);
    EXPECT_EQ(epoch.value(), epochBefore + 1);
    EXPECT_EQ(catalog.resolve(0x30000), b);
    EXPECT_EQ(catalog.resolve(0x40000), c);

    // A mismatch at the first image re-creates it and every later one with a new identity.
    std::vector<psx::cpu::ImageDescription> loaded = catalog.activeResidencies();
    loaded[0].digest = 99;
    catalog.adopt(loaded);
    EXPECT_EQ(catalog.activeCount(), 2u);
    EXPECT_NE(catalog.resolve(0x30000), b);
    EXPECT_NE(catalog.resolve(0x40000), c);
    EXPECT_TRUE(catalog.deactivate(*catalog.resolve(0x40000)));
    EXPECT_FALSE(catalog.deactivate(c));
}

TEST(GuestCodeModule, LandingInsideTheWindowActivatesItOnce) {
    zentrix::test::GuestMachine m;
    zentrix::test::LogCapture log;
    Core& core = m.core();
    psx::code_module::publishLanding(core, {0x100000, 0x100100});
    EXPECT_EQ(core.imageCatalog().activeCount(), 0u) << "the default window is empty";

    m.runtime().window = {0x100000, 0x110000};
    psx::code_module::publishLanding(core, {0x0FFF00, 0x100100});
    EXPECT_EQ(core.imageCatalog().activeCount(), 0u) << "a landing that is not inside the window";
    psx::code_module::publishLanding(core, {0x100000, 0x100100});
    psx::code_module::publishLanding(core, {0x100200, 0x100300});
    EXPECT_EQ(core.imageCatalog().activeCount(), 1u);
    const auto identity = core.imageCatalog().resolve(GuestAddressRange{0x100000, 0x110000});
    ASSERT_TRUE(identity);
    const auto description = core.imageCatalog().describe(*identity);
    const psx::code_module::Digest digest =
        psx::code_module::digest(std::span<const std::uint8_t>(core.ram + 0x100000, 0x10000));
    EXPECT_EQ(description->name, "guest-code-module SHA-256 " + digest.hex);
    EXPECT_EQ(
        log.count("activated guest code module 0x80100000..0x80110000 (image 1 generation 1) after a CD "
                  "transfer landed at 0x80100000"),
        1u);
}

// A window the title declares past the end of RAM is never read: one error line, no image.
TEST(GuestCodeModule, AWindowPastTheEndOfRamActivatesNothing) {
    zentrix::test::GuestMachine m;
    zentrix::test::LogCapture log;
    m.runtime().window = {0x1F0000, 0x210000};
    psx::code_module::publishLanding(m.core(), {0x1F0000, 0x1F0100});
    EXPECT_EQ(m.core().imageCatalog().activeCount(), 0u);
    EXPECT_EQ(log.count("[code-module:error] guest code module window 0x001F0000..0x00210000 does not lie in "
                        "the 0x200000 bytes of main RAM; nothing is activated"),
              1u);
}

TEST(GuestCodeModule, DigestPrefixIsBigEndian) {
    // SHA-256("abc") begins ba7816bf 8f01cfea.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    const psx::code_module::Digest d = psx::code_module::digest(abc);
    EXPECT_EQ(d.prefix, 0xBA7816BF8F01CFEAull);
    EXPECT_EQ(d.hex.substr(0, 16), "ba7816bf8f01cfea");
}

} // namespace
