/*
 * Follows the GPU core word by word and turns the GP0 commands it executes into entries of a frame
 * record. takeWord frames the words by phase, the record functions build an entry when a command
 * is whole, and verify then compares framing and registers with the probe taken from the device. A
 * framing mismatch marks the record incomplete and stops recording until the core is idle, when
 * the registers are copied afresh; a register or CLUT mismatch aborts the process. seal hands out
 * the record and starts the next, and save, read and resume carry one in progress across a saved
 * state.
 */
#include "psx/gpu/gp0_record_tap.h"

#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace psx::gpu {

using psx::present::VramUpload;

namespace {

// Stands for no cached CLUT key or index. A real key cannot equal it: the mode, 0 or 1, sits above
// a 15-bit attribute, so keys end at 0x17FFF.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 63;

// Only with no command under way and an empty FIFO is the next word sure to start a command, which
// is what the tap needs to begin framing.
bool idle(const DeviceProbe& probe) {
    return probe.coreState == 0 && probe.fifoDepth == 0;
}

bool isPolyLine(std::uint32_t word) {
    return (word & 0xE8000000u) == 0x48000000u;
}

} // namespace

void CommandWords::spill(std::uint32_t word) {
    // Runs on the first word past the held array: the held words are copied over so that spilled
    // has the whole command in one contiguous run. assign also drops what an earlier long command
    // left there.
    if (count == kHeld) spilled.assign(held.begin(), held.end());
    spilled.push_back(word);
    ++count;
}

Gp0RecordTap::Gp0RecordTap() : feedback(std::make_unique<TextureFeedback>()) {
    record.reset(1, true);
}

// places and sites are written as a pair; a site means something only while the place at the same
// index is set.
void Gp0RecordTap::notePlaceAt(std::size_t k, const psx::cpu::NotedPlace& p) {
    places[k] = GtePlace{p.x, p.y, p.depth, p.w, p.tag};
    sites[k] = p.owner;
}

// Places are kept for the first 16 words only, so a longer command has a place span shorter than
// its word span.
PacketView Gp0RecordTap::placedWords() const {
    return {words,
            std::span<const std::optional<GtePlace>>(places.data(), std::min<std::size_t>(words.size(), 16))};
}

// The one site shared by all placed words, or 0 when two differ or none is placed. Words without a
// place do not count against it: A, none, A gives A, while A, B gives 0.
std::uint32_t Gp0RecordTap::placingSite() const {
    std::optional<std::uint32_t> site;
    for (std::size_t i = 0; i < std::min<std::size_t>(words.size(), 16); ++i) {
        if (!places[i]) continue;
        if (site && *site != sites[i]) return 0;
        site = sites[i];
    }
    return site.value_or(0);
}

void Gp0RecordTap::onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe) {
    takeWord(word, origin, origin, probe);
}

void Gp0RecordTap::onGp0(std::uint32_t word, const Gp0Origin& origin, const psx::cpu::NotedPlace* place,
                         const DeviceProbe& probe) {
    takeWord(word, origin, place, probe);
}

template <class Place>
[[gnu::always_inline]] inline void Gp0RecordTap::takeWord(std::uint32_t word, const Gp0Origin& origin,
                                                          const Place& place, const DeviceProbe& probe) {
    // Out of step, words are not recorded. The word that finds the core idle is dropped too, since
    // the probe shows the device after that word; recording starts with the next.
    if (!inStep) {
        resyncIfIdle(probe);
        return;
    }
    // Cleared for each word and set by whatever completes a command: verify expects the device to
    // have counted one command if it is set and none otherwise.
    executed = false;
    switch (phase) {
    case command:
        if (words.empty()) startCommand(word, origin);
        notePlace(place);
        words.push_back(word);
        if (words.size() >= expectedLength) executeCommand(probe);
        break;
    case quadHalf:
        notePlace(place);
        words.push_back(word);
        if (words.size() >= expectedLength) finishQuad(probe);
        break;
    case polyLine:
        notePlace(place);
        consumePolyLineWord(word, probe);
        break;
    case upload:
        consumeUploadWord(word);
        break;
    case readBack:
        // The tap expects no GP0 word during a read-back, so one here means the framing is lost.
        // desync has already reset the state, which leaves nothing to verify.
        desync(probe);
        return;
    }
    verify(probe, executed);
}

