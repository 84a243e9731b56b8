// The title selector's saved logos, panel content, layout and pane list, without a GPU: logo files
// written byte by byte, a probed catalog of three test titles (one of them refused), and the layout's
// edge cases from its geometry rules.
#include "host_fixture.h"
#include "psx/host/picker_content.h"
#include "psx/host/picker_layout.h"
#include "psx/host/saved_logo.h"
#include "psx/render/render_device.h"

#include <fstream>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace zentrix::test {
namespace {

using psx::host::LogoImage;
using psx::host::LogoSize;
using psx::host::PanelLogo;
using psx::host::PickerLayout;
using psx::host::SavedLogo;

// Builds the 16 bytes a logo file opens with: eight magic bytes, then the width at offset 8 and
// the height at offset 12. Pixel data, four bytes a pixel, starts at byte 16, so callers append it
// to this vector.
std::vector<std::uint8_t> logoHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes = {'P', 'S', 'X', 'L', 'O', 'G', 'O', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    putLe32(bytes, 8, width);
    putLe32(bytes, 12, height);
    return bytes;
}

// Puts a file in place without going through SavedLogo, so the reader can be tested on bytes the
// writer would not produce. The directory is made first because an ofstream does not create one,
// and the temporary stream closes at the end of its statement, so the file is complete before a
// test reads it.
void writeLogoFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives an empty vector when the file cannot be opened, so a missing file shows up as a size or
// content mismatch in the caller.
std::vector<std::uint8_t> logoFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SavedLogos : public HostFixture {
protected:
    // The tests plant and inspect the logo at this path themselves, so it must agree with the
    // place SavedLogo uses for the fixture's identity.
    std::filesystem::path logoPath() const { return userDir() / "picker-logo.rgba"; }
};

struct LogoFileCase {
    const char* name;
    std::uint32_t width, height;
    // Chosen apart from the width and height so that a file can hold fewer or more bytes than its
    // header promises.
    std::int64_t pixelBytes; // written after the header; -1: no header either
    bool loads;
    const char* warning; // the expected warn line's tail, or "" for none
};

TEST_F(SavedLogos, LoadsOnlyWholeFilesOfABoundedSize) {
    // The limit is 1024 on either side. The 1025 rows carry all of their 4100 pixel bytes, so they
    // are refused for their size and not for being cut short; the zero-wide row needs no pixel
    // bytes and is still refused.
    const LogoFileCase cases[] = {
        {"header only, 1x1: cut short", 1, 1, 0, false, "is cut short; ignored"},
        {"1x1 with its 4 bytes", 1, 1, 4, true, ""},
        {"trailing bytes ignored", 2, 1, 8 + 100, true, ""},
        {"1024x1024", 1024, 1024, 1024 * 1024 * 4, true, ""},
        {"1025 wide", 1025, 1, 1025 * 4, false, "holds a 1025x1 logo; ignored"},
        {"1025 high", 1, 1025, 1025 * 4, false, "holds a 1x1025 logo; ignored"},
        {"zero wide", 0, 4, 0, false, "holds a 0x4 logo; ignored"},
        {"no file", 0, 0, -1, false, ""},
    };
    for (const LogoFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from no file, otherwise the "no file" row would read what the row before
        // it left behind.
        std::filesystem::remove(logoPath());
        // The log counts below are per row, so lines from earlier rows must go.
        log_.lines.clear();
        if (c.pixelBytes >= 0) {
            std::vector<std::uint8_t> bytes = logoHeader(c.width, c.height);
            // A pattern that depends on the position, cut to eight bits, lets the check on the
            // last loaded byte notice pixels read from a wrong offset.
            for (std::int64_t i = 0; i < c.pixelBytes; ++i)
                bytes.push_back(std::uint8_t(i * 7));
            writeLogoFile(logoPath(), bytes);
        }
        const auto image = SavedLogo(identity_).load();
        // This has to stop the test on a mismatch, because the checks below dereference the image.
        ASSERT_EQ(image.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ(image->width, std::int32_t(c.width));
            EXPECT_EQ(image->height, std::int32_t(c.height));
            // Exactly width times height times 4 bytes come back: the 2x1 row has 108 bytes after
            // its header, but only 8 are kept.
            ASSERT_EQ(image->rgba.size(), std::size_t(c.width) * c.height * 4);
            // The last byte kept must be the one written at that index: for 2x1 that is index 7,
            // so 7 * 7 = 49.
            EXPECT_EQ(image->rgba.back(), std::uint8_t((image->rgba.size() - 1) * 7));
        }
        if (*c.warning) {
            EXPECT_EQ(log_.count(logoPath().string() + std::string(" ") + c.warning), 1u);
        } else {
            // The logo's file name contains "picker", so a warning that names the file would be
            // counted here.
            EXPECT_EQ(log_.count("picker"), 0u);
        }
    }
}

// Files that do not start with a full, matching header count as no logo at all and stay silent,
// unlike files with a good header and bad contents, which are warned about.
TEST_F(SavedLogos, AWrongMagicOrAShortHeaderIsNoLogoAndNoMessage) {
    std::vector<std::uint8_t> wrong = logoHeader(1, 1);
    wrong[7] = '2';
    // Pads the file to 16 header bytes plus the 4 bytes of a 1x1 image, which leaves the magic as
    // the only thing wrong with it.
    wrong.resize(20, 0);
    std::vector<std::uint8_t> shortHeader = logoHeader(1, 1);
    // Twelve bytes hold the magic and the width but not the height.
    shortHeader.resize(12);
    const std::vector<std::vector<std::uint8_t>> files = {wrong, {'P', 'S', 'X'}, shortHeader};
    for (const auto& bytes : files) {
        writeLogoFile(logoPath(), bytes);
        EXPECT_FALSE(SavedLogo(identity_).load().has_value());
    }
    // The log is not cleared between the files, so this one count covers all three.
    EXPECT_EQ(log_.count("picker"), 0u);
}

TEST_F(SavedLogos, SaveReplacesThroughAPendingFileAndLoadsBackTheSameImage) {
    // The 24 bytes run down from 255 to 232, all different, so a swapped or shifted byte would
    // break the comparison after loading.
    LogoImage image{3, 2, {}};
    for (int i = 0; i < 3 * 2 * 4; ++i)
        image.rgba.push_back(std::uint8_t(255 - i));
    writeLogoFile(logoPath(), logoHeader(1, 1)); // an older, cut-short file
    ASSERT_TRUE(SavedLogo(identity_).save(image));
    // A successful save leaves no pending file beside the logo.
    EXPECT_FALSE(std::filesystem::exists(logoPath().string() + ".pending"));
    const auto bytes = logoFileBytes(logoPath());
    // 16 header bytes and 3 * 2 * 4 = 24 pixel bytes. The size also shows that nothing of the
    // older file remains.
    ASSERT_EQ(bytes.size(), 16u + 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16), logoHeader(3, 2));
    const auto back = SavedLogo(identity_).load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 3);
    EXPECT_EQ(back->height, 2);
    EXPECT_EQ(back->rgba, image.rgba);

    // A directory in the pending file's place makes the write fail: one warn line, the old file kept.
    std::filesystem::create_directories(logoPath().string() + ".pending");
    LogoImage other{1, 1, {1, 2, 3, 4}};
    EXPECT_FALSE(SavedLogo(identity_).save(other));
    EXPECT_EQ(log_.count("cannot keep the logo: "), 1u);
    // The failed save must leave the earlier logo byte for byte as it was, which is the point of
    // writing to a pending file first.
    EXPECT_EQ(logoFileBytes(logoPath()), bytes);
}

