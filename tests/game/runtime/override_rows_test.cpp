// Rows 15 to 35 of the title's overrides, row 20 aside (the widened picture's activity, background, HUD and
// layer-object rows, the briefing skip and co-op): after registration each is installed at its guest address
// under its name, whatever the title's settings say; and the whole table of 50.
#include "runtime/runtime.h"

#include "cvar_layer.h"
#include "kr_machine.h"

#include "cpu/native_dispatch.h"
#include "psx/game/game.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace zentrix::test {
namespace {

// The row number serves only as a label in failure messages; nothing checks it against the
// dispatcher. What is compared is the address and the name.
struct Row {
    int row;
    std::uint32_t address;
    std::string_view name;
};

// These rows repeat entries of the whole table below, so a changed address or name has to be
// edited in both places.
const Row kRows[] = {
    {15, 0x80028e24, "activity::stripScan"},
    {16, 0x80028f58, "activity::viewScan"},
    {17, 0x8002b160, "activity::outsideLoose"},
    {18, 0x8002b1e8, "activity::outsideParametric"},
    {19, 0x800b8490, "activity::outsideLooseLayer0"},
    {21, 0x80026aa0, "background::drawLayer"},
    {22, 0x80026894, "background::spliceLayer"},
    {23, 0x80024e70, "hud::hudPass"},
    {24, 0x80024334, "layer_objects::spriteBuilder"},
    {25, 0x8002588c, "layer_objects::armorPart"},
    {26, 0x80024920, "layer_objects::quadDraw"},
    {27, 0x80024b9c, "layer_objects::quadDrawFlagged"},
    {28, 0x80012328, "sequence_skip::padRoute"},
    {29, 0x80021158, "coop::tick"},
    {30, 0x80035240, "coop::playerInit"},
    {31, 0x800241e8, "coop::drawPlayerTwo"},
    {32, 0x8002d9bc, "coop::enemyContact"},
    {33, 0x8002dd04, "coop::shotHit"},
    {34, 0x80027aac, "coop::followX"},
    {35, 0x80027a5c, "coop::followY"},
};

// The whole table, in registration order.
const Row kTable[] = {
    {1, 0x800185f8, "display_init::initialize"},
    {2, 0x800ecb38, "gpu_timeout::setAlarm"},
    {3, 0x800e4db0, "vsync::serveVSync"},
    {4, 0x80018e50, "movie_cleanup::run"},
    {5, 0x80016e84, "music_stream::setMode"},
    {6, 0x80013588, "startup::initializeCd"},
    {7, 0x800e84d8, "stream_interrupt::completeSector"},
    {8, 0x80018788, "stream_startup::startStr"},
    {9, 0x800d6f94, "title::initializeWhiteLogoQuad"},
    {10, 0x8002b288, "cull::isOnScreenTight"},
    {11, 0x8002b3c0, "cull::onScreenWide"},
    {12, 0x8002b318, "cull::onScreenParametric"},
    {13, 0x800d46f4, "cull::quadOnScreen"},
    {14, 0x80023db8, "cull::objectDrawPass"},
    {15, 0x80028e24, "activity::stripScan"},
    {16, 0x80028f58, "activity::viewScan"},
    {17, 0x8002b160, "activity::outsideLoose"},
    {18, 0x8002b1e8, "activity::outsideParametric"},
    {19, 0x800b8490, "activity::outsideLooseLayer0"},
    {20, 0x800281e8, "view_bounds::lastLayerUpdate"},
    {21, 0x80026aa0, "background::drawLayer"},
    {22, 0x80026894, "background::spliceLayer"},
    {23, 0x80024e70, "hud::hudPass"},
    {24, 0x80024334, "layer_objects::spriteBuilder"},
    {25, 0x8002588c, "layer_objects::armorPart"},
    {26, 0x80024920, "layer_objects::quadDraw"},
    {27, 0x80024b9c, "layer_objects::quadDrawFlagged"},
    {28, 0x80012328, "sequence_skip::padRoute"},
    {29, 0x80021158, "coop::tick"},
    {30, 0x80035240, "coop::playerInit"},
    {31, 0x800241e8, "coop::drawPlayerTwo"},
    {32, 0x8002d9bc, "coop::enemyContact"},
    {33, 0x8002dd04, "coop::shotHit"},
    {34, 0x80027aac, "coop::followX"},
    {35, 0x80027a5c, "coop::followY"},
    {36, 0x800e90c8, "projection::SetGeomOffset"},
    {37, 0x800e9354, "projection::SetDefDrawEnv"},
    {38, 0x80013890, "fast_wait::directRequest"},
    {39, 0x80013968, "fast_wait::directCdSetup"},
    {40, 0x80013ad8, "fast_wait::archiveRequest"},
    {41, 0x80013da8, "fast_wait::archiveCdSetup"},
    {42, 0x80013530, "fast_wait::loadingPresentation"},
    {43, 0x800e5d40, "fast_wait::CdReady"},
    {44, 0x800e5d90, "fast_wait::CdControl"},
    {45, 0x800e5ff4, "fast_wait::CdControlB"},
    {46, 0x800e6158, "fast_wait::CdGetSector"},
    {47, 0x80015e0c, "vram_rect::clear"},
    {48, 0x80015e54, "vram_rect::upload"},
    {49, 0x80015ecc, "vram_rect::append"},
    {50, 0x800e5d20, "music_cd::CdSync"},
};

// Registers the overrides and looks each row up the way a guest call is resolved, by image and
// address together. It can then say which row is absent or carries the wrong name, where a bare
// count could not.
void expectRows(KrMachine& machine) {
    machine.runtime().registerOverrides(machine.game());
    psx::cpu::NativeDispatcher& dispatcher = machine.core().nativeDispatcher();
    std::set<psx::cpu::NativeFunction> functions;
    for (const Row& row : kRows) {
        const psx::cpu::NativeDispatcher::Entry* entry = dispatcher.find({machine.image(), row.address});
        // A fatal assertion leaves this helper at once, so the entry is not dereferenced when it
        // is null. The remaining rows and the count at the end then go unchecked.
        ASSERT_NE(entry, nullptr) << "row " << row.row;
        EXPECT_EQ(entry->name, row.name) << "row " << row.row;
        EXPECT_EQ(entry->returnKind, psx::cpu::NativeReturn::Values) << "row " << row.row;
        // Collecting the function pointers in a set reveals two rows bound to the same routine:
        // the set would hold 19 instead of 20, although each address and name still matched.
        functions.insert(entry->function);
    }
    EXPECT_EQ(functions.size(), std::size(kRows)) << "each row its own native routine";
}

// Exactly the table's 50 overrides, each at its own address under its name, and besides the VSync
// binding only the three thread services as stock services.
void expectWholeTable(KrMachine& machine) {
    // Registration has to come before the size check and the lookups, since both read what it put
    // into the dispatcher.
    machine.runtime().registerOverrides(machine.game());
    const psx::cpu::NativeDispatcher& dispatcher = machine.core().nativeDispatcher();
    // The size alone would accept a wrong row in place of a right one, and the lookups alone would
    // miss an extra one. Together they pin the table: 50 entries, and each listed row found among
    // them.
    EXPECT_EQ(dispatcher.size(), 50u);
    std::set<std::uint32_t> addresses;
    for (const Row& row : kTable) {
        const psx::cpu::NativeDispatcher::Entry* entry = dispatcher.find({machine.image(), row.address});
        ASSERT_NE(entry, nullptr) << "row " << row.row;
        EXPECT_EQ(entry->name, row.name) << "row " << row.row;
        EXPECT_EQ(entry->returnKind, psx::cpu::NativeReturn::Values) << "row " << row.row;
        addresses.insert(row.address);
    }
    // Guards the list itself. If one address stood in it twice, the set would hold 49, and one
    // installed override could go unlisted without any lookup failing.
    EXPECT_EQ(addresses.size(), std::size(kTable));
    Game& game = machine.game();
    // The count is the VSync binding plus the three thread services checked below, so any further
    // stock service makes this fail.
    EXPECT_EQ(game.platformHle.count(), 4);
    // Compares addresses: the binding must point at this runtime's own vsync object, not at
    // another one that behaves alike.
    EXPECT_EQ(game.platformHle.boundVSync(), &machine.runtime().vsync);
    for (std::uint32_t thread : {0x800edd9cu, 0x800eddacu, 0x800eddbcu})
        EXPECT_NE(game.platformHle.lookup(thread), nullptr) << std::hex << thread;
}

TEST(KrOverrideRows, TheDispatcherHoldsExactlyTheTablesFiftyOverrides) {
    KrMachine machine;
    expectWholeTable(machine);
}

TEST(KrOverrideRows, TheSameFiftyWithEveryTitleSettingOff) {
    // The layers are declared before the machine, so the settings already read 0 while it is built
    // and registers its overrides. Locals are destroyed in reverse order, so they also outlast it.
    CvarLayer widescreen("ZENTRIX_KR_WIDESCREEN", "0");
    CvarLayer coop("ZENTRIX_KR_COOP", "0");
    CvarLayer fastWait("ZENTRIX_KR_FASTWAIT", "0");
    CvarLayer skip("ZENTRIX_KR_SKIP", "0");
    KrMachine machine;
    // The same 50 are expected as with the defaults: switching a feature off leaves its row
    // installed, so the presence of a row says nothing about whether the feature is on.
    expectWholeTable(machine);
}

TEST(KrOverrideRows, WidenedPictureAndBriefingSkipRowsAtTheirAddresses) {
    KrMachine machine;
    expectRows(machine);
}

// Repeats the row check with the settings at 0, because the check for distinct routines is made in
// expectRows and not in expectWholeTable.
TEST(KrOverrideRows, TheSameRowsWithEveryTitleSettingOff) {
    CvarLayer widescreen("ZENTRIX_KR_WIDESCREEN", "0");
    CvarLayer coop("ZENTRIX_KR_COOP", "0");
    CvarLayer fastWait("ZENTRIX_KR_FASTWAIT", "0");
    CvarLayer skip("ZENTRIX_KR_SKIP", "0");
    KrMachine machine;
    expectRows(machine);
}

} // namespace
} // namespace zentrix::test
