#include "emucore/state/emuss.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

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

uint64_t remaining(const StateStream* s) {
    return s->position < s->length ? s->length - s->position : 0;
}

bool readU32(StateStream* s, uint32_t* v) {
    if (remaining(s) < 4) return false;
    std::memcpy(v, s->data + s->position, 4);
    s->position += 4;
    return true;
}

// Skips n stored bytes; bytes claimed beyond the stream move the position to its end and fail.
bool skip(StateStream* s, uint64_t n) {
    const uint64_t end = uint64_t{s->position} + n;
    if (end > s->length || end > kMaxStream) {
        s->position = s->length;
        return false;
    }
    s->position = static_cast<uint32_t>(end);
    return true;
}

bool isBool(const StateEntry& e) {
    return (e.flags & kStateFlagBool) != 0;
}

bool applyChunk(StateStream* s, StateEntry* table, uint32_t payloadEnd) {
    StateEntry* cursor = table;
    char name[256];
    while (s->position < payloadEnd) {
        if (remaining(s) < 1) return false;
        const uint32_t n = s->data[s->position++];
        if (remaining(s) < n) return false;
        std::memcpy(name, s->data + s->position, n);
        name[n] = '\0';
        s->position += n;
        uint32_t size = 0;
        if (!readU32(s, &size)) return false;

        StateEntry* found = FindSF(name, cursor);
        if (found != nullptr && found == cursor) ++cursor;
        if (found != nullptr && found->size == size) {
            if (remaining(s) < size) return false;
            std::memcpy(found->data, s->data + s->position, size);
            s->position += size;
            if (isBool(*found)) {
                auto* bytes = static_cast<uint8_t*>(found->data);
                for (uint32_t i = 0; i < size; ++i)
                    bytes[i] = bytes[i] != 0 ? 1 : 0;
            }
        } else if (!skip(s, size)) {
            return false;
        }
    }
    return true;
}

int loadChunk(StateStream* s, StateEntry* table, const char* name) {
    const uint32_t start = s->position;
    while (remaining(s) >= kNameField) {
        const char* field = reinterpret_cast<const char*>(s->data + s->position);
        s->position += kNameField;
        uint32_t payload = 0;
        if (!readU32(s, &payload)) return 0;
        const uint64_t end = uint64_t{s->position} + payload;
        if (std::strncmp(field, name, kNameField) == 0) {
            // A found chunk whose length runs past 32 bits cannot be a stream this walk wrote: refuse it
            // like any other chunk that claims bytes beyond the stream.
            if (end > kMaxStream) {
                s->position = s->length;
                return 0;
            }
            if (!applyChunk(s, table, static_cast<uint32_t>(end))) return 0;
            s->position = start;
            return 1;
        }
        if (!skip(s, payload)) return 0;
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