// The writer puts out whatever image it is given; the reader is the judge of the file it left.
TEST_F(SavedLogos, SaveWritesTheImageAsGivenAndTheReaderJudgesIt) {
    struct Case {
        LogoImage image;
        bool loads;
        const char* warning; // the reader's warn line's tail, or "" for none
    };
    // The first two images need no pixel bytes, so only their zero side can make the reader refuse
    // them. The third is one byte short of 16, the fourth four bytes over.
    const Case cases[] = {
        {{0, 4, {}}, false, "holds a 0x4 logo; ignored"},
        {{4, 0, {}}, false, "holds a 4x0 logo; ignored"},
        {{2, 2, std::vector<std::uint8_t>(2 * 2 * 4 - 1, 5)}, false, "is cut short; ignored"},
        {{2, 2, std::vector<std::uint8_t>(2 * 2 * 4 + 4, 5)}, true, ""}, // the extra pixel is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " with " +
                     std::to_string(c.image.rgba.size()));
        log_.lines.clear();
        // Saving succeeds even for an image the reader will refuse: the result tells whether the
        // file was written, not whether it can be loaded.
        ASSERT_TRUE(SavedLogo(identity_).save(c.image));
        std::vector<std::uint8_t> expected =
            logoHeader(std::uint32_t(c.image.width), std::uint32_t(c.image.height));
        // The pixel bytes are expected unpadded and untrimmed, so the header may disagree with the
        // amount of data after it.
        expected.insert(expected.end(), c.image.rgba.begin(), c.image.rgba.end());
        EXPECT_EQ(logoFileBytes(logoPath()), expected);
        const auto back = SavedLogo(identity_).load();
        ASSERT_EQ(back.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ(back->rgba, std::vector<std::uint8_t>(16, 5));
        }
        if (*c.warning) {
            EXPECT_EQ(log_.count(logoPath().string() + std::string(" ") + c.warning), 1u);
        } else {
            EXPECT_EQ(log_.count("picker"), 0u);
        }
    }
    // Only a texture upload cares: it would read past the bytes of a cut-short image.
    EXPECT_FALSE(psx::host::logoImageComplete({2, 2, std::vector<std::uint8_t>(15)}));
    // A zero side is incomplete even though 0 * 4 * 4 = 0 bytes are present, so the byte count
    // alone does not decide.
    EXPECT_FALSE(psx::host::logoImageComplete({0, 4, {}}));
    EXPECT_TRUE(psx::host::logoImageComplete({2, 2, std::vector<std::uint8_t>(16)}));
    // Surplus bytes do no harm: 20 is at least the 16 that a 2x2 image needs.
    EXPECT_TRUE(psx::host::logoImageComplete({2, 2, std::vector<std::uint8_t>(20)}));
}