// Runs once all of a command's words are held. The registers take the command first, then the
// feedback learns the page, and only then is an entry built, so the entry carries the state the
// command itself set. The words are cleared last because the record functions read them.
void Gp0RecordTap::executeCommand(const DeviceProbe& probe) {
    executed = true;
    lastCommand = words[0];
    drawRegisters.execute(words);
    const std::uint32_t w0 = words[0];
    const std::uint32_t c = w0 >> 24;
    // Only a draw-mode word and a textured polygon change the page, its depth or the disable bit, unless
    // the registers or the feedback were replaced since the page was last told.
    if (pageDue || c == 0xE1 || (c >= 0x20 && c <= 0x3F && (w0 >> 26 & 1) != 0)) {
        feedback->texturePage(drawRegisters.drawState(), drawRegisters.registers().texDisable != 0);
        pageDue = false;
    }
    if (c >= 0x20 && c <= 0x3F) {
        DrawPrimitive* const p = recordPolygon(probe);
        // The first three vertices are recorded as a triangle and settled only when the fourth has
        // come. The phase changes even when the record took no primitive, because the remaining
        // words must still be framed.
        if ((w0 >> 27 & 1) != 0) {
            quadCommand = w0;
            phase = quadHalf;
            // Words of the fourth vertex: 1 for a flat quad, 2 when shaded or textured, 3 when
            // both.
            expectedLength = ((w0 >> 26) & 1) + ((w0 >> 28) & 1) + 1;
        } else if (p != nullptr) {
            settleLast(*p, vertexDrawBounds<3>(*p), probe);
        }
    } else if (c >= 0x40 && c <= 0x5F) {
        recordLine(probe);
    } else if (c >= 0x60 && c <= 0x7F) {
        recordSprite(probe);
    } else if (c == 0x02) {
        const auto fill = decodeFill(words, drawRegisters.drawState());
        feedback->written({fill.x, fill.y, fill.x + fill.width, fill.y + fill.height});
        record.append(fill);
    } else if (c >= 0x80 && c <= 0x9F) {
        auto copy = decodeCopy(placedWords(), drawRegisters.drawState());
        copy.slot = currentSlot;
        feedback->invalidate();
        record.append(copy);
    } else if (c >= 0xC0 && c <= 0xDF) {
        feedback->invalidate();
        // The phase follows the core: it becomes readBack only if the core really entered that
        // state.
        if (probe.coreState == 4) phase = readBack;
    } else if (c >= 0xA0 && c <= 0xBF) {
        const TransferRegion region = Gp0Command::transferRegion({words[1], words[2]});
        uploadState = VramUpload{};
        uploadState.x = region.x;
        uploadState.y = region.y;
        uploadState.width = region.width;
        uploadState.height = region.height;
        // The mask bits are taken when the transfer starts, while the entry itself is appended
        // only after its last pixel.
        uploadState.maskSet = drawRegisters.drawState().maskSet;
        uploadState.maskCheck = drawRegisters.drawState().maskCheck;
        uploadState.sourceAddress = wordAddress;
        // Counts pixels, not words: a 3 by 3 upload has 9 pixels in 5 words, and the last
        // half-word is padding.
        remaining = static_cast<std::uint32_t>(region.width * region.height);
        uploadPixels.clear();
        feedback->invalidate();
        phase = upload;
    } else if (c == 0x01) {
        // Forgetting the key makes the next textured primitive with a CLUT capture it again, even
        // if its attribute is the same.
        cachedClutKey = kNone;
        feedback->invalidate();
    }
    words.clear();
}

void Gp0RecordTap::stampPacket(DrawPrimitive& p) const {
    p.slot = currentSlot;
    p.packetAddress = packetAddress;
    p.writer = writer;
    p.command = commandByte;
}

void Gp0RecordTap::stampAttributes(DrawPrimitive& p, std::uint32_t w0, std::uint16_t clut,
                                   std::uint32_t clutIndex) const {
    const bool textured = (w0 >> 26 & 1) != 0;
    p.textured = textured;
    p.semiTransparent = (w0 >> 25 & 1) != 0;
    // Bit 24 set means the raw texel is used; an untextured primitive is never marked modulated.
    p.modulated = textured && (w0 >> 24 & 1) == 0;
    p.clut = clut;
    p.clutIndex = clutIndex;
    p.wordAddress = wordAddress;
    p.drawState = drawRegisters.drawState();
    stampPacket(p);
}

