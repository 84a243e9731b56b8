// This program is linked like the product, with memcpy and memmove wrapped, so its own copies reach the
// census. Each armed case runs in a child, whose normal exit writes the table.
#include "temp_dir.h"

#include "psx/debug/memcensus.h"

#include "child_process.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using zentrix::test::TempDir;

namespace fs = std::filesystem;

// Sizes read through a volatile, so the compiler emits real calls instead of inline copies.
volatile std::size_t g_sixteen = 16;

// Kept out of line so that its callers share one memcpy call, which gives the census one call
// site. The test that looks for 1000 calls under a single entry depends on this.
__attribute__((noinline)) void copySixteen(char* dst, const char* src) {
    std::memcpy(dst, src, g_sixteen);
}

// Runs inside the child, ahead of arming. A refused setting ends the child with status 90 through
// _exit, which skips the exit handlers, so the parent sees the status and no table is dumped.
void setCensus(bool on, const std::string& path) {
    if (!tallow::cvar::find("ZENTRIX_MEMCENSUS")->apply(on ? "1" : "0", tallow::cvar::Layer::runtime))
        _exit(90);
    if (!tallow::cvar::find("ZENTRIX_MEMCENSUS_OUT")->apply(path, tallow::cvar::Layer::environment))
        _exit(90);
}

// One parsed census file. The counts of claimed and available slots start at -1, so a header that
// was not read cannot look like an empty census.
struct Table {
    std::string header;
    std::vector<std::string> notes;
    struct Site {
        std::uint64_t site, calls, bytes;
    };
    std::vector<Site> sites;
    struct Map {
        std::uint64_t start, end;
        std::string path;
    };
    std::vector<Map> maps;
    unsigned long long calls = 0, bytes = 0, dropped_calls = 0, dropped_bytes = 0;
    int claimed = -1, slots = -1;
};

Table readTable(const std::string& path) {
    Table table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The two specific prefixes are tested before the plain "#", which would match their lines
        // as well and file them as notes.
        if (line.rfind("# memcensus ", 0) == 0) {
            table.header = line;
            int fields = std::sscanf(line.c_str(),
                                     "# memcensus calls=%llu bytes=%llu sites=%d/%d dropped_calls=%llu "
                                     "dropped_bytes=%llu",
                                     &table.calls, &table.bytes, &table.claimed, &table.slots,
                                     &table.dropped_calls, &table.dropped_bytes);
            // A header with fewer than six converted numbers is emptied, so the caller's check for
            // a header stops the test before half-filled counts are compared.
            if (fields != 6) table.header.clear();
        } else if (line.rfind("# map ", 0) == 0) {
            Table::Map map;
            std::istringstream fields(line.substr(6));
            fields >> std::hex >> map.start >> map.end;
            // std::ws drops the blanks in front of the path, and getline takes everything up to
            // the line feed. Inner blanks and a trailing tab therefore stay in the path.
            std::getline(fields >> std::ws, map.path);
            table.maps.push_back(map);
        } else if (line.rfind("#", 0) == 0) {
            table.notes.push_back(line);
        } else {
            Table::Site site;
            std::istringstream fields(line);
            // The site address is hexadecimal and both counters are decimal, so the base is
            // switched back after the first field.
            fields >> std::hex >> site.site >> std::dec >> site.calls >> site.bytes;
            table.sites.push_back(site);
        }
    }
    return table;
}

TEST(MemoryCensus, WrappersCopyCorrectly) {
    char buffer[32];
    for (int i = 0; i < 32; ++i)
        buffer[i] = static_cast<char>(i);
    volatile std::size_t n = 20;
    // Source bytes 0 to 19 go to 3 to 22. A plain front-to-back copy would overwrite byte 3 before
    // reading it, and the loop below would see a repeated pattern.
    std::memmove(buffer + 3, buffer, n); // overlapping, forwards
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(buffer[i + 3], static_cast<char>(i));
    // The first move shifted the pattern, so it is laid down afresh; the next check expects
    // exactly i + 5 at index i.
    for (int i = 0; i < 32; ++i)
        buffer[i] = static_cast<char>(i);
    std::memmove(buffer, buffer + 5, n); // overlapping, backwards
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(buffer[i], static_cast<char>(i + 5));
    char out[16] = {};
    copySixteen(out, buffer);
    EXPECT_EQ(std::memcmp(out, buffer, 16), 0);
    // The calls above went through the wrappers of this link.
    EXPECT_EQ(__wrap_memmove(buffer, buffer + 1, 0), buffer);
}

