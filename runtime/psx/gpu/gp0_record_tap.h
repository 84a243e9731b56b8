#pragma once
// Turns the GP0 word stream that reaches the GPU core into the frame record in progress. The tap frames
// commands on its own from their command bytes, decodes each finished command into record entries with the
// primitive decoders and its own mirror of the draw registers, and after every word checks its view
// against the core's: same multi-word state, FIFO depth and commands executed, the draw registers after
// every executed command and device step (a word that executes nothing changes them on neither side), and
// the CLUT when a textured primitive captures it. A word the core only queues, as quietWord foresaw, is
// checked by the device against the state and depth quietWord names; every other word comes with a probe
// of the core. A framing disagreement is survivable (the record is marked incomplete and the tap waits for
// an idle core); a register or CLUT disagreement under agreed framing is a broken invariant and aborts.
//
// Game thread only: inside the GPU device's port accesses, and at the walk's slots, the seal at the end of
// a field and the state's save and load.
#include "psx/cpu/vertex_places.h"
#include "psx/gpu/gp0_draw_state.h"
#include "psx/gpu/texture_feedback.h"
#include "psx/platform/blob_codec.h"
#include "psx/present/frame_record.h"
#include "psx/present/gp0_primitive_decode.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psx::gpu {

using psx::present::FrameRecord;
using psx::present::OtSlot;

// Where one GP0 word came from: its guest address and that of the ordering-table node whose packet holds
// it (RAM offset & 0x1FFFFC with bit 31 set; 0 when none), the owner ledger's writer id, and the GTE vertex
// place of the word (none outside a walk); the place's owner is the guest site that stored the word.
struct Gp0Origin {
    std::uint32_t wordAddress = 0;
    std::uint32_t packetAddress = 0;
    std::uint32_t writer = 0;
    std::optional<psx::cpu::NotedPlace> place;
};

// What the tap compares with its own decoding after a port access (a word the core only queues, as
// quietWord foresaw, comes without one) and after a state load.
struct DeviceProbe {
    std::uint8_t coreState = 0; // 0 idle, 1 poly-line, 2 quad half, 3 VRAM write, 4 VRAM read
    std::uint32_t fifoDepth = 0;
    std::int32_t commands = 0;
    bool dropped = false;
    // The draw registers; a probe of a GP0 word reads them from the device only when the tap asks
    // (registers()), as most words execute nothing and leave them as they were. Held unset until then:
    // a probe is refilled for every word that ends a command or is not the quiet word the tap expects,
    // and clearing a whole register set each time cost more than the rest of the probe.
    mutable std::optional<Gp0DrawRegisters> drawRegisters;
    mutable void (*readRegisters)(const void* device, Gp0DrawRegisters& out) = nullptr;
    const void* device = nullptr;
    // Whether the device holds exactly these registers, answered without reading them into the probe; the
    // tap's check after every executed command takes it while the probe has read nothing.
    bool (*registersMatch)(const void* device, const Gp0DrawRegisters& registers) = nullptr;
    // The core's register-change count when the probe was taken (kUnknownChanges: none given). With it the
    // tap skips the check of registers that neither side changed since registersMatch last found equal.
    static constexpr std::uint64_t kUnknownChanges = ~std::uint64_t{0};
    std::uint64_t registerChanges = kUnknownChanges;
    const Gp0DrawRegisters& registers() const {
        if (!drawRegisters) drawRegisters.emplace();
        if (readRegisters != nullptr) {
            readRegisters(device, *drawRegisters);
            readRegisters = nullptr;
        }
        return *drawRegisters;
    }
    std::uint32_t clutKey = 0xFFFFFFFFu;
    std::span<const std::uint16_t> clutCache;
    std::span<const std::uint16_t> vram;
};

// A tap read from a save state.
struct TapResume {
    std::uint64_t sequence = 0;
    std::uint64_t nextSequence = 1;
    std::optional<FrameRecord> record;
    TextureFeedback feedback;
};

// A command's first unit: a quad's first triangle, a poly-line's first segment, else the whole command.
constexpr std::uint32_t gp0UnitLength(std::uint32_t w) {
    const std::uint32_t c = w >> 24;
    const std::uint32_t t = (w >> 26) & 1, g = (w >> 28) & 1;
    if (c >= 0x20 && c <= 0x3F) {
        if ((w >> 27 & 1) != 0) return (4u << t) + (g != 0 ? 4 : 1) - t - 1 - g;
        return (3u << t) + (g != 0 ? 3 : 1);
    }
    if (c >= 0x40 && c <= 0x5F) return 3 + g;
    return wholeCommandLength(w);
}

// The same by command byte, on which alone it depends: the device asks it of every command's first word,
// and the tap again as it takes that word.
inline constexpr std::array<std::uint8_t, 256> kGp0UnitLengths = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (std::uint32_t c = 0; c < 256; ++c)
        lengths[c] = static_cast<std::uint8_t>(gp0UnitLength(c << 24));
    return lengths;
}();