// Builds the triangle, or the first three vertices of a quad, in place. Returns null when the
// record takes no entry, and callers must check for it.
DrawPrimitive* Gp0RecordTap::recordPolygon(const DeviceProbe& probe) {
    const std::uint32_t* const w = words.data();
    const std::uint32_t w0 = w[0];
    const bool textured = (w0 >> 26 & 1) != 0;
    const bool gouraud = (w0 >> 28 & 1) != 0;
    // The CLUT is captured first: its pool append may mark the record incomplete, which drops the entries.
    std::uint16_t clut = 0;
    std::uint32_t clutIndex = FrameRecord::kNoClut;
    if (textured) {
        clut = static_cast<std::uint16_t>((w[2] >> 16) & 0x7FFF);
        clutIndex = captureClut(clut, probe);
    }
    DrawPrimitive* const built = record.appendPrimitive();
    if (built == nullptr) return nullptr;
    // Every field a fresh primitive holds otherwise is written once, straight into the record, and the
    // vertices take the draw offset as they are decoded: a field records thousands of polygons.
    DrawPrimitive& p = *built;
    const RecordDrawState& state = drawRegisters.drawState();
    p.vertexCount = 3;
    p.gouraud = gouraud;
    stampAttributes(p, w0, clut, clutIndex);
    // A vertex is its colour word when shaded, its position word and its texture word when textured.
    const std::size_t stride = 1 + (gouraud ? 1 : 0) + (textured ? 1 : 0);
    // With both colour and texture words the stride is 3: positions at 1, 4 and 7, colours at 0, 3
    // and 6, texture words at 2, 5 and 8. For the first vertex the colour word is the command word
    // itself.
    std::uint32_t siteOf[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = 1 + i * stride;
        RecordVertex& v = p.vertices[i];
        setColour(v, gouraud ? w[at - 1] : w0);
        setPosition(v, w[at]);
        if (textured) {
            v.u = static_cast<std::uint8_t>(w[at + 1]);
            v.v = static_cast<std::uint8_t>(w[at + 1] >> 8);
        }
        siteOf[i] = 0;
        if (places[at]) {
            // Applied while v still holds the packet's own position; the draw offset is added
            // afterwards.
            applyPlace(v, *places[at]);
            siteOf[i] = sites[at];
        }
        v.x += state.offsetX;
        v.y += state.offsetY;
    }
    // A site is kept only if all three vertices share it; an unplaced vertex counts as 0 and so
    // clears it.
    p.site = siteOf[0] == siteOf[1] && siteOf[1] == siteOf[2] ? siteOf[0] : 0;
    return built;
}

void Gp0RecordTap::finishQuad(const DeviceProbe& probe) {
    executed = true;
    auto* last = record.last();
    auto* p = last != nullptr ? std::get_if<DrawPrimitive>(last) : nullptr;
    // Makes sure the last entry is the first half of this quad. If the record was sealed or took
    // no entry in between, the words are consumed without effect and only the framing moves on.
    if (p != nullptr && p->kind == 0 && p->vertexCount == 3) {
        // The fourth vertex's slot is still fresh: only what it takes is written.
        const bool textured = (quadCommand >> 26 & 1) != 0;
        // Indexes restart with the second half, because words was cleared: the position is word 1
        // after a colour word and word 0 without one.
        const std::size_t at = (quadCommand >> 28 & 1) != 0 ? 1 : 0;
        RecordVertex& v = p->vertices[3];
        const RecordVertex& first = p->vertices[0];
        if (at != 0) {
            setColour(v, words[0]);
        } else {
            v.r = first.r;
            v.g = first.g;
            v.b = first.b;
        }
        setPosition(v, words[at]);
        if (textured) {
            v.u = static_cast<std::uint8_t>(words[at + 1]);
            v.v = static_cast<std::uint8_t>(words[at + 1] >> 8);
        } else {
            v.u = first.u;
            v.v = first.v;
        }
        std::uint32_t site = 0;
        if (places[at]) {
            applyPlace(v, *places[at]);
            site = sites[at];
        }
        drawRegisters.offset(v);
        // The fourth vertex must agree with the site of the other three, or the whole quad loses
        // it.
        if (site != p->site) p->site = 0;
        p->vertexCount = 4;
        settleLast(*p, vertexDrawBounds<4>(*p), probe);
    }
    phase = command;
    words.clear();
}

