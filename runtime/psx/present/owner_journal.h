#pragma once
// The owner journal of a Game: ownership findings collected per screen of the game (past kMaxScreens, a
// new screen counts as the first) into rows, one row per owner (reason, cause, entry, table and writer),
// each counting how often it recurred and how often its interval was lost. Developers read it as JSON
// lines, one row per line, written under ZENTRIX_OWNERS_DIR when the screen changes with rows held, when a
// foreground session ends and on the debug console's "owners write"; the console also reads it as text.
//
// Names in a row (the title's, the screen's, the image's) may come from guest data: the JSON escapes every
// control byte (bytes of 0x7F and up are copied), so a name can never split a line, and the developer
// command line it prints quotes every argument and is left out when a name holds anything but plain path
// characters.
//
// One per Game, from its construction to its destruction; rows and screens only grow. Main thread only.
#include "cpu/image_identity.h"
#include "psx/present/owner_ledger.h"
#include "psx/present/ownership_verdict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::present {

struct OwnerRow {
    // The finding that opened the row; the buckets widen with later findings.
    OwnerReason reason = OwnerReason::Moving;
    HeldCause cause = HeldCause::none;
    std::uint32_t writer = 0;
    std::uint32_t entry = 0;
    std::uint16_t table = 0xFFFF;
    std::uint32_t bucketMin = 0;
    std::uint32_t bucketMax = 0;
    std::uint32_t count = 0;
    std::uint32_t sample = 0;
    std::uint8_t command = 0;
    // The writer's record at the first finding.
    WriterKind kind = WriterKind::guest;
    std::uint32_t blockPc = 0;
    std::uint32_t function = 0;
    std::uint32_t dispatched = 0;
    psx::cpu::ImageIdentity image;
    std::uint64_t revision = 0;
    std::uint64_t screen = 0;
    std::uint64_t intervals = 0;
    std::uint64_t intervalsLost = 0;
    std::uint64_t primitivesTotal = 0;
    std::uint32_t primitivesMax = 0;
    std::uint32_t fieldFirst = 0;
    std::uint32_t fieldLast = 0;
    std::uint64_t presentFirst = 0;
    std::uint64_t presentLast = 0;
};

class OwnerJournal {
public:
    static constexpr std::size_t kMaxRows = 4096;
    static constexpr std::size_t kMaxScreens = 256;

    struct Screen {
        std::uint64_t key = 0;
        std::string name; // empty when the title names none
    };

    // An empty journal stamped with the local time.
    OwnerJournal();

    // The screen now showing; a change of screen with rows held rewrites the file first.
    void observeScreen(Core& core, std::uint64_t key);
    // Adds one finding; `lost` says the interval it belongs to was lost.
    void record(Core& core, const OwnerFinding& finding, bool lost);
    // The `n` rows with most lost intervals, as text.
    std::string describe(std::uint64_t n) const;
    // Writes every row to path(); nothing without rows or without an owners directory.
    void flush(Core& core) const;

    // "{dir}/{slug}-{stamp}.jsonl"; empty when the owners directory setting is empty.
    std::string path(Core& core) const;
    bool writeJsonl(Core& core, const std::string& path) const;
    std::string rowJson(Core& core, const OwnerRow& row) const;
    // A developer command line for an external decompiler, or none (see the header comment).
    std::optional<std::string> decompCommand(Core& core, const OwnerRow& row) const;

    // The title debug menu's current screen key; 0 when the title registered no screen functions.
    static std::uint64_t menuScreenKey(Core& core);

    const std::vector<OwnerRow>& rows() const { return rows_; }
    const std::vector<Screen>& screens() const { return screens_; }
    std::size_t currentScreen() const { return current_; }
    bool hasScreen() const { return hasScreen_; }
    const std::string& stamp() const { return stamp_; }

private:
    std::vector<OwnerRow> rows_;
    std::vector<Screen> screens_;
    std::size_t current_ = 0;
    std::uint64_t observedKey_ = 0; // the key of the screen now showing, listed or not
    bool hasScreen_ = false;
    bool rowsFull_ = false;
    std::string stamp_;
};

} // namespace psx::present
