#include "emucore/state/emuss.h"

#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "state streams store host memory as little-endian");

namespace {

constexpr uint64_t kMaxStream = 0xFFFFFFFFu;
constexpr uint32_t kNameField = 32;
constexpr uint32_t kDefaultCapacity = 32768;

// Appends n bytes at the position, growing the buffer by doubling. A failed append leaves the stream's
// buffer and capacity as they were.
bool append(StateStream* s, const void* bytes, uint64_t n) {
    const uint64_t end = uint64_t{s->position} + n;
    if (end > kMaxStream) return false;
    if (end > s->capacity) {
        uint64_t size = s->capacity >= kDefaultCapacity ? s->capacity
                        : s->initialCapacity != 0       ? s->initialCapacity
                                                        : kDefaultCapacity;
        while (size < end) {
            if (size >= (uint64_t{1} << 31)) {
                size = kMaxStream;
                break;
            }
            size *= 2;
        }
        void* grown = std::realloc(s->data, static_cast<size_t>(size));
        if (grown == nullptr) return false;
        s->data = static_cast<uint8_t*>(grown);
        s->capacity = static_cast<uint32_t>(size);
    }
    if (n != 0) std::memcpy(s->data + s->position, bytes, static_cast<size_t>(n));
    s->position = static_cast<uint32_t>(end);
    if (s->position > s->length) s->length = s->position;
    return true;
}

bool appendU32(StateStream* s, uint32_t v) {
    return append(s, &v, 4);
}

bool isBool(const StateEntry& e) {
    return (e.flags & kStateFlagBool) != 0;
}

// Applies the chunk whose payload starts at `payload` and claims `length` bytes, reading stored entries
// while the read point lies before the payload's end. An entry that starts before the end is read whole,
// wherever it ends, provided it lies within the stream. A stored entry is matched to the table by name from
// the cursor onward; the cursor moves on only past the entry it stands on, so entries stored in table order
// cost one comparison each until the cursor stands on a link or a passed-over entry, where it stays. An
// entry of another size, or one the table lacks, is skipped. Every entry is read before any is copied: a
// chunk that runs past the stream's end is refused with the variables as they were, so that a refused
// stream never leaves a core holding part of the stored state over part of its own. Success puts the
// position back at `start`; a failure leaves it where the chunk stopped making sense.
int applyChunk(StateStream* s, StateEntry* table, uint32_t payload, uint32_t length, uint32_t start) {
    // Computed in 32 bits like every position of the stream: a length that carries the end past 2^32
    // lands before the payload, which then holds no entry.
    const uint32_t end = payload + length;
    const uint64_t streamEnd = s->length;
    std::vector<std::pair<StateEntry*, const uint8_t*>> copies;
    StateEntry* cursor = table;
    uint64_t at = payload;
    const auto fail = [&](uint64_t where) {
        s->position = static_cast<uint32_t>(where);
        return 0;
    };
    while (at < end) {
        if (streamEnd - at < 1) return fail(at);
        const uint8_t nameLength = s->data[at];
        at += 1;
        if (streamEnd - at < nameLength) return fail(at);
        char name[256];
        std::memcpy(name, s->data + at, nameLength);
        name[nameLength] = '\0';
        at += nameLength;
        if (streamEnd - at < 4) return fail(at);
        uint32_t size = 0;
        std::memcpy(&size, s->data + at, 4);
        at += 4;
        StateEntry* entry = FindSF(name, cursor);
        if (entry != nullptr && entry == cursor) ++cursor;
        if (entry != nullptr && size == entry->size) {
            if (streamEnd - at < size) return fail(at);
            copies.emplace_back(entry, s->data + at);
        } else if (streamEnd - at < size) {
            return fail(streamEnd);
        }
        at += size;
    }
    for (const auto& [entry, data] : copies) {
        std::memcpy(entry->data, data, entry->size);
        if (isBool(*entry)) {
            auto* bytes = static_cast<uint8_t*>(entry->data);
            for (uint32_t i = 0; i < entry->size; ++i)
                bytes[i] = bytes[i] != 0 ? 1 : 0;
        }
    }
    s->position = start;
    return 1;
}

// Finds the chunk named `name` from the position onward and applies it. A missing chunk puts the position
// back where the search began (so does a head cut inside its name); a head cut inside its length field
// leaves it after the name, and a chunk passed over that claims bytes beyond the stream leaves it at the
// stream's end.
int loadChunk(StateStream* s, StateEntry* table, const char* name) {
    const uint32_t start = s->position;
    uint64_t at = start;
    while (at <= s->length && s->length - at >= kNameField) {
        const char* field = reinterpret_cast<const char*>(s->data + at);
        at += kNameField;
        if (s->length - at < 4) {
            s->position = static_cast<uint32_t>(at);
            return 0;
        }
        uint32_t payload = 0;
        std::memcpy(&payload, s->data + at, 4);
        at += 4;
        if (std::strncmp(field, name, kNameField) == 0)
            return applyChunk(s, table, static_cast<uint32_t>(at), payload, start);
        if (at + payload > s->length) {
            s->position = s->length;
            return 0;
        }
        at += payload;
    }
    s->position = start;
    return 0;
}

int saveChunk(StateStream* s, StateEntry* table, const char* name) {
    char field[kNameField] = {};
    std::memcpy(field, name, std::min<size_t>(std::strlen(name), kNameField));
    if (!append(s, field, kNameField)) return 0;
    const uint32_t lengthAt = s->position;
    if (!appendU32(s, 0)) return 0;
    if (!SubWrite(s, table)) return 0;
    const uint32_t payload = s->position - (lengthAt + 4);
    std::memcpy(s->data + lengthAt, &payload, 4);
    return payload != 0 ? 1 : 0;
}

} // namespace