// Three probed titles: "alpha" and "gamma" startable, "beta" refused.
class PickerContentTest : public ::testing::Test {
protected:
    psx::host::TitleIdentity identities[3] = {
        {.name = "Alpha", .serial = "TEST_101.01", .userDataSlug = "alpha"},
        {.name = "Beta", .serial = "TEST_102.01", .userDataSlug = "beta"},
        {.name = "Gamma", .serial = "TEST_103.01", .userDataSlug = "gamma"}};
    // The initialiser reads identities, so that member must stay declared above this one; members
    // are initialised in the order of their declaration.
    std::vector<psx::host::TitleAvailability> titles = [this] {
        std::vector<psx::host::TitleAvailability> list;
        for (std::uint64_t i = 0; i < 3; ++i) {
            psx::host::TitleAvailability t{identities[i], i};
            t.state = i == 1 ? psx::host::AvailabilityState::notProvisioned
                             : psx::host::AvailabilityState::authenticated;
            // The reason set here reappears in findAvailable's message and in the listing, and the
            // lookup test compares both word for word.
            if (i == 1) t.text = "no executable at scratch/bin/beta";
            list.push_back(std::move(t));
        }
        return list;
    }();
};

// The panels are catalog indices, so 0 and 2 stand for alpha and gamma. An empty list means no
// filter, and the order in which the list names the titles does not change the order of the
// panels.
TEST_F(PickerContentTest, TheTitleListFiltersStartableTitlesBySlugInCatalogOrder) {
    struct Case {
        const char* list;
        std::vector<int> panels;
    };
    const Case cases[] = {
        {"", {0, 2}},
        {"gamma,alpha", {0, 2}},
        {"gamma", {2}},
        {" \tbeta, gamma ,", {2}}, // a refused title gets no panel
        {"Gamma delta alph", {}},  // exact slugs only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const auto wanted = psx::host::splitTitleList(c.list);
        const psx::host::PickerContent content(titles, wanted);
        EXPECT_EQ(content.panels, c.panels);
    }
}

