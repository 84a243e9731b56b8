// Vertex places: slots and their mirrors, validity by value, forgetting and keeping spans, carried
// registers, face sorts, and the journaling that lets a write-rollback run undo every change.
#include "psx/cpu/vertex_places.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using psx::cpu::NotedPlace;
using psx::cpu::VertexPlaces;

NotedPlace place(float x, float depth = 10.0f, float w = 0.0f, std::uint32_t owner = 0x80020000) {
    NotedPlace p;
    p.x = x;
    p.y = x + 1.0f;
    p.depth = depth;
    p.w = w;
    p.owner = owner;
    return p;
}

struct Places : ::testing::Test {
    psx::WriteRollback rollback;
    VertexPlaces places{rollback};

    void SetUp() override { places.track(true); }

    // The x of the place found at address for value, or nullopt.
    std::optional<float> xAt(std::uint32_t address, std::uint32_t value) const {
        const std::optional<NotedPlace> p = places.at(address, value);
        return p ? std::optional<float>(p->x) : std::nullopt;
    }
};

TEST(VertexPlaceSlots, EveryRamMirrorAndTheScratchpadMapToTheirSlots) {
    const struct {
        std::uint32_t address;
        std::uint32_t slot;
    } cases[] = {
        {0x00000000, 0x00000},
        {0x80010000, 0x04000},
        {0x00010000, 0x04000},
        {0xA0010000, 0x04000},
        {0x00210002, 0x04000},
        {0x80610000, 0x04000},
        {0x801FFFFC, 0x7FFFF},
        {0x1F800000, 0x80000},
        {0x9F800004, 0x80001},
        {0x1F8003FC, 0x800FF},
        {0x1F8003FF, 0x800FF},
        {0x00800000, VertexPlaces::kNoSlot},
        {0x1F800400, VertexPlaces::kNoSlot},
        {0x1F801810, VertexPlaces::kNoSlot},
        {0xBFC00000, VertexPlaces::kNoSlot},
        {0x1F7FFFFC, VertexPlaces::kNoSlot},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VertexPlaces::slotOf(c.address), c.slot) << std::hex << c.address;
    EXPECT_EQ(VertexPlaces::kPresenceWords * 64, VertexPlaces::kSlotCount);
}

TEST_F(Places, APlaceIsFoundThroughEveryMirrorWhileItsWordHoldsItsValue) {
    places.note(0x80010000, 0x00200010, place(16));
    for (const std::uint32_t mirror : {0x80010000u, 0x00010000u, 0xA0010000u, 0x00210000u, 0x80010003u})
        EXPECT_EQ(xAt(mirror, 0x00200010), 16.0f) << std::hex << mirror;
    // The word no longer holds the noted value: no place, although nothing forgot it.
    EXPECT_EQ(xAt(0x80010000, 0x00200011), std::nullopt);
    EXPECT_TRUE(places.placed(VertexPlaces::slotOf(0x80010000)));
    // Neighbours hold nothing.
    EXPECT_EQ(xAt(0x80010004, 0x00200010), std::nullopt);
}

TEST_F(Places, OnlyRamAndScratchpadWordsArePlaced) {
    places.note(0x1F800400, 1, place(1)); // one past the scratchpad
    places.note(0x1F801810, 2, place(2)); // a device register
    places.note(0x00800000, 3, place(3)); // past the RAM mirrors
    EXPECT_FALSE(places.tablesExist()) << "nothing was placed, so nothing was allocated";
    places.note(0x1F8003FC, 4, place(4));
    EXPECT_TRUE(places.tablesExist());
    EXPECT_EQ(xAt(0x1F8003FC, 4), 4.0f);
    EXPECT_EQ(xAt(0x1F800400, 1), std::nullopt);
    EXPECT_EQ(xAt(0x1F801810, 2), std::nullopt);
    EXPECT_EQ(xAt(0x00800000, 3), std::nullopt);
}

TEST_F(Places, NothingIsNotedOrCarriedWhileNotTracking) {
    places.track(false);
    places.note(0x80010000, 1, place(1));
    places.carry(5, 1, place(1));
    EXPECT_FALSE(places.tablesExist());
    EXPECT_EQ(places.carriedMask(), 0u);
}