StateEntry* FindSF(const char* name, StateEntry* from) {
    for (StateEntry* e = from;; ++e) {
        if (e->size == 0) {
            if (e->name == nullptr) return nullptr;
            continue;
        }
        if (e->data == nullptr) continue;
        if (e->size == kStateEntryLink) {
            if (StateEntry* inner = FindSF(name, static_cast<StateEntry*>(e->data))) return inner;
            continue;
        }
        if (e->name != nullptr && std::strcmp(e->name, name) == 0) return e;
    }
}

bool SubWrite(StateStream* stream, StateEntry* table) {
    for (StateEntry* e = table; !(e->size == 0 && e->name == nullptr); ++e) {
        if (e->size == 0 || e->data == nullptr) continue;
        if (e->size == kStateEntryLink) {
            if (!SubWrite(stream, static_cast<StateEntry*>(e->data))) return false;
            continue;
        }
        const char* name = e->name != nullptr ? e->name : "";
        const size_t nameLength = std::strlen(name);
        // The stored name length is one byte; a longer name cannot be written and fails the save.
        if (nameLength > 255) return false;
        const uint8_t n = static_cast<uint8_t>(nameLength);
        if (!append(stream, &n, 1) || !append(stream, name, n) || !appendU32(stream, e->size)) return false;
        if (isBool(*e)) {
            const auto* bytes = static_cast<const uint8_t*>(e->data);
            for (uint32_t i = 0; i < e->size; ++i) {
                const uint8_t b = bytes[i] != 0 ? 1 : 0;
                if (!append(stream, &b, 1)) return false;
            }
        } else if (!append(stream, e->data, e->size)) {
            return false;
        }
    }
    return true;
}

int EMUSS_StateAction(StateStream* stream, int load, int /*dataOnly*/, StateEntry* table, const char* name) {
    return load != 0 ? loadChunk(stream, table, name) : saveChunk(stream, table, name);
}

int StateAction(StateStream* stream, int load, int dataOnly) {
    // Both run whatever the first answered.
    const int spu = SPU_StateAction(stream, load, dataOnly);
    const int mdec = MDEC_StateAction(stream, load, dataOnly);
    return spu != 0 && mdec != 0 ? 1 : 0;
}

int EMUSS_SaveSM(StateStream* stream) {
    constexpr uint32_t kEndField = 20;
    uint8_t header[kNameField] = {};
    std::memcpy(header, "EMUCSVST", 8);
    const uint32_t headerAt = stream->position;
    if (!append(stream, header, kNameField)) return 0;
    if (StateAction(stream, 0, 0) == 0) return 0;
    // The end is written into the header this call appended, and the position left after the header's end
    // field: in a stream that already held a chunk, the stream's own byte 20 lies inside that chunk's name,
    // which the field would overwrite. When the header starts the stream the two are one place.
    const uint32_t end = stream->position;
    std::memcpy(stream->data + headerAt + kEndField, &end, 4);
    stream->position = headerAt + kEndField + 4;
    return 1;
}

int EMUSS_LoadSM(StateStream* stream) {
    if (stream->position > stream->length || stream->length - stream->position < kNameField) return 0;
    const uint8_t* header = stream->data + stream->position;
    if (std::memcmp(header, "EMUCORESAVESTATE", 16) != 0 && std::memcmp(header, "EMUCSVST", 8) != 0) return 0;
    stream->position += kNameField;
    return StateAction(stream, 1, 0);
}