TEST_F(PickerContentTest, LookupsListingAndRangeErrors) {
    const psx::host::PickerContent content(titles, {});
    // Panels are numbered without the refused titles: gamma is entry 2 of the catalog but panel 1,
    // since beta has no panel.
    EXPECT_EQ(content.panelOf("gamma"), 1);
    EXPECT_EQ(content.panelOf("alpha"), 0);
    for (const char* miss : {"beta", "GAMMA", "gamm", "gamma ", ""})
        EXPECT_EQ(content.panelOf(miss), -1) << miss;

    std::string reason;
    // A lookup that fails returns null and fills in the reason, with different wording for a title
    // that is known but refused and for a slug that is not in the catalog.
    ASSERT_NE(content.findAvailable("gamma", reason), nullptr);
    EXPECT_EQ(content.findAvailable("gamma", reason)->identity.name, "Gamma");
    EXPECT_EQ(content.findAvailable("beta", reason), nullptr);
    EXPECT_EQ(reason, "beta cannot be started: no executable at scratch/bin/beta");
    EXPECT_EQ(content.findAvailable("delta", reason), nullptr);
    EXPECT_EQ(reason, "unknown title 'delta'");

    // The listing covers the whole catalog, refused titles included, where the panels leave them
    // out.
    EXPECT_EQ(content.listing(), "alpha TEST_101.01 available\n"
                                 "beta TEST_102.01 disabled (no executable at scratch/bin/beta)\n"
                                 "gamma TEST_103.01 available\n");

    EXPECT_EQ(content.panelTitle(1).identity.userDataSlug, "gamma");
    // A try block instead of EXPECT_THROW lets the test compare the message as well as the type.
    // Index 2 is a good catalog entry, but only panels 0 and 1 exist.
    try {
        (void)content.panelTitle(2);
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "picker panel index outside the panels that exist");
    }
    // title() takes catalog entries, not panels. The index tried here, -1, is also what panelOf
    // returns for a miss, so a miss passed on unchecked ends in this exception.
    try {
        (void)content.title(-1);
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "picker entry index outside the probed catalog");
    }
}