// Expects ends that already have the draw offset, and lineSite, wordAddress, writer, packetAddress
// and commandByte set for this segment.
void Gp0RecordTap::appendLineSegment(std::uint32_t command, const RecordVertex& a, const RecordVertex& b,
                                     const DeviceProbe& probe) {
    if (DrawPrimitive* const p = record.appendPrimitive()) {
        writeLineSegment(*p, command, a, b);
        p->drawState = drawRegisters.drawState();
        p->wordAddress = wordAddress;
        p->site = lineSite;
        stampPacket(*p);
        settleLast(*p, vertexDrawBounds<2>(*p), probe);
    }
}

void Gp0RecordTap::recordLine(const DeviceProbe& probe) {
    const std::uint32_t w0 = words[0];
    RecordVertex a, b;
    decodePlacedLineEnds(placedWords(), a, b);
    drawRegisters.offset(a);
    drawRegisters.offset(b);
    lineSite = placingSite();
    const std::size_t lastIndex = words.size() - 1;
    // The site of the far end alone is kept, because the next polyline segment starts there and
    // compares its own point with it. The index test guards the 16 place slots.
    pointSite = lastIndex < 16 && places[lastIndex] ? sites[lastIndex] : 0;
    appendLineSegment(w0, a, b, probe);
    if (isPolyLine(w0)) {
        // The command's address, writer and packet are kept because the following points arrive
        // with origins of their own. Each further point takes 2 words when shaded and 1 when flat.
        phase = polyLine;
        linePoint = b;
        lineCommand = w0;
        lineWordAddress = wordAddress;
        lineWriter = writer;
        linePacketAddress = packetAddress;
        expectedLength = (w0 >> 28 & 1) != 0 ? 2 : 1;
    }
}

void Gp0RecordTap::consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe) {
    // The terminator counts only at the start of a point, so the position word of a shaded point
    // may hold the same pattern. executed stays false, as the terminator draws nothing.
    if (words.empty() && (word & 0xF000F000u) == 0x50005000u) {
        phase = command;
        return;
    }
    words.push_back(word);
    if (words.size() < expectedLength) return;
    const bool gouraud = (lineCommand >> 28 & 1) != 0;
    const std::size_t positionIndex = words.size() - 1;
    RecordVertex point = polyLinePoint(placedWords(), gouraud ? 0 : positionIndex, positionIndex, linePoint);
    drawRegisters.offset(point);
    const std::uint32_t site = positionIndex < 16 && places[positionIndex] ? sites[positionIndex] : 0;
    // A segment has a site only if both of its ends came from the same one.
    lineSite = site == pointSite ? site : 0;
    pointSite = site;
    executed = true;
    // Every segment is stamped with the origin of the polyline's command word, not with that of
    // the point that completed it.
    wordAddress = lineWordAddress;
    writer = lineWriter;
    packetAddress = linePacketAddress;
    commandByte = static_cast<std::uint8_t>(lineCommand >> 24);
    appendLineSegment(lineCommand, linePoint, point, probe);
    linePoint = point;
    words.clear();
}

void Gp0RecordTap::recordSprite(const DeviceProbe& probe) {
    // The tap frames a sprite by its own length, so its words are all here. The CLUT is captured first, as
    // for a polygon.
    const std::uint32_t* const w = words.data();
    const std::uint32_t w0 = w[0];
    const bool textured = (w0 >> 26 & 1) != 0;
    std::uint16_t clut = 0;
    std::uint32_t clutIndex = FrameRecord::kNoClut;
    if (textured) {
        clut = static_cast<std::uint16_t>((w[2] >> 16) & 0x7FFF);
        clutIndex = captureClut(clut, probe);
    }
    DrawPrimitive* const built = record.appendPrimitive();
    if (built == nullptr) return;
    // Built in place as a polygon is, to what the packet decoder and the mirror's apply make of the words.
    DrawPrimitive& p = *built;
    const Gp0DrawRegisters& registers = drawRegisters.registers();
    // Kind 2 marks a sprite: a single vertex, with its extent in width and height.
    p.kind = 2;
    p.vertexCount = 1;
    p.site = placingSite();
    stampAttributes(p, w0, clut, clutIndex);
    RecordVertex& v = p.vertices[0];
    setColour(v, w0);
    setPosition(v, w[1]);
    if (textured) {
        v.u = static_cast<std::uint8_t>(w[2]);
        v.v = static_cast<std::uint8_t>(w[2] >> 8);
        p.flipX = registers.flipX;
        p.flipY = registers.flipY;
    }
    static constexpr std::int32_t kSides[4] = {0, 1, 8, 16};
    // Size codes 1, 2 and 3 are squares of 1, 8 and 16. Code 0 reads a size word, which follows
    // the texture word if there is one: 0x00F00140 gives 320 by 240.
    if (const std::uint32_t size = (w0 >> 27) & 3; size != 0) {
        p.width = p.height = kSides[size];
    } else {
        const std::uint32_t s = w[textured ? 3 : 2];
        p.width = static_cast<std::int32_t>(s & 0x3FF);
        p.height = static_cast<std::int32_t>((s >> 16) & 0x1FF);
    }
    if (places[1]) applyPlace(v, *places[1]);
    // The position wraps to 11 bits with the offset, as the core's does.
    v.x = positionX(static_cast<std::uint32_t>(v.x + registers.state.offsetX));
    v.y = positionX(static_cast<std::uint32_t>(v.y + registers.state.offsetY));
    settleLast(p, spriteDrawBounds(p), probe);
}