// The words of the command unit the tap is framing. Every command and vertex word of a field passes
// through here and a unit is at most nine words (a shaded, textured triangle), so they are held in place; a
// longer run moves to the heap as it grows rather than losing a word.
class CommandWords {
public:
    static constexpr std::size_t kHeld = 16;

    void push_back(std::uint32_t word) {
        if (count < kHeld) [[likely]]
            held[count++] = word;
        else
            spill(word);
    }
    void clear() { count = 0; }
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    const std::uint32_t* data() const { return count <= kHeld ? held.data() : spilled.data(); }
    std::uint32_t operator[](std::size_t i) const { return data()[i]; }
    operator std::span<const std::uint32_t>() const { return {data(), count}; }

private:
    void spill(std::uint32_t word);

    std::array<std::uint32_t, kHeld> held{};
    std::uint32_t count = 0;
    std::vector<std::uint32_t> spilled;
};

class Gp0RecordTap {
public:
    enum Phase : std::uint8_t { command = 0, quadHalf = 1, polyLine = 2, upload = 3, readBack = 4 };

    Gp0RecordTap();

    void onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe);
    // The same with the word's place (null: none) given beside its origin, whose own place is not read: a
    // table walk hands the places it looked up by pointer, where a copy into each word's origin cost more
    // than the rest of a quiet word.
    void onGp0(std::uint32_t word, const Gp0Origin& origin, const psx::cpu::NotedPlace* place,
               const DeviceProbe& probe);
    // Most words do not end a command. For the next word the core state (0 idle, 2 quad half) and FIFO
    // depth it must leave, executing nothing and dropping nothing, for it to be such a word; nullopt when it
    // may end one, cannot be told from its length alone, or the tap is out of step. A word the device finds
    // so is handed to takeQuietWord, which does what onGp0 does with it and with the probe that shows it.
    // A command's first word is one too when its unit is longer: the core only queues it, as it queues the
    // words after it.
    struct QuietWord {
        std::uint8_t coreState = 0;
        std::uint32_t fifoDepth = 0;
    };
    std::optional<QuietWord> quietWord(std::uint32_t word) const {
        if (!inStep) return std::nullopt;
        if (phase == command && words.empty()) {
            if (unitLength(word) <= 1) return std::nullopt;
            return QuietWord{0, 1};
        }
        if (words.size() + 1 >= expectedLength) return std::nullopt;
        if (phase == quadHalf) return QuietWord{2, static_cast<std::uint32_t>(words.size() + 1)};
        if (phase == command) return QuietWord{0, static_cast<std::uint32_t>(words.size() + 1)};
        return std::nullopt;
    }
    void takeQuietWord(std::uint32_t word, const Gp0Origin& origin) {
        executed = false;
        if (phase == command && words.empty()) startCommand(word, origin);
        notePlace(origin);
        words.push_back(word);
    }
    void takeQuietWord(std::uint32_t word, const Gp0Origin& origin, const psx::cpu::NotedPlace* place) {
        executed = false;
        if (phase == command && words.empty()) startCommand(word, origin);
        notePlace(place);
        words.push_back(word);
    }
    void onDeviceStep(const DeviceProbe& probe);
    void onSoftReset(const DeviceProbe& probe);
    void onCommandReset(const DeviceProbe& probe);
    void onStateReplaced(const DeviceProbe& probe);
    void enterSlot(const std::optional<OtSlot>& slot, bool descending, const RecordDrawState& drawState);
    void seal(FrameRecord& out);
    bool hasPendingWork() const { return !record.entries.empty() || !record.complete; }
    void save(psx::platform::BlobWriter& writer) const;
    // Reads what save wrote; false with an error text, or with none when the stream ends at the flag.
    static bool read(psx::platform::BlobReader& reader, TapResume& resume, std::string& error);
    void resume(TapResume&& resume);
    PacketView placedWords() const;
    std::uint32_t placingSite() const;

    FrameRecord& recordInProgress() { return record; }
    const FrameRecord& recordInProgress() const { return record; }
    bool inStepNow() const { return inStep; }
    Phase phaseNow() const { return phase; }
    const Gp0DrawState& mirror() const { return drawRegisters; }
    const TextureFeedback& textureFeedback() const { return *feedback; }