TEST(PickerLayoutTest, TwoPanelsEaseFromSixTenthsToFourTenthsAndSettle) {
    PickerLayout layout(2, {});
    ASSERT_EQ(layout.targets.size(), 2u);
    EXPECT_FLOAT_EQ(layout.targets[0], 0.6f);
    EXPECT_FLOAT_EQ(layout.targets[1], 0.4f);
    // A new layout starts settled, with the shares already on their targets, so the first advance
    // reports no motion.
    EXPECT_EQ(layout.shares, layout.targets);
    EXPECT_FALSE(layout.advance());
    layout.setSelection(1);
    EXPECT_FLOAT_EQ(layout.targets[0], 0.4f);
    EXPECT_FLOAT_EQ(layout.targets[1], 0.6f);
    EXPECT_EQ(layout.shares[0], 0.6f) << "setSelection moves only the targets";
    ASSERT_TRUE(layout.advance());
    // One step covers the default response, a quarter, of the remaining gap: 0.6 - 0.25 * 0.2 =
    // 0.55, and the next gives 0.55 - 0.25 * 0.15 = 0.5125.
    EXPECT_NEAR(layout.shares[0], 0.55f, 1e-6f);
    ASSERT_TRUE(layout.advance());
    EXPECT_NEAR(layout.shares[0], 0.5125f, 1e-6f);
    int steps = 2;
    // The gap is taken before each advance, because that is the gap the advance judges. It starts
    // at 0.2 and shrinks by a quarter a step, so it falls below 0.0005 after about 21 steps; the
    // bound of 100 stops a layout that never settles.
    for (;;) {
        const float gap = std::fabs(layout.shares[0] - layout.targets[0]);
        if (!layout.advance()) break;
        ASSERT_GT(gap, 0.0005f) << "moved although settled";
        ASSERT_LT(++steps, 100);
    }
    EXPECT_EQ(layout.shares, layout.targets) << "snapped to the targets once within 0.0005";
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// The motion's values are the selected share, the slant and the response. What the selected panel
// leaves is split evenly among the others: with eight panels, 0.4 / 7 each.
TEST(PickerLayoutTest, SharesAndClampsOfTheMotion) {
    struct Case {
        const char* name;
        int count;
        PickerLayout::Motion motion;
        float selected, other, response;
    };
    // Infinities are clamped like other values out of range, but a NaN compares false with both
    // bounds and would slip through a plain clamp, so it takes the default instead.
    const Case cases[] = {
        {"eight panels", 8, {}, 0.6f, 0.4f / 7.0f, 0.25f},
        {"share 1.5 clamped to 1", 3, {1.5f, 0.1f, 0.25f}, 1.0f, 0.0f, 0.25f},
        {"response 0 clamped to 0.01", 3, {0.6f, 0.1f, 0.0f}, 0.6f, 0.2f, 0.01f},
        {"response 2 clamped to 1", 2, {0.6f, 0.1f, 2.0f}, 0.6f, 0.4f, 1.0f},
        {"one panel takes everything", 1, {0.3f, 0.1f, 0.25f}, 1.0f, 0.0f, 0.25f},
        {"nan share takes the default", 2, {std::nanf(""), 0.1f, 0.25f}, 0.6f, 0.4f, 0.25f},
        {"nan response takes the default", 2, {0.6f, 0.1f, std::nanf("")}, 0.6f, 0.4f, 0.25f},
        {"infinite share clamped to 1", 3, {kInf, 0.1f, 0.25f}, 1.0f, 0.0f, 0.25f},
        {"share of minus infinity clamped to 0", 3, {-kInf, 0.1f, 0.25f}, 0.0f, 0.5f, 0.25f},
        {"infinite response clamped to 1", 2, {0.6f, 0.1f, kInf}, 0.6f, 0.4f, 1.0f},
        {"response of minus infinity clamped to 0.01", 2, {0.6f, 0.1f, -kInf}, 0.6f, 0.4f, 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PickerLayout layout(c.count, c.motion);
        layout.setSelection(0);
        ASSERT_EQ(layout.targets.size(), std::size_t(c.count));
        EXPECT_FLOAT_EQ(layout.targets[0], c.selected);
        // With one panel this loop does not run, so that row's other share is not checked.
        for (int i = 1; i < c.count; ++i)
            EXPECT_FLOAT_EQ(layout.targets[std::size_t(i)], c.other) << i;
        EXPECT_FLOAT_EQ(layout.widthResponse, c.response);
    }
    // A layout of no panels is allowed and has no targets.
    EXPECT_TRUE(PickerLayout(0, {}).targets.empty());
}

TEST(PickerLayoutTest, EdgesLeanBySlantAndTheOuterEdgesStayOnTheBorder) {
    PickerLayout one(1, {});
    // A lone panel has only outer edges, so the slant moves nothing and its corners are those of
    // the surface.
    one.setSurface(1000, 500);
    const auto single = one.panel(0);
    EXPECT_EQ(single.topLeft, 0);
    EXPECT_EQ(single.bottomLeft, 0);
    EXPECT_EQ(single.topRight, 1000);
    EXPECT_EQ(single.bottomRight, 1000);
    EXPECT_EQ(single.cover, (psx::host::PanelLayout::Box{0, 0, 1000, 500}));

    PickerLayout two(2, {});
    two.setSurface(1000, 500);
    const auto left = two.panel(0), right = two.panel(1);
    // The lean in pixels is the slant times the surface's width: 0.1 * 1000 = 100.
    EXPECT_EQ(left.slant, 100);
    EXPECT_EQ(left.column, (psx::host::PanelLayout::Box{0, 0, 600, 500}));
    EXPECT_EQ(left.topRight, 550) << "the inner edge at x = 600 leans half the slant each way";
    EXPECT_EQ(left.bottomRight, 650);
    EXPECT_EQ(right.topLeft, 550);
    EXPECT_EQ(right.bottomLeft, 650);
    EXPECT_EQ(right.topRight, 1000);
    EXPECT_EQ(right.bottomRight, 1000);
    // The cover is the smallest upright box around the slanted panel. The left one reaches to 650
    // and the right one starts at 550, so the two covers overlap by the full lean.
    EXPECT_EQ(left.cover, (psx::host::PanelLayout::Box{0, 0, 650, 500}));
    EXPECT_EQ(right.cover, (psx::host::PanelLayout::Box{550, 0, 450, 500}));
    EXPECT_EQ(two.imageSize(1), (psx::present::PixelSize{450, 500}));

    // Nothing for a missing panel or an empty surface.
    EXPECT_EQ(two.panel(2).cover.width, 0);
    // No surface has been set on this layout, which must give empty boxes and not fail.
    PickerLayout empty(2, {});
    EXPECT_EQ(empty.panel(0).cover.height, 0);
}

// The slant is not clamped: any lean it gives is laid out, held to 2^30 pixels either way so that the
// edges it moves stay 32-bit values (a lean past that would wrap or be lost in the rounding); only a
// slant that is not a number takes the default.
TEST(PickerLayoutTest, ASlantOfAnySizeLeansTheEdgesAsFarAsTheyCanGo) {
    constexpr std::int32_t kHeld = 1 << 30;
    struct Case {
        const char* name;
        float slant;
        std::int32_t lean;
    };
    const Case cases[] = {
        {"the default", 0.1f, 100},
        {"a lean of a thousand windows", 1000.0f, 1000000},
        {"past 2^30 pixels", 1e30f, kHeld},
        {"infinite", kInf, kHeld},
        {"minus infinity", -kInf, -kHeld},
        {"not a number", std::nanf(""), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PickerLayout two(2, {0.6f, c.slant, 0.25f});
        // A NaN is unequal even to itself, so the comparison below could not succeed for that row.
        if (!std::isnan(c.slant)) {
            EXPECT_EQ(two.slant, c.slant) << "taken as given";
        }
        two.setSurface(1000, 500);
        const auto left = two.panel(0), right = two.panel(1);
        // Adding one before halving gives the odd pixel of an odd lean to the top. For the lean of
        // -2^30 the division truncates toward zero, so half is -(2^29 - 1), one pixel short of an
        // exact half.
        const std::int32_t half = (c.lean + 1) / 2;
        EXPECT_EQ(left.slant, c.lean);
        EXPECT_EQ(left.topRight, 600 - half);
        EXPECT_EQ(left.bottomRight, 600 - half + c.lean);
        // Neighbours share one edge, so there must be no gap and no overlap between them, even
        // with the corners far outside the window.
        EXPECT_EQ(right.topLeft, left.topRight);
        EXPECT_EQ(right.bottomLeft, left.bottomRight);
        // With a negative slant the bottom corner is the leftmost, so the cover must start at the
        // smaller of the two.
        const std::int32_t x = std::min(right.topLeft, right.bottomLeft);
        EXPECT_EQ(right.cover, (psx::host::PanelLayout::Box{x, 0, 1000 - x, 500}));
    }
}

// The first size is the logo to place, the second the reference that sets the scale. The logo's
// centre sits a fifth of the way down the panel: at height 500 that is 100, so a 20-high logo at
// scale 10 spans 0 to 200.
TEST(PickerLayoutTest, LogoRectFitsTheReferenceByIntegerScaleOrByBisection) {
    PickerLayout one(1, {});
    one.setSurface(1000, 500);
    const auto wide = one.panel(0);
    // 100x20 fits up to scale 10 (top = 100 - 10k >= 0): 1000x200 at (0, 0).
    EXPECT_EQ(wide.logoRect({100, 20}, {100, 20}), (psx::host::LogoRect{0, 0, 1000, 200}));
    // A smaller logo at the reference's scale, centred between the edges.
    EXPECT_EQ(wide.logoRect({50, 10}, {100, 20}), (psx::host::LogoRect{250, 50, 500, 100}));
    // A reference that fits at no integer scale: bisected below 1.
    const auto half = wide.logoRect({2000, 20}, {2000, 20});
    EXPECT_GT(half.width, 0);
    EXPECT_LE(half.width, 1000);
    // The exact scale is 0.5, giving 1000 pixels; the bisection may end just below it, hence one
    // pixel of leeway.
    EXPECT_GE(half.width, 999);
    // Nothing to place.
    EXPECT_EQ(wide.logoRect({0, 20}, {100, 20}), (psx::host::LogoRect{0, 0, 0, 0}));
    // Below scale 1 the fit test alone moves the bisection, though the width rounds to 0: in a 10-pixel
    // high panel a 1x100 logo fits up to scale 0.04, 4 pixels high at the top.
    PickerLayout low(1, {});
    low.setSurface(100, 10);
    // The centre is at 10 / 5 = 2, so half the height, 50 times the scale, must stay within 2,
    // which gives 0.04. The width of 0.04 rounds to 0 and x is the middle, 50.
    EXPECT_EQ(low.panel(0).logoRect({1, 100}, {1, 100}), (psx::host::LogoRect{50, 0, 0, 4}));

    PickerLayout two(2, {});
    two.setSurface(1000, 500);
    const auto right = two.panel(1); // left edge 550 at the top, 650 at the bottom
    // Scale 4 is the largest whole one: 400x200, from 0 to 200. At its bottom the slanted edge has
    // reached 550 + 40 = 590, which leaves 410 pixels for the 400.
    const auto r = right.logoRect({100, 50}, {100, 50});
    ASSERT_GT(r.width, 0);
    // The logo stays right of the slanted edge over its whole height.
    EXPECT_GE(r.x, 550 + 100 * (r.y + r.height) / 500);
    EXPECT_LE(r.x + r.width, 1000);
}

TEST(PickerPanesTest, PicturesLogosThenDividersSizedByTheWindowHeight) {
    psx::render::RenderDevice device;
    // A made-up non-null handle: the test only compares it, and it must never reach a call that
    // would use it as a texture.
    auto* texture = reinterpret_cast<SDL_GPUTexture*>(std::uintptr_t{0x1000});
    // The divider is one pixel wide for each full 200 pixels of height: 399 gives 1, 400 gives 2
    // and 1000 gives 5.
    for (const auto& [height, width] :
         std::vector<std::pair<int, float>>{{399, 1.0f}, {400, 2.0f}, {1000, 5.0f}}) {
        SCOPED_TRACE(height);
        PickerLayout layout(3, {});
        layout.setSurface(1000, height);
        PanelLogo logo(LogoImage{10, 4, std::vector<std::uint8_t>(160)});
        // Source 2 keeps neither a picture nor a logo and so adds no pane, though its divider is
        // still drawn.
        std::vector<psx::host::PanelSource> sources(3);
        sources[0].picture = {texture, {100, 80}, {100, 80}};
        sources[1].logo = &logo;
        psx::host::PickerPanes panes;
        // The focus comes from the argument 1, not from the layout, whose selection was never
        // moved here.
        const auto list = panes.build(layout, sources, 1, device);
        ASSERT_EQ(list.size(), 4u) << "picture 0, logo 1, two dividers";
        const auto p0 = layout.panel(0);
        EXPECT_EQ(list[0].texture, texture);
        // The picture is centred in the cover, not in the unslanted column. The halving is done on
        // integers before the conversion, so it lands on a whole pixel: at height 399, y is 319 /
        // 2 = 159.
        EXPECT_EQ(list[0].x, float(p0.cover.x + (p0.cover.width - 100) / 2));
        EXPECT_EQ(list[0].y, float((height - 80) / 2));
        EXPECT_EQ(list[0].tint, (std::array<float, 4>{0.78f, 0.78f, 0.78f, 1.0f}));
        EXPECT_EQ(list[1].tint, (std::array<float, 4>{1.0f, 1.0f, 1.0f, 0.0f})) << "the focused panel";
        EXPECT_FALSE(list[1].solid);
        EXPECT_EQ(list[1].texture, nullptr)
            << "the device is not up: the logo waits for it, as making a texture there ends the process";
        for (int d = 0; d < 2; ++d) {
            // The dividers follow the panes of the panels, and divider d lies on the edge between
            // panels d and d + 1.
            const auto& divider = list[2 + std::size_t(d)];
            const auto p = layout.panel(d);
            EXPECT_TRUE(divider.solid);
            EXPECT_EQ(divider.seam[2] - divider.seam[0], width);
            // The seam is centred on the edge's top corner. Halves of such small whole numbers are
            // exact in a float, so plain equality is enough.
            EXPECT_EQ(divider.seam[0], float(p.topRight) - width / 2);
            EXPECT_EQ(divider.height, float(height));
            EXPECT_EQ(divider.tint, (std::array<float, 4>{0.76f, 0.64f, 0.18f, 0.0f}));
        }
    }
    PickerLayout single(1, {});
    single.setSurface(640, 480);
    std::vector<psx::host::PanelSource> one(1);
    psx::host::PickerPanes panes;
    EXPECT_TRUE(panes.build(single, one, 0, device).empty()) << "one panel: no picture, no divider";
    // Fewer sources than panels is accepted too: a panel without a source adds no pane.
    EXPECT_TRUE(panes.build(single, {}, 0, device).empty());
}

} // namespace
} // namespace zentrix::test
