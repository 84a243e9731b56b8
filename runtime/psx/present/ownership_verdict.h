#pragma once
// Which guest code changed the drawing between two frame records. The primitives of a record are grouped by
// the writer of their packet (its kind, its function or block, its dispatched entry) and by ordering
// table; a group that appears, vanishes, changes its count or its content between the two records is a
// finding. A still verdict (no finding) says that the two records' primitives match group by group in count
// and content hash, wherever the drawing offset put them; fills, copies and uploads are not compared. The
// frame presenter keeps one verdict; the findings feed the owner journal.
//
// Main thread only.
#include "psx/present/owner_ledger.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace psx::present {

class FrameRecord;
struct DrawPrimitive;

enum class OwnerReason : std::uint8_t { Moving = 0, Port = 1, ReplayRefused = 2, IntervalHeld = 3 };
// "Moving", "Port", "ReplayRefused", "IntervalHeld"; "?" for any other value.
const char* ownerReasonName(OwnerReason reason);

enum class HeldCause : std::uint8_t { none = 0, cut = 1, staleShown = 2, noPrevious = 3, chainBreak = 4, notReplayed = 5 };
// "" (none), "cut", "stale-shown", "no-previous", "chain-break", "not-replayed"; "?" for any other value.
const char* heldCauseName(HeldCause cause);

struct OwnerFinding {
    OwnerReason reason = OwnerReason::Moving;
    HeldCause cause = HeldCause::none;
    std::uint32_t writer = 0;       // writer id of the owner ledger
    std::uint32_t entry = 0;        // guest code address, 0 when none
    std::uint16_t table = 0xFFFF;   // ordering-table id, 0xFFFF for none
    std::uint32_t bucketMin = 0;
    std::uint32_t bucketMax = 0;
    std::uint32_t count = 0;        // primitives
    std::uint32_t sample = 0;       // guest address of a sample command word
    std::uint8_t command = 0;       // GP0 command byte
};

class OwnershipVerdict {
public:
    struct Group {
        WriterKind kind = WriterKind::guest;
        std::uint32_t function = 0; // the writer's function, or its block when it has none
        std::uint32_t dispatched = 0;
        std::int16_t table = -1;
        std::uint64_t hash = 0;
        std::uint32_t count = 0;
        std::uint32_t bucketMin = 0xFFFFFFFFu;
        std::uint32_t bucketMax = 0;
        std::uint32_t writer = 0;
        std::uint32_t sample = 0;
        std::uint8_t command = 0;

        bool sameKey(const Group& other) const {
            return kind == other.kind && function == other.function && dispatched == other.dispatched &&
                   table == other.table;
        }
    };

    // Replaces `groups` with the groups of the record's draw primitives, in order of first appearance.
    static void collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups);
    // True (still) when no group appeared, vanished or changed from `previous` to `current`. The findings
    // stay readable until the next call; the groups of `current` are reused when the next call names it as
    // its previous record.
    bool judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger);

    // The content hash of one primitive: positions relative to the drawing offset, so the same drawing at
    // another offset hashes the same.
    static std::uint64_t primitiveHash(const FrameRecord& record, const DrawPrimitive& primitive);
    static std::uint64_t combine(std::uint64_t h, std::uint64_t v) {
        return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }

    const std::vector<OwnerFinding>& findings() const { return findings_; }
    const std::vector<Group>& currentGroups() const { return current_; }
    const std::vector<Group>& previousGroups() const { return previous_; }

private:
    std::vector<Group> previous_;
    std::vector<Group> current_;
    std::optional<std::uint64_t> currentSequence_;
    std::vector<OwnerFinding> findings_;
};

} // namespace psx::present