TEST(MemoryCensus, OffWritesNothing) {
    TempDir dir;
    const std::string path = dir / "census.txt";
    ChildOutcome outcome = runInChild([&] {
        setCensus(false, path);
        psx::debug::armMemoryCensus();
        char a[16] = {1, 2, 3}, b[16];
        copySixteen(b, a);
        // The status carries the result of the copy, so a wrapper that fails to copy while the
        // census is off shows up as status 1.
        std::exit(b[2] == 3 ? 0 : 1);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    EXPECT_FALSE(fs::exists(path));
}

TEST(MemoryCensus, CountsCallsPerSiteAndMapsThem) {
    TempDir dir;
    const std::string path = dir / "census.txt";
    ChildOutcome outcome = runInChild([&] {
        setCensus(true, path);
        psx::debug::armMemoryCensus();
        psx::debug::armMemoryCensus(); // a second arm registers no second dump
        char a[16] = {}, b[16];
        for (int i = 0; i < 1000; ++i)
            copySixteen(b, a);
        std::exit(0);
    });
    ASSERT_EQ(outcome.status, 0) << outcome.stderr_text;
    Table table = readTable(path);
    ASSERT_FALSE(table.header.empty());
    // Lower bounds, because other copies made by the child while the census is armed may be
    // counted too. The exact figures are checked on the single site below.
    EXPECT_GE(table.calls, 1000u);
    EXPECT_GE(table.bytes, 16000u);
    EXPECT_EQ(table.slots, 4096);
    EXPECT_EQ(static_cast<std::size_t>(table.claimed), table.sites.size());
    ASSERT_EQ(table.notes.size(), 2u);
    EXPECT_EQ(table.notes[0],
              "# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object");
    EXPECT_EQ(table.notes[1],
              "# (--wrap only rewrites references from this link), and anything outside the armed window.");
    std::vector<Table::Site> matches;
    for (const auto& site : table.sites)
        if (site.calls == 1000 && site.bytes == 16000) matches.push_back(site);
    ASSERT_EQ(matches.size(), 1u) << "no single site with 1000 calls of 16 bytes";
    bool mapped = false;
    // Mappings are half-open: an address equal to the end belongs to the next one.
    for (const auto& map : table.maps)
        if (matches[0].site >= map.start && matches[0].site < map.end)
            mapped = map.path.find("runtime_memcensus_tests") != std::string::npos;
    EXPECT_TRUE(mapped) << "the call site is not inside the test program's executable mapping";
}

// More sites than the 32-slot probe window holds, all starting at one slot: the rest is dropped.
TEST(MemoryCensus, FullProbeWindowDropsCalls) {
    constexpr int kSites = 40;
    constexpr std::size_t kBytes = 7;
    std::vector<std::uintptr_t> sites;
    // Keys are collected upwards from 0x1000, which matches its own hash and so comes first. All
    // 40 therefore begin probing at the same slot.
    const std::uint32_t slot = psx::debug::censusHash(0x1000);
    for (std::uintptr_t key = 0x1000; sites.size() < kSites; ++key)
        if (psx::debug::censusHash(key) == slot) sites.push_back(key);

    TempDir dir;
    const std::string path = dir / "census.txt";
    ChildOutcome outcome = runInChild([&] {
        setCensus(true, path);
        psx::debug::armMemoryCensus();
        // The counter is called directly with made-up site addresses, since real call sites cannot
        // be chosen to collide.
        for (std::uintptr_t site : sites)
            psx::debug::countCopy(site, kBytes);
        std::exit(0);
    });
    ASSERT_EQ(outcome.status, 0) << outcome.stderr_text;
    Table table = readTable(path);
    int kept = 0;
    for (const auto& entry : table.sites)
        for (std::uintptr_t site : sites)
            if (entry.site == site) {
                ++kept;
                EXPECT_EQ(entry.calls, 1u);
                EXPECT_EQ(entry.bytes, kBytes);
            }
    // An upper bound, as the child's own copies may already hold slots in the window. With 32
    // kept, 8 calls and 8 * 7 = 56 bytes must show up as dropped.
    EXPECT_LE(kept, 32);
    EXPECT_EQ(table.dropped_calls, static_cast<std::uint64_t>(kSites - kept));
    EXPECT_EQ(table.dropped_bytes, (kSites - kept) * kBytes);
}

// A mapping's path is the rest of its line without the spaces around it and the line feed: a file whose
// name ends in a tab keeps the tab.
TEST(MemoryCensus, AMappedPathKeepsItsOwnBytes) {
    TempDir dir;
    const std::string path = dir / "census.txt";
    const std::string mapped = dir / "code\t";
    {
        std::ofstream(mapped, std::ios::binary) << std::string(4096, '\xC3');
    }
    constexpr int kNoExecutableMapping = 77;
    ChildOutcome outcome = runInChild([&] {
        // The mapping is made before arming and never unmapped, so it still exists when the table
        // is written at exit.
        const int fd = ::open(mapped.c_str(), O_RDONLY);
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            _exit(kNoExecutableMapping);
        setCensus(true, path);
        psx::debug::armMemoryCensus();
        std::exit(0);
    });
    // Status 77 differs from the 90 of setCensus, so a file system that forbids executable
    // mappings skips the test, while a refused setting still fails it.
    if (outcome.exited && outcome.status == kNoExecutableMapping)
        GTEST_SKIP() << "the temporary directory allows no executable mapping";
    ASSERT_EQ(outcome.status, 0) << outcome.stderr_text;
    Table table = readTable(path);
    int found = 0;
    for (const auto& map : table.maps)
        if (map.path == mapped) ++found;
    EXPECT_EQ(found, 1) << "no map line names " << ::testing::PrintToString(mapped);
}

TEST(MemoryCensus, UnwritablePathWritesNothingAndExitsNormally) {
    TempDir dir;
    const std::string path = dir / "missing/census.txt";
    ChildOutcome outcome = runInChild([&] {
        setCensus(true, path);
        psx::debug::armMemoryCensus();
        std::exit(0);
    });
    // Checked apart from the status, to tell a normal exit from a child that ended in some other
    // way.
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace
