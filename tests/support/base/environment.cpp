#include "environment.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace zentrix::test {
namespace {

// Room enough for any test's environment; a larger one ends the process rather than move the table.
constexpr std::size_t kSlots = 8192;

struct Kept {
    std::mutex mutex;
    char** table = nullptr;
    // Every table and entry ever made, so that none is freed (nor reported as a leak) while a reader may
    // still hold it.
    std::vector<std::unique_ptr<char*[]>> tables;
    std::vector<std::unique_ptr<char[]>> entries;
};

Kept& kept() {
    static Kept* k = new Kept; // never destroyed: threads may read the environment past static destruction
    return *k;
}

// The table `environ` points at, taken over from whatever it points at now (the start-up array, or one
// the C library made since) without freeing that.
char** table(Kept& k) {
    if (k.table != nullptr && environ == k.table) return k.table;
    std::size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr)
        ++count;
    if (count + 1 >= kSlots) std::abort();
    auto fresh = std::make_unique<char*[]>(kSlots); // every slot null
    for (std::size_t i = 0; i < count; ++i)
        fresh[i] = environ[i];
    k.table = fresh.get();
    k.tables.push_back(std::move(fresh));
    environ = k.table;
    return k.table;
}

std::size_t slotOf(char** t, const char* name, std::size_t length) {
    std::size_t i = 0;
    for (; t[i] != nullptr; ++i)
        if (std::strncmp(t[i], name, length) == 0 && t[i][length] == '=') return i;
    return i;
}

// One pointer-sized store: a reader sees the old entry or the new one.
void put(char** slot, char* entry) {
    std::atomic_ref<char*>(*slot).store(entry, std::memory_order_release);
}

} // namespace

void setEnv(const char* name, const char* value) {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    char** t = table(k);
    const std::string text = std::string(name) + "=" + value;
    auto entry = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(entry.get(), text.c_str(), text.size() + 1);
    const std::size_t slot = slotOf(t, name, std::strlen(name));
    if (t[slot] == nullptr && slot + 1 >= kSlots) std::abort();
    // A new entry goes into the first null slot; the one after it is null already.
    put(&t[slot], entry.get());
    k.entries.push_back(std::move(entry));
}

void unsetEnv(const char* name) {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    char** t = table(k);
    std::size_t slot = slotOf(t, name, std::strlen(name));
    // Moved down one at a time: a reader meanwhile may see an entry twice, never a freed one.
    for (; t[slot] != nullptr; ++slot)
        put(&t[slot], t[slot + 1]);
}

} // namespace zentrix::test