private:
    // The place of the word about to join the command, if it carries one. A site is read only beside a
    // place, so a word without one leaves its site as it was: most words carry none, and every word the tap
    // frames but a transfer's pixels comes through here.
    void notePlace(const Gp0Origin& origin) {
        const std::size_t k = words.size();
        if (k > 15) return;
        if (origin.place)
            notePlaceAt(k, *origin.place);
        else
            places[k].reset();
    }
    void notePlace(const psx::cpu::NotedPlace* place) {
        const std::size_t k = words.size();
        if (k > 15) return;
        if (place != nullptr)
            notePlaceAt(k, *place);
        else
            places[k].reset();
    }
    void notePlaceAt(std::size_t k, const psx::cpu::NotedPlace& place);
    // Takes the first word of a command: where its packet lies, who wrote it, and its unit's length.
    void startCommand(std::uint32_t word, const Gp0Origin& origin) {
        wordAddress = origin.wordAddress;
        packetAddress = origin.packetAddress;
        writer = origin.writer;
        commandByte = static_cast<std::uint8_t>(word >> 24);
        expectedLength = unitLength(word);
    }
    // What onGp0 does, with the word's place taken from `place` (an origin or a place pointer).
    template <class Place>
    void takeWord(std::uint32_t word, const Gp0Origin& origin, const Place& place, const DeviceProbe& probe);
    void executeCommand(const DeviceProbe& probe);
    // The triangle (a quad's first) appended, or null when the record is incomplete.
    DrawPrimitive* recordPolygon(const DeviceProbe& probe);
    void finishQuad(const DeviceProbe& probe);
    void recordLine(const DeviceProbe& probe);
    // One segment of a line or poly-line, from the tap's current word address and site.
    void appendLineSegment(std::uint32_t command, const RecordVertex& a, const RecordVertex& b,
                           const DeviceProbe& probe);
    void consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe);
    void recordSprite(const DeviceProbe& probe);
    void consumeUploadWord(std::uint32_t word);
    std::uint32_t captureClut(std::uint16_t attribute, const DeviceProbe& probe);
    void stampPacket(DrawPrimitive& primitive) const;
    // What a polygon and a sprite built in place take alike from their command word, CLUT and packet.
    void stampAttributes(DrawPrimitive& primitive, std::uint32_t w0, std::uint16_t clut, std::uint32_t clutIndex) const;
    // Tells the texture feedback of the primitive just appended, the record's last entry, with its
    // drawBounds, and replaces it by an upload of what the core drew when it sampled texels the feedback
    // holds as drawn (those drawn since its last clear, all of VRAM after the tap lost step).
    // Inline: most primitives sample none of them, and every one asks.
    void settleLast(const DrawPrimitive& primitive, const RecordRect& bounds, const DeviceProbe& probe) {
        if (feedback->drawn(primitive, bounds) && !bounds.empty()) replaceLastByDrawn(primitive, bounds, probe);
    }
    void replaceLastByDrawn(const DrawPrimitive& primitive, const RecordRect& bounds, const DeviceProbe& probe);
    void verify(const DeviceProbe& probe, bool registers);
    void checkDrawState(const DeviceProbe& probe);
    // Neither side changed since the device last found the registers equal: it would find so again.
    bool registersStillMatch(const DeviceProbe& probe) const {
        return probe.registersMatch != nullptr && probe.readRegisters != nullptr &&
               probe.registerChanges != DeviceProbe::kUnknownChanges && probe.registerChanges == matchedChanges &&
               drawRegisters.editCount() == matchedEdits;
    }
    void desync(const DeviceProbe& probe);
    void resyncIfIdle(const DeviceProbe& probe);
    void resetFraming();
    static std::uint32_t unitLength(std::uint32_t word) { return kGp0UnitLengths[word >> 24]; }

    std::uint64_t nextSequence = 2;
    FrameRecord record;
    bool inStep = true;
    Phase phase = command;
    CommandWords words;
    std::array<std::optional<GtePlace>, 16> places{};
    std::array<std::uint32_t, 16> sites{};
    std::uint32_t expectedLength = 0;
    std::uint32_t wordAddress = 0, packetAddress = 0, writer = 0;
    std::uint8_t commandByte = 0;
    std::optional<OtSlot> currentSlot;
    bool executed = false;
    std::uint32_t quadCommand = 0;
    RecordVertex linePoint;
    std::uint32_t lineSite = 0, pointSite = 0, lineCommand = 0;
    std::uint32_t lineWordAddress = 0, lineWriter = 0, linePacketAddress = 0;
    psx::present::VramUpload uploadState;
    std::uint32_t remaining = 0;
    std::vector<std::uint16_t> uploadPixels;
    std::vector<std::uint16_t> copyPixels;
    // Heap-held: the map is 64 KiB.
    std::unique_ptr<TextureFeedback> feedback;
    Gp0DrawState drawRegisters;
    // The core's register-change count and the mirror's edit count when registersMatch last answered yes;
    // the count is unknown again whenever the mirror is replaced.
    std::uint64_t matchedChanges = DeviceProbe::kUnknownChanges;
    std::uint64_t matchedEdits = 0;
    std::uint32_t lastCommand = 0;
    // The texture feedback must be told the page at the next command, whatever it is.
    bool pageDue = true;
    std::uint32_t cachedClutKey = 0xFFFFFFFFu;
    std::uint32_t cachedClutIndex = 0xFFFFFFFFu;
};

} // namespace psx::gpu
