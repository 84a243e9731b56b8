// The shared on-screen test: screen windows with 16-bit wrap, screen positions through layers and their
// shifts, the quad test's corners, and the objects only the widened picture shows.
#include "render/visibility_cull.h"
#include "render/widened_objects.h"

#include "guest_fixture.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kr::test {
namespace {

using cull::ObjectLayout;
using cull::ScreenWindow;
using cull::VisibilityCull;
using psx::present::HorizontalMargins;

constexpr std::uint32_t kSprite = 0x80150000;
constexpr std::uint32_t kQuadObject = 0x80150100;

// Each test gets a new fixture and with it a fresh machine, so scrolls and object fields written
// by one test do not reach the next. The helpers write guest RAM, and the cull under test reads
// its inputs back from there through core().
class CullTest : public ::testing::Test {
protected:
    Core& core() { return machine.core(); }
    void w8(std::uint32_t address, std::uint8_t value) {
        core().mem_w8(address, value, psx::cpu::ExecutableWriteSource::debugger);
    }
    // Takes a signed 32-bit value and keeps its low 16 bits, so a test can pass -18 (stored as
    // 0xFFEE) or 0xFFE0 as it stands.
    void w16(std::uint32_t address, std::int32_t value) {
        core().mem_w16(address, static_cast<std::uint16_t>(value), psx::cpu::ExecutableWriteSource::debugger);
    }
    void scroll(int layer, std::int32_t x, std::int32_t y) {
        w16(cull::kLayerRecords + cull::kLayerRecordSize * static_cast<std::uint32_t>(layer) + cull::kScrollX, x);
        w16(cull::kLayerRecords + cull::kLayerRecordSize * static_cast<std::uint32_t>(layer) + cull::kScrollY, y);
    }
    void sprite(std::uint32_t object, std::uint8_t layer, std::int32_t x, std::int32_t y) {
        w8(object + cull::kSpriteLayer, layer);
        w16(object + cull::kObjectX, x);
        w16(object + cull::kObjectY, y);
    }
    // A quad object with one corner used (the others far off screen).
    void quad(std::uint8_t layer, std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) {
        w8(kQuadObject + cull::kQuadLayer, layer);
        w16(kQuadObject + cull::kObjectX, x);
        w16(kQuadObject + cull::kObjectY, y);
        // The corners lie 8 bytes apart, x at +0 and y at +4, each an offset from the object's
        // position. The unused ones sit at 0x4000 (16384), which stays off screen and does not
        // wrap for the small positions used here, so corner 2 alone decides the answer.
        for (std::uint32_t corner = 0; corner < 4; ++corner) {
            w16(kQuadObject + cull::kQuadCorners + 8 * corner, corner == 2 ? dx : 0x4000);
            w16(kQuadObject + cull::kQuadCorners + 8 * corner + 4, corner == 2 ? dy : 0x4000);
        }
    }

