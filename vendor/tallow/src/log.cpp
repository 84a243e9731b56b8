/*
 * Formats log lines, routes them to a sink, a file or standard error, and keeps the set of enabled
 * debug channels. One mutex guards the shared LogState; changes to the channel set are published
 * as an immutable Snapshot plus a few atomics, so channel queries can usually skip the lock. The
 * configured channel list is read on first use, and channels set at run time take precedence over
 * it. log itself does not test channels: flush_debug does that before calling it.
 */
#include "tallow/log.h"

#include "tallow/config.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace tallow {
namespace detail {
// Raised by publish after each new snapshot. Channel::resolve stores it beside its answer, so an
// answer carrying an older number predates the latest change.
std::atomic<std::uint64_t> g_channel_generation{1};
} // namespace detail

namespace {

struct Snapshot {
    bool all = false;
    std::vector<std::string> names;
};

// Every field below the mutex is read and written with it held.
struct LogState {
    std::mutex mutex;
    std::function<void(Level, std::string_view)> sink;
    std::FILE* file = nullptr;
    // Records that opening was attempted, not that it succeeded, so a path that fails is not
    // retried for every line.
    bool opened = false;
    LogOutputs outputs;
    std::unordered_set<std::string> enabled;
    bool all = false;
    bool loaded = false;
    // Once set it stays set, and rearm_channels_from_env then leaves the channels alone.
    bool set_at_run_time = false;
};

// Read without the lock; written only under it. Superseded snapshots are kept alive for the whole run
// so that a reader holding an old pointer never sees freed memory.
std::atomic<const Snapshot*> g_snapshot{nullptr};
// Lock-free mirrors of LogState: whether the list was loaded, and whether any channel is on. They
// let channel_enabled say no without the mutex.
std::atomic<bool> g_loaded_copy{false};
std::atomic<bool> g_any_enabled{false};

// Allocated once and never deleted, so code that logs from static destructors still finds it
// alive.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

// Adds to the current set, so callers wanting a replacement clear it first. "net, all,,db" enables
// net and db and sets all; the empty item is dropped.
void parse_list(LogState& s, std::string_view list) {
    std::size_t pos = 0;
    // The bound includes list.size() so that the last item is handled; pos then becomes size + 1
    // and the loop ends.
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "all") {
            s.all = true;
        } else if (!item.empty()) {
            s.enabled.emplace(item);
        }
        pos = comma + 1;
    }
}

// The caller must hold the mutex, which also guards the retired list. Each call keeps one more
// snapshot for the rest of the run, so this suits rare changes.
void publish(LogState& s) {
    // Stored before g_loaded_copy, so a reader that sees the first load as done also sees whether
    // anything was enabled.
    g_any_enabled.store(s.all || !s.enabled.empty(), std::memory_order_release);
    g_loaded_copy.store(s.loaded, std::memory_order_release);
    auto* snap = new Snapshot{s.all, std::vector<std::string>(s.enabled.begin(), s.enabled.end())};
    static std::vector<std::unique_ptr<Snapshot>>* retired = new std::vector<std::unique_ptr<Snapshot>>;
    retired->emplace_back(snap);
    // The release store pairs with the acquire in snapshot_has: whoever sees the pointer sees a
    // fully built name list.
    g_snapshot.store(snap, std::memory_order_release);
    detail::g_channel_generation.fetch_add(1, std::memory_order_acq_rel);
}

void load_env_locked(LogState& s) {
    if (s.loaded) return;
    s.loaded = true;
    const std::string& list = config::channel_list();
    if (!list.empty()) parse_list(s, list);
    // Published even when the list is empty, since this is what lets later queries take the quick
    // exit.
    publish(s);
}

bool snapshot_has(std::string_view name) {
    const Snapshot* snap = g_snapshot.load(std::memory_order_acquire);
    if (!snap) return false;
    if (snap->all) return true;
    for (const auto& n : snap->names)
        if (n == name) return true;
    return false;
}

// A composed line: held on the caller's stack, so that a line of ordinary length allocates nothing.
using LineBuffer = fmt::basic_memory_buffer<char, 1024>;

// Leading line feeds go ahead of the stamp: "\n\nready" gives two blank lines, then the prefix and
// "ready".
void compose(LineBuffer& line, Level level, std::string_view channel, std::string_view message) {
    std::size_t newlines = 0;
    while (newlines < message.size() && message[newlines] == '\n')
        ++newlines;
    std::string_view body = message.substr(newlines);

    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(system_clock::now());
    auto since = now.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    long long micros = (since - secs).count();
    // Before 1970 the cast truncates toward zero: -0.25 s gives 0 seconds and -250000 micros,
    // corrected here to -1 second and 750000.
    if (micros < 0) {
        micros += 1000000;
        secs -= seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);

    const char* suffix = level == Level::warn ? ":warn" : level == Level::error ? ":error" : "";
    for (std::size_t i = 0; i < newlines; ++i)
        line.push_back('\n');
    fmt::format_to(fmt::appender(line), "[{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z] [{}{}] ",
                   (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   int(micros / 1000), channel, suffix);
    // Messages carry outside text (paths, settings lines): a control byte would reach the terminal as a
    // command, so it is shown as \xNN. Line feeds and tabs lay out multi-line messages and stay.
    for (const char c : body) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test;
        // the cast keeps UTF-8 text unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F)
            fmt::format_to(fmt::appender(line), "\\x{:02x}", byte);
        else
            line.push_back(c);
    }
}