void Gp0RecordTap::consumeUploadWord(std::uint32_t word) {
    // The low half-word is the first pixel. With an odd pixel count the high half of the last word
    // is skipped, since remaining is then already 0.
    for (std::uint32_t half : {word & 0xFFFF, word >> 16}) {
        if (remaining == 0) break;
        uploadPixels.push_back(static_cast<std::uint16_t>(half));
        --remaining;
    }
    if (remaining != 0) return;
    record.appendUpload(uploadState, uploadPixels);
    uploadPixels.clear();
    phase = command;
}

// Returns the index of the CLUT in the record's pool, shared by consecutive primitives with the
// same key. VRAM writes do not drop the cached key; GP0 0x01, a command reset, a replaced state
// and a seal do.
std::uint32_t Gp0RecordTap::captureClut(std::uint16_t attribute, const DeviceProbe& probe) {
    const std::int32_t m = drawRegisters.drawState().mode;
    if (m > 1) return kNone;
    // Mode 1 with attribute 0x7FC0 gives 0x17FC0. The device must have cached the same key, or the
    // captured colours would belong to another CLUT, so a difference ends the process.
    const std::uint32_t key = static_cast<std::uint32_t>(m) << 16 | attribute;
    if (key != probe.clutKey) {
        tallow::error("record-tap", "CLUT 0x{:04X} at texture mode {} decoded but the device cached 0x{:08X}",
                      attribute, m, probe.clutKey);
        std::abort();
    }
    if (key == cachedClutKey && cachedClutIndex != kNone) return cachedClutIndex;
    // The device's cache is always 256 entries; a probe that carries a shorter one is not read past its end.
    const std::size_t n = std::min<std::size_t>(m == 1 ? 256 : 16, probe.clutCache.size());
    cachedClutIndex = record.appendClut(probe.clutCache.first(n));
    cachedClutKey = key;
    return cachedClutIndex;
}

// Swaps the record's last entry for an upload of the pixels the core now holds in bounds. p must
// describe that last entry, and bounds is half-open and must lie within the 1024 by 512 VRAM.
void Gp0RecordTap::replaceLastByDrawn(const DrawPrimitive& p, const RecordRect& bounds, const DeviceProbe& probe) {
    copyPixels.clear();
    // A core without VRAM yet has no pixels to read: the upload keeps its size, holding zeros.
    if (probe.vram.size() >= 1024u * 512u) {
        for (std::int32_t y = bounds.y0; y < bounds.y1; ++y) {
            // Rows are 1024 pixels apart: y 2 with x0 16 starts at index 2064.
            const auto row =
                probe.vram.subspan(static_cast<std::size_t>(y) * 1024 + static_cast<std::size_t>(bounds.x0),
                                   static_cast<std::size_t>(bounds.x1 - bounds.x0));
            copyPixels.insert(copyPixels.end(), row.begin(), row.end());
        }
    } else {
        copyPixels.assign(static_cast<std::size_t>(bounds.x1 - bounds.x0) *
                              static_cast<std::size_t>(bounds.y1 - bounds.y0),
                          0);
    }
    VramUpload u;
    u.x = bounds.x0;
    u.y = bounds.y0;
    u.width = bounds.x1 - bounds.x0;
    u.height = bounds.y1 - bounds.y0;
    // Read before dropLast, since p may refer to the very entry being dropped.
    u.sourceAddress = p.wordAddress;
    record.dropLast();
    record.appendUpload(u, copyPixels);
}

