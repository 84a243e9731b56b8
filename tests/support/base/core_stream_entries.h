#pragma once
// The named entries of a device core's state stream (one chunk: a 32-byte name, the payload's length, then
// per entry a name length, the name, the data's size and the data), so that a test can find an entry and
// store another value in it, as a damaged or foreign state file would. A stream inside a larger payload is
// handed over as the span where it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zentrix::test {

// Where one stored entry's data lies in a stream.
struct CoreStreamEntry {
    std::string name;
    std::size_t offset;
    std::uint32_t size;
};

inline std::vector<CoreStreamEntry> coreStreamEntries(std::span<const std::uint8_t> stream) {
    std::vector<CoreStreamEntry> entries;
    if (stream.size() < 36) return entries;
    std::uint32_t payload = 0;
    std::memcpy(&payload, stream.data() + 32, 4);
    const std::size_t end = std::min<std::size_t>(stream.size(), std::size_t{36} + payload);
    std::size_t at = 36;
    while (at < end) {
        const std::uint8_t n = stream[at++];
        if (at + n + 4 > end) break;
        std::string name(reinterpret_cast<const char*>(stream.data() + at), n);
        at += n;
        std::uint32_t size = 0;
        std::memcpy(&size, stream.data() + at, 4);
        at += 4;
        entries.push_back({name, at, size});
        at += size;
    }
    return entries;
}

// The entry of that name; a test that names no entry of the stream fails.
inline std::optional<CoreStreamEntry> coreStreamEntry(std::span<const std::uint8_t> stream, const std::string& name) {
    for (const CoreStreamEntry& e : coreStreamEntries(stream))
        if (e.name == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return std::nullopt;
}

// Stores `value` (little-endian, at most 8 bytes and never past the entry) at byte `at` of the entry's data.
inline void patchCoreStream(std::span<std::uint8_t> stream, const std::string& name, std::uint64_t value,
                            std::uint32_t at = 0) {
    if (const std::optional<CoreStreamEntry> e = coreStreamEntry(stream, name); e && at < e->size)
        std::memcpy(stream.data() + e->offset + at, &value, std::min<std::uint32_t>(e->size - at, 8));
}

// The value stored for an entry (its first 8 bytes at most, little-endian).
inline std::uint64_t storedInCoreStream(std::span<const std::uint8_t> stream, const std::string& name) {
    std::uint64_t value = 0;
    if (const std::optional<CoreStreamEntry> e = coreStreamEntry(stream, name))
        std::memcpy(&value, stream.data() + e->offset, std::min<std::uint32_t>(e->size, 8));
    return value;
}

} // namespace zentrix::test