TEST_F(Places, ForgetSpanClearsEveryWordItTouches) {
    for (std::uint32_t a = 0xF8; a <= 0x10C; a += 4)
        places.note(a, a, place(static_cast<float>(a)));
    places.forgetSpan(0x00000102, 4); // bytes 0x102..0x105: the words at 0x100 and 0x104
    EXPECT_EQ(xAt(0xFC, 0xFC), float(0xFC));
    EXPECT_EQ(xAt(0x100, 0x100), std::nullopt);
    EXPECT_EQ(xAt(0x104, 0x104), std::nullopt);
    EXPECT_EQ(xAt(0x108, 0x108), float(0x108));

    places.unplace(VertexPlaces::slotOf(0x80000108));
    EXPECT_EQ(xAt(0x108, 0x108), std::nullopt);

    // A span that ends at the top of the address space ends; one that wraps past it covers nothing.
    places.note(0x00000004, 4, place(4));
    places.forgetSpan(0xFFFFFFF0, 0x0F);
    places.forgetSpan(0xFFFFFFF8, 0x18);
    EXPECT_EQ(xAt(0x04, 4), 4.0f);
    EXPECT_EQ(xAt(0xF8, 0xF8), float(0xF8));
    places.note(0x1F800004, 5, place(5));
    places.forgetSpan(0x1F800000 - 4, 0x10); // from below the scratchpad into it
    EXPECT_EQ(xAt(0x1F800004, 5), std::nullopt);
    EXPECT_EQ(xAt(0x10C, 0x10C), float(0x10C));
}

TEST_F(Places, TurningTrackingOffAndOnLeavesNoPlaceAndNoCarriedRegister) {
    places.note(0x80010000, 7, place(1));
    places.carry(4, 7, place(1));
    places.loadedPlaced(6, place(2), 9);
    places.track(false);
    EXPECT_FALSE(places.tablesExist());
    places.track(true);
    EXPECT_EQ(xAt(0x80010000, 7), std::nullopt);
    EXPECT_EQ(places.carriedMask(), 0u);
    EXPECT_FALSE(places.carries(4));
    EXPECT_FALSE(places.carries(6));
}

TEST_F(Places, CarriedRegisters) {
    places.carry(0, 1, place(1));
    EXPECT_EQ(places.carriedMask(), 0u) << "register 0 never carries a place";

    places.carry(3, 0x11, place(3));
    EXPECT_TRUE(places.carries(3));
    EXPECT_EQ(places.carried(3).value, 0x11u);
    EXPECT_EQ(places.carried(3).place.x, 3.0f);
    EXPECT_EQ(places.loadedMask(), 0u);

    places.loadedPlaced(5, place(5), 0x55);
    EXPECT_TRUE(places.carries(5));
    EXPECT_EQ(places.loadedMask(), 1u << 5);
    places.carry(5, 0x56, place(6)); // moved from the GTE: no longer from memory
    EXPECT_EQ(places.loadedMask(), 0u);

    places.loadedPlaced(7, place(7), 0x77);
    places.loadedPlaced(7, std::nullopt, 0x78); // a load of an unplaced word drops the place
    EXPECT_FALSE(places.carries(7));
    EXPECT_EQ(places.loadedMask(), 1u << 7) << "dropping leaves the loaded bit";

    places.drop(32 + 3); // the register number is reduced to 0..31
    EXPECT_FALSE(places.carries(3));
    EXPECT_EQ(places.carriedMask(), 1u << 5);
}

// Of the two register masks a change of tracking clears the carried one alone (turning tracking off drops
// the tables as well).
TEST_F(Places, ChangingTrackingClearsOnlyTheCarriedMask) {
    places.loadedPlaced(6, place(2), 9);
    ASSERT_EQ(places.loadedMask(), 1u << 6);
    places.track(false);
    EXPECT_EQ(places.carriedMask(), 0u);
    EXPECT_EQ(places.loadedMask(), 1u << 6) << "a loaded bit counts only with its carried bit";

    // A load while not tracking, or into register 0, carries nothing but is still marked as a load.
    places.loadedPlaced(7, place(3), 9);
    places.track(true);
    places.loadedPlaced(0, place(4), 9);
    EXPECT_EQ(places.carriedMask(), 0u);
    EXPECT_EQ(places.loadedMask(), (1u << 6) | (1u << 7) | 1u);

    // A carry moved from the GTE clears the register's loaded bit.
    places.carry(7, 1, place(1));
    EXPECT_TRUE(places.carries(7));
    EXPECT_EQ(places.loadedMask(), (1u << 6) | 1u);
}