bool stderr_is_dev_null() {
    struct stat err {};
    if (fstat(2, &err) != 0) return true; // unusable: treat as nowhere to write
    if (!S_ISCHR(err.st_mode)) return false;
    struct stat null {};
    if (stat("/dev/null", &null) != 0) return false;
    // Compares device numbers rather than paths, so any node for the same device counts.
    return err.st_rdev == null.st_rdev;
}

void write_to(std::FILE* f, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

// Every level takes the same way out. A sink takes the line instead of everything else. Otherwise the
// line goes to the log file (the environment's, else the outputs' path), or to standard error when no file
// is open; a file from the outputs' path also copies it to standard error when the outputs ask for that
// and standard error is not /dev/null.
void log(Level level, std::string_view channel, std::string_view message) {
    // Composed before the lock is taken to keep formatting out of the critical section; lines from
    // two threads may therefore land slightly out of stamp order.
    LineBuffer composed;
    compose(composed, level, channel, message);
    const std::string_view line(composed.data(), composed.size());
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        // Runs with the mutex held, so a sink must not log or change log settings. The line views
        // this call's stack buffer and must be copied if kept.
        s.sink(level, line);
        return;
    }
    const std::string& env_path = config::log_file_path();
    // The first line that reaches this point opens the file. If that fails, output goes to
    // standard error.
    if (!s.opened) {
        s.opened = true;
        const std::string& path = env_path.empty() ? s.outputs.path : env_path;
        if (!path.empty()) s.file = std::fopen(path.c_str(), "a");
    }
    if (!s.file) {
        write_to(stderr, line);
        return;
    }
    write_to(s.file, line);
    if (!env_path.empty()) return;
    if (s.outputs.to_stderr && !stderr_is_dev_null()) write_to(stderr, line);
}

namespace detail {

bool channel_enabled(std::string_view name) {
    if (g_loaded_copy.load(std::memory_order_acquire) && !g_any_enabled.load(std::memory_order_acquire))
        return false;
    if (!g_loaded_copy.load(std::memory_order_acquire)) {
        LogState& s = state();
        std::lock_guard lock(s.mutex);
        // Tests loaded again under the lock, so threads racing to this point load the list once.
        load_env_locked(s);
    }
    return snapshot_has(name);
}

// Makes the next query read the configured list again. Does nothing if that list was never loaded
// or channels were set at run time.
void rearm_channels_from_env() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.set_at_run_time || !s.loaded) return;
    s.enabled.clear();
    s.all = false;
    s.loaded = false;
    publish(s);
}

} // namespace detail

bool channel_on(std::string_view name) {
    return detail::channel_enabled(name);
}

// Holding the mutex keeps publish from running between the two reads, so answer and generation
// belong together. They are packed as generation times two plus the answer: generation 3 gives 7
// for on and 6 for off.
bool Channel::resolve() const {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    load_env_locked(s);
    bool on = snapshot_has(name_);
    cache_ = (detail::g_channel_generation.load(std::memory_order_acquire) << 1) | (on ? 1u : 0u);
    return on;
}

void enable_channels(std::string_view list) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.enabled.clear();
    s.all = false;
    // Marked as loaded so that the configured list is not merged in later. An empty list thus
    // turns every channel off.
    s.loaded = true;
    s.set_at_run_time = true;
    parse_list(s, list);
    publish(s);
}

void enable_channel(std::string_view name, bool on) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    // Loads the configured list first, so that the change applies on top of it.
    load_env_locked(s);
    s.set_at_run_time = true;
    if (on)
        s.enabled.emplace(name);
    else
        s.enabled.erase(std::string(name));
    publish(s);
}

// An empty function restores file and standard error output.
void set_sink(std::function<void(Level, std::string_view)> sink) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

void set_log_outputs(LogOutputs outputs) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.outputs = std::move(outputs);
    // A file named by the environment outranks the outputs, so it stays open; otherwise the next
    // line opens the new path.
    if (!config::log_file_path().empty()) return;
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.opened = false;
}

Line& Line::append(std::string_view text) {
    if (truncated_) return *this;
    if (text_.size() + text.size() <= kCap) {
        text_.append(text);
        return *this;
    }
    // Until truncated_ is set the text stays within kCap, so the subtraction cannot wrap. With
    // four bytes left, "abcdef" is added as "abcd...", and further appends are ignored until
    // reset.
    text_.append(text.substr(0, kCap - text_.size()));
    text_.append("...");
    truncated_ = true;
    return *this;
}

void Line::reset() {
    text_.clear();
    truncated_ = false;
}

void Line::flush(Level level, std::string_view channel) {
    if (text_.empty()) return;
    log(level, channel, text_);
    reset();
}

// The text is dropped even when the channel is off, so the next line starts empty.
void Line::flush_debug(std::string_view channel) {
    if (text_.empty()) return;
    if (detail::channel_enabled(channel)) log(Level::debug, channel, text_);
    reset();
}

void Line::flush_debug(const Channel& channel) {
    if (text_.empty()) return;
    if (channel.enabled()) log(Level::debug, channel.name(), text_);
    reset();
}

} // namespace tallow
