// The title's override rows of the widened picture and the briefing skip: after registration each is
// installed at its guest address under its name, whatever the title's settings say.
#include "runtime/runtime.h"

#include "cvar_layer.h"
#include "kr_machine.h"

#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace zentrix::test {
namespace {

struct Row {
    int row;
    std::uint32_t address;
    std::string_view name;
};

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
};

void expectRows(KrMachine& machine) {
    machine.runtime().registerOverrides(machine.game());
    psx::cpu::NativeDispatcher& dispatcher = machine.core().nativeDispatcher();
    std::set<psx::cpu::NativeFunction> functions;
    for (const Row& row : kRows) {
        const psx::cpu::NativeDispatcher::Entry* entry = dispatcher.find({machine.image(), row.address});
        ASSERT_NE(entry, nullptr) << "row " << row.row;
        EXPECT_EQ(entry->name, row.name) << "row " << row.row;
        EXPECT_EQ(entry->returnKind, psx::cpu::NativeReturn::Values) << "row " << row.row;
        functions.insert(entry->function);
    }
    EXPECT_EQ(functions.size(), std::size(kRows)) << "each row its own native routine";
}

TEST(KrOverrideRows, WidenedPictureAndBriefingSkipRowsAtTheirAddresses) {
    KrMachine machine;
    expectRows(machine);
}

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