// Calls outside what the machine makes of them stay inside the tables and the rollback's open runs.
TEST_F(Places, CallsWithoutTablesRunsOrSlotsReachNothing) {
    places.unplace(VertexPlaces::slotOf(0x80010000)); // no tables yet
    places.forgetSpan(0x80010000, 0x10);
    places.keepBits(0);
    EXPECT_FALSE(places.tablesExist());

    places.keepPlaces(0x80010000, 0x10); // no run is open to keep the ranges
    EXPECT_TRUE(places.tablesExist());
    EXPECT_TRUE(rollback.kept().empty());

    rollback.arm();
    places.keepBits(VertexPlaces::kPresenceWords); // one past the presence words
    places.unplace(VertexPlaces::kSlotCount);
    places.unplace(VertexPlaces::kNoSlot);
    EXPECT_TRUE(rollback.entries().empty());
    places.carry(32 + 5, 1, place(1)); // the register number is reduced to 0..31
    EXPECT_TRUE(places.carries(5));
    EXPECT_EQ(places.carriedMask(), 1u << 5);
    rollback.rollBack();
}

TEST_F(Places, FaceSortsBiasTheDepthOfTheOpenFace) {
    constexpr std::uint32_t kEntry = 0x80020000, kLoad = 0x8C820010; // lw v0, 16(a0)
    places.sortFaces({kEntry, kLoad, 2.0f, [](std::uint32_t v) { return static_cast<int>(v); }});
    places.sortFaces({kEntry, 0x8C830010, 9.0f, [](std::uint32_t) { return 99; }}); // same entry: ignored
    places.sortFaces({0x80030000, 0x8C830010, 1.0f, nullptr});                      // no scale: refused
    ASSERT_EQ(places.faceSorts().size(), 1u);
    EXPECT_EQ(places.faceLoadFilter(), VertexPlaces::faceLoadBit(kLoad));

    places.faceLoaded({kEntry, 0x8C830010, 3});     // another load of the function
    places.faceLoaded({0x80030000, kLoad, 3});      // the load in another function
    places.faceLoaded({0x80030000, 0x8C830010, 3}); // the refused one: it had no scale to call
    EXPECT_EQ(places.openFace().entry, 0u);

    places.faceLoaded({kEntry, kLoad, 3});
    EXPECT_EQ(places.openFace().entry, kEntry);
    EXPECT_EQ(places.openFace().scale, 3.0f);
    EXPECT_EQ(places.openFace().bias, 2.0f);

    const struct {
        float depth, w, expectedDepth, expectedW;
    } cases[] = {
        {100.0f, 1.0f, 91.0f, 10.0f}, // d = (2 + 1) * 3 = 9
        {5.0f, 1.0f, 0.0f, 10.0f},    // held at 0
        {0.0f, 1.0f, 0.0f, 1.0f},     // depth 0: unchanged
        {-4.0f, 1.0f, -4.0f, 1.0f},   // negative: unchanged
    };
    for (const auto& c : cases) {
        const NotedPlace adjusted = places.inFace(place(1, c.depth, c.w));
        EXPECT_EQ(adjusted.depth, c.expectedDepth) << c.depth;
        EXPECT_EQ(adjusted.w, c.expectedW) << c.depth;
        EXPECT_EQ(adjusted.x, 1.0f);
    }

    places.endFace();
    EXPECT_EQ(places.openFace().entry, 0u);
    EXPECT_EQ(places.openFace().scale, 0.0f);
}

TEST_F(Places, KeepPlacesAddsRangesOnlyForSpansOfStorage) {
    rollback.arm();
    const struct {
        std::uint32_t address, length;
        std::size_t added;
    } cases[] = {
        {0x80010000, 0, 0},     {0x007FFFFC, 8, 0}, // the last byte lies past the RAM mirrors
        {0x1F8003FC, 8, 0},                         // the last byte lies past the scratchpad
        {0x001FFFFC, 8, 0}, // the last byte wraps to the first RAM slot, below the first
        {0x80010000, 0x100, 2}, {0x1F800000, 0x400, 2},
    };
    for (const auto& c : cases) {
        const std::size_t before = rollback.kept().size();
        places.keepPlaces(c.address, c.length);
        EXPECT_EQ(rollback.kept().size() - before, c.added) << std::hex << c.address << "+" << c.length;
    }
    rollback.rollBack();
    // Not tracking: nothing is kept.
    places.track(false);
    rollback.arm();
    places.keepPlaces(0x80010000, 0x100);
    EXPECT_TRUE(rollback.kept().empty());
    rollback.rollBack();
}

