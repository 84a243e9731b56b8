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

// One stored entry of a chunk's payload, pointing into the stream.
struct Stored {
    const uint8_t* name;
    uint32_t nameLength;
    uint32_t size;
    const uint8_t* data;
};

// Reads the stored entry at `at`, which must lie wholly before `end`, and moves `at` past it.
bool nextStored(const StateStream* s, uint64_t& at, uint64_t end, Stored& out) {
    if (end - at < 1) return false;
    out.nameLength = s->data[at];
    if (end - at - 1 < uint64_t{out.nameLength} + 4) return false;
    out.name = s->data + at + 1;
    std::memcpy(&out.size, s->data + at + 1 + out.nameLength, 4);
    const uint64_t dataAt = at + 1 + out.nameLength + 4;
    if (end - dataAt < out.size) return false;
    out.data = s->data + dataAt;
    at = dataAt + out.size;
    return true;
}

// The entries the walk stores for `table`, in the order it stores them: links walked in place, entries
// of size 0 or without data passed over.
void storedEntries(StateEntry* table, std::vector<StateEntry*>& out) {
    for (StateEntry* e = table; !(e->size == 0 && e->name == nullptr); ++e) {
        if (e->size == 0 || e->data == nullptr) continue;
        if (e->size == kStateEntryLink) {
            storedEntries(static_cast<StateEntry*>(e->data), out);
            continue;
        }
        out.push_back(e);
    }
}

bool sameName(const StateEntry& entry, const Stored& stored) {
    const char* name = entry.name != nullptr ? entry.name : "";
    return std::strlen(name) == stored.nameLength && std::memcmp(name, stored.name, stored.nameLength) == 0;
}

// Applies the payload [begin, end) to the table. The whole payload is checked first: every entry must lie
// inside it and the last must end exactly at its end, and it must hold every entry of the table once, by
// its exact name and size, and nothing else. A payload that fails changes nothing: a chunk that cannot
// set every field it should would leave the core part loaded and part running.
bool applyChunk(const StateStream* s, StateEntry* table, uint64_t begin, uint64_t end) {
    if (end > s->length) return false;
    std::vector<StateEntry*> expected;
    storedEntries(table, expected);
    std::vector<bool> matched(expected.size(), false);
    std::vector<std::pair<StateEntry*, const uint8_t*>> copies;
    copies.reserve(expected.size());
    size_t cursor = 0; // in table order the next stored entry is the one after the last match
    Stored e{};
    for (uint64_t at = begin; at < end;) {
        if (!nextStored(s, at, end, e)) return false;
        size_t found = expected.size();
        if (cursor < expected.size() && !matched[cursor] && sameName(*expected[cursor], e)) {
            found = cursor;
        } else {
            for (size_t i = 0; i < expected.size(); ++i) {
                if (!matched[i] && sameName(*expected[i], e)) {
                    found = i;
                    break;
                }
            }
        }
        if (found == expected.size() || expected[found]->size != e.size) return false;
        matched[found] = true;
        cursor = found + 1;
        copies.emplace_back(expected[found], e.data);
    }
    if (copies.size() != expected.size()) return false;

    for (const auto& [entry, data] : copies) {
        std::memcpy(entry->data, data, entry->size);
        if (isBool(*entry)) {
            auto* bytes = static_cast<uint8_t*>(entry->data);
            for (uint32_t i = 0; i < entry->size; ++i)
                bytes[i] = bytes[i] != 0 ? 1 : 0;
        }
    }
    return true;
}

// Finds the chunk from the position onward and applies it. Success or failure, the position is left
// where the search began.
int loadChunk(StateStream* s, StateEntry* table, const char* name) {
    const uint32_t start = s->position;
    uint64_t at = start;
    int result = 0;
    while (at < s->length && s->length - at >= kNameField + 4) {
        const char* field = reinterpret_cast<const char*>(s->data + at);
        uint32_t payload = 0;
        std::memcpy(&payload, s->data + at + kNameField, 4);
        const uint64_t begin = at + kNameField + 4;
        const uint64_t end = begin + payload;
        // A chunk that claims bytes beyond the stream cannot be one this walk wrote: the search ends.
        if (end > s->length) break;
        if (std::strncmp(field, name, kNameField) == 0) {
            result = applyChunk(s, table, begin, end) ? 1 : 0;
            break;
        }
        at = end;
    }
    s->position = start;
    return result;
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
    // The end is written into the header this call appended; it is the stream's byte count when the header
    // starts the stream.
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
