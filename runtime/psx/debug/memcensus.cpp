#include "psx/debug/memcensus.h"

#include "psx/config/diagnostic_config.h"
#include "psx/config/number_text.h"
#include "psx/platform/scratch_path.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Resolved to the C library's functions by the linker's wrapping. Weak, so that an object of this file
// pulled into a program linked without the wrapping still links (the wrappers are unreachable there).
extern "C" {
extern void* __real_memcpy(void* dst, const void* src, std::size_t n) __attribute__((weak));
extern void* __real_memmove(void* dst, const void* src, std::size_t n) __attribute__((weak));
}

namespace psx::debug {
namespace {

// Static and constant-initialised: copies made during static initialisation, before any constructor
// of this file could run, already find the table (and an unarmed flag).
struct Slot {
    std::atomic<std::uint64_t> site{0};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> bytes{0};
};

Slot g_slots[kCensusSlots];
std::atomic<std::uint64_t> g_total_calls{0};
std::atomic<std::uint64_t> g_total_bytes{0};
std::atomic<std::uint64_t> g_dropped_calls{0};
std::atomic<std::uint64_t> g_dropped_bytes{0};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_dumped{false};
std::atomic<bool> g_registered{false};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

constexpr const char* kDefaultPath = "scratch/raw/memcensus.txt";

// Without the line feed and the spaces around it; any other byte, a tab too, belongs to the path.
std::string_view trimmed(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Splits off the next field at a space, skipping the run of spaces that follows it.
std::string_view nextField(std::string_view& rest) {
    std::size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return field;
}

void writeExecutableMappings(std::FILE* out) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), maps) != nullptr) {
        std::string_view line(buffer);
        if (!line.empty() && line.back() != '\n' && !std::feof(maps)) {
            // Longer than the buffer: the head is used, the rest of the line is skipped.
            int c;
            while ((c = std::fgetc(maps)) != EOF && c != '\n') {
            }
        }
        std::string_view rest = line;
        std::string_view range = nextField(rest);
        std::string_view permissions = nextField(rest);
        nextField(rest); // offset
        nextField(rest); // device
        nextField(rest); // inode
        std::string_view path = trimmed(rest);
        std::size_t dash = range.find('-');
        if (dash == std::string_view::npos) continue;
        auto start = psx::config::parseUnsigned64(range.substr(0, dash), 16);
        auto end = psx::config::parseUnsigned64(range.substr(dash + 1), 16);
        if (!start || !end || permissions.size() < 3 || permissions[2] != 'x' || path.empty()) continue;
        std::fprintf(out, "# map %llx %llx %.*s\n", static_cast<unsigned long long>(*start),
                     static_cast<unsigned long long>(*end), static_cast<int>(path.size()), path.data());
    }
    std::fclose(maps);
}

void dumpCensus() {
    if (g_dumped.exchange(true)) return;
    // Disarmed first, so the dump's own copies are not counted.
    g_armed.store(false);
    std::string path = psx::config::memory_census_path();
    if (path.empty()) path = kDefaultPath;
    // No folder is made for the census: a path whose folder is missing writes nothing.
    std::string why;
    std::FILE* out = psx::platform::openStreamForWriting(path, false, why);
    if (out == nullptr) return;
    int claimed = 0;
    for (const Slot& slot : g_slots)
        if (slot.site.load(std::memory_order_relaxed) != 0) ++claimed;
    std::fprintf(out, "# memcensus calls=%llu bytes=%llu sites=%d/%d dropped_calls=%llu dropped_bytes=%llu\n",
                 static_cast<unsigned long long>(g_total_calls.load()),
                 static_cast<unsigned long long>(g_total_bytes.load()), claimed, kCensusSlots,
                 static_cast<unsigned long long>(g_dropped_calls.load()),
                 static_cast<unsigned long long>(g_dropped_bytes.load()));
    std::fputs("# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object\n"
               "# (--wrap only rewrites references from this link), and anything outside the armed window.\n",
               out);
    for (const Slot& slot : g_slots) {
        std::uint64_t site = slot.site.load(std::memory_order_relaxed);
        if (site == 0) continue;
        std::fprintf(out, "%016llx %llu %llu\n", static_cast<unsigned long long>(site),
                     static_cast<unsigned long long>(slot.calls.load(std::memory_order_relaxed)),
                     static_cast<unsigned long long>(slot.bytes.load(std::memory_order_relaxed)));
    }
    writeExecutableMappings(out);
    std::fclose(out);
}

} // namespace

void countCopy(std::uintptr_t site, std::size_t bytes) {
    if (!g_armed.load(std::memory_order_relaxed)) return;
    const std::uint64_t n = bytes;
    g_total_calls.fetch_add(1, std::memory_order_relaxed);
    g_total_bytes.fetch_add(n, std::memory_order_relaxed);
    const std::uint64_t key = site;
    const std::uint32_t first = censusHash(site);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kCensusProbes); ++i) {
        Slot& slot = g_slots[(first + i) % kCensusSlots];
        std::uint64_t held = slot.site.load(std::memory_order_relaxed);
        if (held == 0 && slot.site.compare_exchange_strong(held, key, std::memory_order_relaxed)) held = key;
        if (held == key) {
            slot.calls.fetch_add(1, std::memory_order_relaxed);
            slot.bytes.fetch_add(n, std::memory_order_relaxed);
            return;
        }
    }
    g_dropped_calls.fetch_add(1, std::memory_order_relaxed);
    g_dropped_bytes.fetch_add(n, std::memory_order_relaxed);
}

void armMemoryCensus() {
    if (!psx::config::memory_census()) return;
    g_armed.store(true);
    if (!g_registered.exchange(true)) std::atexit(dumpCensus);
}

} // namespace psx::debug

extern "C" {

__attribute__((noinline)) void* __wrap_memcpy(void* dst, const void* src, std::size_t n) {
    psx::debug::countCopy(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), n);
    return __real_memcpy(dst, src, n);
}

__attribute__((noinline)) void* __wrap_memmove(void* dst, const void* src, std::size_t n) {
    psx::debug::countCopy(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), n);
    return __real_memmove(dst, src, n);
}

} // extern "C"