TEST_F(Places, RollingBackARunUndoesItsPlacesCarriesAndFace) {
    places.sortFaces({0x80020000, 0x8C820010, 1.0f, [](std::uint32_t) { return 2; }});
    places.note(0x80010000, 1, place(1));
    places.note(0x80010004, 2, place(2));
    places.carry(3, 1, place(1));

    rollback.arm();
    places.note(0x80010000, 10, place(10)); // replaced
    places.unplace(VertexPlaces::slotOf(0x80010004));
    places.note(0x80010008, 3, place(3)); // new
    places.carry(4, 3, place(3));
    places.drop(3);
    places.faceLoaded({0x80020000, 0x8C820010, 0});
    EXPECT_EQ(places.openFace().entry, 0x80020000u);
    rollback.rollBack();

    EXPECT_EQ(xAt(0x80010000, 1), 1.0f);
    EXPECT_EQ(xAt(0x80010004, 2), 2.0f);
    EXPECT_EQ(xAt(0x80010008, 3), std::nullopt);
    EXPECT_TRUE(places.carries(3));
    EXPECT_FALSE(places.carries(4));
    EXPECT_EQ(places.openFace().entry, 0u);
}

TEST_F(Places, PresenceWordsAndCarriedPlacesAreJournaledOncePerRun) {
    places.note(0x80010000, 1, place(1)); // unarmed: nothing journaled
    EXPECT_TRUE(rollback.entries().empty());

    rollback.arm();
    places.note(0x80010004, 2, place(2)); // slot and its presence word
    places.note(0x80010008, 3, place(3)); // slot only: same presence word
    places.unplace(VertexPlaces::slotOf(0x80010000));
    places.carry(5, 1, place(1)); // the carried block
    places.carry(6, 1, place(1));
    places.drop(5);
    ASSERT_EQ(rollback.entries().size(), 4u);
    EXPECT_EQ(rollback.entries()[0].length, 48u);
    EXPECT_EQ(rollback.entries()[1].length, 8u);
    EXPECT_EQ(rollback.entries()[2].length, 48u);

    // A nested run journals them again, and rolling it back restores what the outer run saw.
    rollback.arm();
    places.note(0x8001000C, 4, place(4));
    places.drop(6);
    EXPECT_EQ(rollback.entries().size(), 7u);
    rollback.rollBack();
    EXPECT_EQ(xAt(0x8001000C, 4), std::nullopt);
    EXPECT_EQ(xAt(0x80010008, 3), 3.0f);
    EXPECT_TRUE(places.carries(6));
    rollback.rollBack();
    EXPECT_EQ(xAt(0x80010000, 1), 1.0f);
    EXPECT_EQ(xAt(0x80010004, 2), std::nullopt);
    EXPECT_EQ(places.carriedMask(), 0u);
}

TEST_F(Places, KeptPlacesSurviveARollback) {
    rollback.arm();
    places.keepPlaces(0x80010000, 0x10);
    places.note(0x80010004, 1, place(1)); // inside the kept span
    places.note(0x80020000, 2, place(2)); // outside
    rollback.rollBack();
    EXPECT_EQ(xAt(0x80010004, 1), 1.0f);
    EXPECT_EQ(xAt(0x80020000, 2), std::nullopt);
}

TEST_F(Places, TrackingOffDuringARunKeepsTheJournaledTablesAliveUntilTheRunEnds) {
    rollback.arm();
    places.note(0x80010000, 1, place(1));
    places.track(false); // the run's journal still holds before-images of the tables
    EXPECT_FALSE(places.tablesExist());
    rollback.rollBack(); // writes them back; the sanitizer catches a write into freed tables
    places.track(true);
    EXPECT_EQ(xAt(0x80010000, 1), std::nullopt);
    places.note(0x80010000, 1, place(1));
    EXPECT_EQ(xAt(0x80010000, 1), 1.0f);
}

} // namespace