// Checks the device after each word or step: the number of commands run, the core state that
// belongs to the phase, and a FIFO as deep as the words held. An upload expects an empty FIFO, as
// its pixels are not kept in words. Lost framing can be recovered from; differing registers
// cannot.
void Gp0RecordTap::verify(const DeviceProbe& probe, bool registers) {
    if (!inStep) return;
    const bool counts = !probe.dropped && probe.commands == (executed ? 1 : 0);
    const auto depth = static_cast<std::uint32_t>(words.size());
    bool state = false;
    switch (phase) {
    case command:
        state = probe.coreState == 0 && probe.fifoDepth == depth;
        break;
    case quadHalf:
        state = probe.coreState == 2 && probe.fifoDepth == depth;
        break;
    case polyLine:
        state = probe.coreState == 1 && probe.fifoDepth == depth;
        break;
    case upload:
        state = probe.coreState == 3 && probe.fifoDepth == 0;
        break;
    case readBack:
        state = probe.coreState == 4;
        break;
    }
    if (!counts || !state)
        desync(probe);
    else if (registers && !registersStillMatch(probe))
        checkDrawState(probe);
}

void Gp0RecordTap::checkDrawState(const DeviceProbe& probe) {
    if (registersStillMatch(probe)) return;
    if (probe.registersMatch != nullptr && probe.readRegisters != nullptr) {
        // The device compares in place, which avoids copying its registers. On success both change
        // counters are remembered as the point at which the two sets were equal. On failure the
        // full sets are fetched below and compared again, so that the message can print them.
        if (probe.registersMatch(probe.device, drawRegisters.registers())) {
            matchedChanges = probe.registerChanges;
            matchedEdits = drawRegisters.editCount();
            return;
        }
    }
    if (Gp0DrawState::same(drawRegisters.registers(), probe.registers())) return;
    tallow::error("record-tap", "draw state after GP0 0x{:08X} decodes as [{}] but the device holds [{}]",
                  lastCommand, Gp0DrawState::describe(drawRegisters.registers()),
                  Gp0DrawState::describe(probe.registers()));
    std::abort();
}

// Drops a command or upload in progress and leaves the record and the registers alone. A caller
// that must know whether pixels were pending has to look before calling this.
void Gp0RecordTap::resetFraming() {
    phase = command;
    words.clear();
    expectedLength = 0;
    remaining = 0;
    uploadPixels.clear();
}

// The record stays incomplete even if the core is idle and recording resumes at once, because what
// was lost cannot be recovered.
void Gp0RecordTap::desync(const DeviceProbe& probe) {
    record.markIncomplete();
    feedback->invalidateAll();
    inStep = false;
    resetFraming();
    resyncIfIdle(probe);
}

void Gp0RecordTap::resyncIfIdle(const DeviceProbe& probe) {
    if (!idle(probe)) return;
    inStep = true;
    resetFraming();
    drawRegisters = Gp0DrawState(probe.registers());
    // The new mirror counts its edits from 0 again, so the remembered pair could match by chance.
    // Forgetting it forces a real comparison.
    matchedChanges = DeviceProbe::kUnknownChanges;
    pageDue = true;
}

void Gp0RecordTap::onDeviceStep(const DeviceProbe& probe) {
    if (!inStep) {
        resyncIfIdle(probe);
        return;
    }
    // The end of a read-back shows only in the core state, as no GP0 word announces it.
    if (phase == readBack && probe.coreState != 4) phase = command;
    // These two values are copied from the device, not predicted, so the check below covers the
    // other registers and the skip parity derived from them. No command may have run during the
    // step.
    drawRegisters.setControl(probe.registers().texDisableAllowChange != 0, probe.registers().displaySkip);
    executed = false;
    verify(probe, true);
}

void Gp0RecordTap::onSoftReset(const DeviceProbe& probe) {
    feedback->invalidate();
    drawRegisters.softReset();
    feedback->texturePage(drawRegisters.drawState(), drawRegisters.registers().texDisable != 0);
    // Compared at once: the mirror's default registers must be what the device holds after its
    // reset.
    checkDrawState(probe);
}

