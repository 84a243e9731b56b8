/*
 * Reads settings from environment variables and remembers each answer, so a variable is fetched
 * once and later changes to the environment stay unseen until the cache is cleared. Readers build
 * a full name, usually prefix plus setting, and go through one lookup under one mutex. The channel
 * and log-file variables have names of their own and use the prefix only when those names are
 * empty. Changing the prefix or the channel variable, or resetting the cache, also rearms the log
 * channels.
 */
#include "tallow/config.h"

#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace tallow::config {
namespace {

struct State {
    std::mutex mutex;
    std::string prefix;
    std::string channel_env = "ZENTRIX_DEBUG";
    std::string log_file_env = "ZENTRIX_LOG_FILE";
    std::unordered_map<std::string, std::string> values;
    // Tells an unset variable from one set to nothing, since `values` holds an empty string for
    // both. Filled and cleared together with `values`.
    std::unordered_map<std::string, bool> presence;
};

State& state() {
    // Never destroyed: lines may still be logged from static destructors and exit handlers.
    static State* s = new State;
    return *s;
}

// The caller must hold the mutex. The returned reference outlives later lookups, because
// unordered_map keeps its elements in place when it grows; clearing `values` ends it.
const std::string& lookup(State& s, const std::string& full) {
    auto it = s.values.find(full);
    if (it != s.values.end()) return it->second;
    const char* v = std::getenv(full.c_str());
    s.presence[full] = v != nullptr;
    return s.values.emplace(full, v ? v : "").first->second;
}

// With an empty name and the prefix "APP_" this gives "APP_TALLOW_DEBUG".
std::string effective_channel_env(const State& s) {
    return s.channel_env.empty() ? s.prefix + "TALLOW_DEBUG" : s.channel_env;
}

std::string effective_log_file_env(const State& s) {
    return s.log_file_env.empty() ? s.prefix + "TALLOW_LOG_FILE" : s.log_file_env;
}

} // namespace

void set_prefix(std::string_view prefix) {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.prefix == prefix) return;
        s.prefix = prefix;
        s.values.clear();
        s.presence.clear();
    }
    // Called after the lock is released: the mutex is not recursive, so reading a setting from
    // there while it was held would deadlock.
    tallow::detail::rearm_channels_from_env();
}

std::string_view prefix() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.prefix;
}

void set_channel_env(std::string_view name) {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.channel_env == name) return;
        // The cache can stay, as its entries are keyed by full variable name and the new name
        // simply finds another entry.
        s.channel_env = name;
    }
    tallow::detail::rearm_channels_from_env();
}

std::string channel_env() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return effective_channel_env(s);
}

const std::string& channel_list() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return lookup(s, effective_channel_env(s));
}

void set_log_file_env(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.log_file_env = name;
}

std::string log_file_env() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return effective_log_file_env(s);
}

const std::string& log_file_path() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Every log line asks: a named variable is looked up without building its name again.
    if (!s.log_file_env.empty()) return lookup(s, s.log_file_env);
    return lookup(s, effective_log_file_env(s));
}

const std::string& text(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return lookup(s, s.prefix + std::string(name));
}

bool present(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string full = s.prefix + std::string(name);
    // Called for its side effect of filling `presence`.
    lookup(s, full);
    return s.presence[full];
}

bool flag(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string full = s.prefix + std::string(name);
    // A copy, so that lower-casing does not alter the cached text.
    std::string value = lookup(s, full);
    if (!s.presence[full]) return false;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
    // A variable that is set to anything else, even to nothing, counts as on; "OFF" becomes "off"
    // and counts as off.
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

long number(std::string_view name, long fallback) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string& value = lookup(s, s.prefix + std::string(name));
    if (value.empty()) return fallback;
    char* end = nullptr;
    // Base 0 takes the base from the text: "0x10" gives 16 and "010" gives 8. Trailing text is
    // ignored, so "12ms" gives 12, while "ms" has no digits and gives the fallback.
    long n = std::strtol(value.c_str(), &end, 0);
    return end != value.c_str() ? n : fallback;
}

std::vector<std::string> active() {
    std::string pre;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        pre = s.prefix;
    }
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Reads the environment itself, not the cache, and keeps whole "NAME=value" entries. An
        // empty prefix matches every entry.
        if (entry.substr(0, pre.size()) == pre) out.emplace_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void reset_cache() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.values.clear();
        s.presence.clear();
    }
    tallow::detail::rearm_channels_from_env();
}

} // namespace tallow::config