    zentrix::test::GuestMachine machine;
};

TEST(CullWindows, SixteenBitBands) {
    // The size is the 320 columns plus 32 on both sides. Adding the offset in 16 bits brings -32
    // and 0xFFE0 both to 0, the first column inside; -33 becomes 65535 and falls outside. At the
    // other end 351 gives 383, the last inside, and 352 gives 384.
    const ScreenWindow tight = ScreenWindow::horizontal(32, {});
    EXPECT_EQ(tight.offset, 32);
    EXPECT_EQ(tight.size, 384);
    struct Case {
        int v;
        bool inside;
    } cases[] = {{-32, true}, {-33, false}, {0xFFE0, true}, {0xFFDF, false}, {351, true}, {352, false}};
    for (const Case& c : cases)
        EXPECT_EQ(tight.contains(c.v), c.inside) << c.v;
    // Margins add to the slack: the offset is 32 + 10, the size 384 + 10 + 20, so the last column
    // inside is 414 - 42 - 1 = 371.
    const ScreenWindow presented = ScreenWindow::horizontal(32, {10, 20});
    EXPECT_EQ(presented.offset, 42);
    EXPECT_EQ(presented.size, 414);
    EXPECT_TRUE(presented.contains(-42));
    EXPECT_TRUE(presented.contains(371));
    EXPECT_FALSE(presented.contains(372));
    // Rows start from a height of 240: 240 + 2 * 80 = 400. No presented margin enters here.
    const ScreenWindow rows = ScreenWindow::vertical(80);
    EXPECT_EQ(rows.offset, 80);
    EXPECT_EQ(rows.size, 400);
}

TEST_F(CullTest, ScreenPositionThroughLayersAndShifts) {
    scroll(0, 1000, 50);
    scroll(1, 400, 20);
    scroll(5, 300, 30);
    VisibilityCull cull;
    cull.shifts = {7, 9, 11};
    // Expected x is the object's x minus the layer's scroll plus the layer's shift, cut to 16
    // bits; y takes the scroll but no shift. In the last row x is 26536, and 26536 - 1000 + 7 =
    // 25543, the same 16 bits as -39993.
    struct Case {
        std::uint8_t layer;
        std::int32_t x, y;
        std::int16_t screenX, screenY;
    } cases[] = {
        {0x80, 0xFFE0, 100, -32, 100},      // no layer: the halfwords as they stand
        {0xFF, 5, 6, 5, 6},                 // any layer byte with bit 7 set
        {0, 1010, 60, 10 + 7, 10},          // layer 0: scroll off, shift on
        {1, 390, 30, -10 + 9, 10},          // layer 1
        {5, 310, 40, 10, 10},               // a layer beyond the three shifted ones: no shift
        {0, 1000 - 40000 + 65536, 50, static_cast<std::int16_t>(-40000 + 7), 0}, // wraps in 16 bits
    };
    for (const Case& c : cases) {
        sprite(kSprite, c.layer, c.x, c.y);
        EXPECT_EQ(cull.screenX(core(), kSprite, ObjectLayout::Sprite), c.screenX) << int(c.layer);
        EXPECT_EQ(cull.screenY(core(), kSprite, ObjectLayout::Sprite), c.screenY) << int(c.layer);
    }
    // A quad object keeps its layer byte at +55; the sprite byte at +20 is not read.
    sprite(kSprite, 1, 1010, 60);
    // The two layer bytes now differ, so a read of the wrong one shows: layer 0 gives 1010 - 1000
    // + 7 = 17, layer 1 would give 1010 - 400 + 9 = 619.
    w8(kSprite + cull::kQuadLayer, 0);
    EXPECT_EQ(cull.screenX(core(), kSprite, ObjectLayout::Quad), 17);
    EXPECT_EQ(VisibilityCull::layerOf(core(), kSprite, ObjectLayout::Sprite), 1);
    EXPECT_EQ(VisibilityCull::layerOf(core(), kSprite, static_cast<ObjectLayout>(7)), 1) << "read as a sprite";
}

TEST_F(CullTest, InsideWidensByThePresentedMargins) {
    VisibilityCull retail;
    VisibilityCull presented;
    // One extra column on the left moves the edge from -32 to -33. The rows keep their bounds, so
    // the later check at y 272 (240 + 32) still fails with the same margins.
    presented.margins = {1, 0};
    EXPECT_FALSE(retail.inside(-33, 0, 32, 32));
    EXPECT_TRUE(presented.inside(-33, 0, 32, 32));
    EXPECT_FALSE(presented.inside(-33, 272, 32, 32)) << "rows: -32 to 271";
    EXPECT_TRUE(presented.inside(-33, -32, 32, 32));
}

TEST_F(CullTest, QuadCornersAgainstThePicture) {
    scroll(1, 100, 10);
    VisibilityCull retail;
    // The corner itself is tested against 320 by 240 with no slack. Without a layer 300 + 19 = 319
    // is inside and 320 is not; on layer 1 the scroll comes off first, so 400 - 100 + 19 = 319 is
    // inside and y 9 - 10 = -1 is outside.
    struct Case {
        std::uint8_t layer;
        std::int32_t x, y, dx, dy;
        bool inside;
    } cases[] = {
        {0x80, 300, 100, 19, 0, true},  {0x80, 300, 100, 20, 0, false}, {0x80, 0, 0, -1, 0, false},
        {0x80, 0, 239, 0, 0, true},     {0x80, 0, 240, 0, 0, false},    {1, 400, 20, 19, 0, true},
        {1, 400, 20, 20, 0, false},     {1, 400, 9, 0, 0, false},
    };
    for (const Case& c : cases) {
        quad(c.layer, c.x, c.y, c.dx, c.dy);
        EXPECT_EQ(retail.quadOnScreen(core(), kQuadObject), c.inside) << c.x << "+" << c.dx << ", " << c.y;
    }
    // The presented picture: 10 on the left, and layer 1 shifted by 8.
    VisibilityCull presented;
    presented.margins = {10, 0};
    presented.shifts = {0, 8, 0};
    quad(1, 100, 20, -18, 0); // 100 - 100 - 18 + 8 = -10: the first column of the left margin
    EXPECT_FALSE(retail.quadOnScreen(core(), kQuadObject));
    EXPECT_TRUE(presented.quadOnScreen(core(), kQuadObject));
    // One step further left gives -11, just past the margin of 10.
    quad(1, 100, 20, -19, 0);
    EXPECT_FALSE(presented.quadOnScreen(core(), kQuadObject));
    // A shift alone changes the quad test's answer.
    VisibilityCull shiftedOnly;
    shiftedOnly.shifts = {0, 8, 0};
    quad(1, 412, 20, 0, 0); // 312 + 8 = 320
    EXPECT_TRUE(retail.quadOnScreen(core(), kQuadObject));
    EXPECT_FALSE(shiftedOnly.quadOnScreen(core(), kQuadObject));
}

TEST_F(CullTest, WidenedObjectsRaiseOnlyLiveUnchangedUnmarkedOnes) {
    cull::WidenedObjects widened;
    const std::uint32_t a = 0x80150200, b = 0x80150300, c = 0x80150400, d = 0x80150500;
    // An entry is made when the game did not see the object (first flag false) and the presented
    // picture shows it (second flag true). The serial of 7 is in place before the call, because
    // raise later compares the object against what was recorded.
    for (std::uint32_t object : {a, b, c, d}) {
        w8(object + cull::kObjectLive, 1);
        w8(object + cull::kObjectSerial, 7);
        w8(object + cull::kObjectOnScreen, 0);
        widened.record(core(), object, false, true);
    }
    EXPECT_EQ(widened.size(), 4u);
    // A later record call for the same object replaces the earlier verdict: seen by the game, or
    // outside the presented picture, each removes the entry.
    widened.record(core(), d, true, true);
    EXPECT_FALSE(widened.contains(d)) << "seen by the game";
    widened.record(core(), d, false, true);
    widened.record(core(), d, false, false);
    EXPECT_FALSE(widened.contains(d)) << "outside the presented picture";

    w8(b + cull::kObjectLive, 0);          // freed
    w8(c + cull::kObjectSerial, 8);        // reused
    w8(d + cull::kObjectOnScreen, 1);      // not remembered at all
    widened.record(core(), d, false, true); // remembered while marked by the game
    // Three of the four entries are passed over: b is no longer live, c has serial 8 instead of 7,
    // and d already carries the game's own mark. The returned list names the objects whose mark
    // was set here.
    std::vector<std::uint32_t> raised = widened.raise(core());
    EXPECT_EQ(raised, std::vector<std::uint32_t>{a});
    EXPECT_EQ(core().mem_r8(a + cull::kObjectOnScreen), 1);
    EXPECT_EQ(core().mem_r8(b + cull::kObjectOnScreen), 0);
    EXPECT_EQ(core().mem_r8(d + cull::kObjectOnScreen), 1);
    EXPECT_EQ(widened.size(), 4u) << "raise changes no entry";
    // lower must get the list that raise returned, not the remembered set. Clearing every
    // remembered object would also wipe the mark the game had put on d.
    widened.lower(core(), raised);
    EXPECT_EQ(core().mem_r8(a + cull::kObjectOnScreen), 0);
    EXPECT_EQ(core().mem_r8(d + cull::kObjectOnScreen), 1) << "an object the game marked is not lowered";
}

} // namespace
} // namespace kr::test