void Gp0RecordTap::onCommandReset(const DeviceProbe& probe) {
    // Pixels already received will never become an upload entry, so the record lacks them. Tested
    // before resetFraming empties the buffer.
    if (phase == upload && !uploadPixels.empty()) record.markIncomplete();
    resetFraming();
    cachedClutKey = kNone;
    if (!inStep) resyncIfIdle(probe);
}

// The device's contents no longer follow from the recorded entries, so the record cannot be whole.
// Registers are taken over even if the core is busy, but recording resumes only when it is idle.
void Gp0RecordTap::onStateReplaced(const DeviceProbe& probe) {
    record.markIncomplete();
    feedback->invalidateAll();
    drawRegisters = Gp0DrawState(probe.registers());
    matchedChanges = DeviceProbe::kUnknownChanges;
    feedback->texturePage(drawRegisters.drawState(), drawRegisters.registers().texDisable != 0);
    resetFraming();
    cachedClutKey = kNone;
    inStep = false;
    resyncIfIdle(probe);
}

void Gp0RecordTap::enterSlot(const std::optional<OtSlot>& slot, bool descending,
                             const RecordDrawState& drawState) {
    if (slot == currentSlot) return;
    // Moving within a table only begins the new slot. Going from table A to B exits A first, and
    // going to no slot exits A and begins nothing.
    if (currentSlot && (!slot || slot->table != currentSlot->table))
        record.exitTable(currentSlot->table, drawState);
    currentSlot = slot;
    if (slot) record.beginSlot(*slot, descending, drawState);
}

void Gp0RecordTap::seal(FrameRecord& out) {
    std::swap(out, record);
    // An upload still running is appended to the next record once its last pixel arrives, so the
    // outgoing one lacks the part already received.
    if (phase == upload && !uploadPixels.empty()) out.markIncomplete();
    // Between the halves of a quad the triangle has left with out and the fourth vertex has
    // nothing to join, so the new record starts incomplete.
    record.reset(nextSequence++, inStep && phase != quadHalf);
    // The cached index points into the pool of the record just handed out and must not be reused
    // in the new one.
    cachedClutKey = kNone;
    cachedClutIndex = kNone;
}

void Gp0RecordTap::save(psx::platform::BlobWriter& writer) const {
    writer.u64(record.sequence);
    writer.u64(nextSequence);
    // A record is saved only between commands, in step and complete. Otherwise the two sequences
    // and a false flag are all that is written, and read accepts that form.
    const bool whole = inStep && phase == command && words.empty() && record.complete;
    writer.boolean(whole);
    if (!whole) return;
    record.save(writer);
    feedback->save(writer);
}

// Reads in the order save writes and fills only resume, so a failure leaves the tap as it was.
bool Gp0RecordTap::read(psx::platform::BlobReader& reader, TapResume& resume, std::string& error) {
    resume.sequence = reader.u64();
    resume.nextSequence = reader.u64();
    // seal increments the number as it hands it out, so the next sequence is always above that of
    // the record in progress.
    if (!reader.ok() || resume.nextSequence <= resume.sequence) {
        error = "record tap: its sequences do not decode";
        return false;
    }
    // The sequence counts fields. Near 2^64 a seal would wrap the next number below the record's own, and the
    // state saved then would be refused above.
    if (resume.nextSequence >= kSequenceLimit) {
        error = "record tap: its next sequence " + std::to_string(resume.nextSequence) +
                " is not below 2^63, the most fields a run counts";
        return false;
    }
    const bool whole = reader.boolean();
    if (!reader.ok()) {
        error.clear();
        return false;
    }
    if (!whole) return true;
    FrameRecord loaded;
    if (!loaded.load(reader, error)) return false;
    // The sequence is stored both ahead of the record and inside it, and the two must agree.
    if (loaded.sequence != resume.sequence || !resume.feedback.load(reader)) {
        error = "record tap: the record in progress or its texture writes do not decode";
        return false;
    }
    resume.record = std::move(loaded);
    return true;
}

// The saved record is taken up only if the tap is in step, so the device state must be in place
// before this call. Otherwise an incomplete record starts under the saved sequence.
void Gp0RecordTap::resume(TapResume&& from) {
    nextSequence = from.nextSequence;
    pageDue = true;
    if (from.record && inStep) {
        record = std::move(*from.record);
        *feedback = from.feedback;
    } else {
        record.reset(from.sequence, false);
    }
}

} // namespace psx::gpu
