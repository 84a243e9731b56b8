#pragma once
// Channelled, time-stamped log lines. debug() builds its line only for a channel that is switched on,
// either by the environment's channel list or at run time; a Line is built whole before flush_debug
// asks.
#include "tallow/format.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tallow {

enum class Level : std::uint32_t { debug = 0, info = 1, warn = 2, error = 3 };

struct LogOutputs {
    std::string path;      // log file used when the environment names none; empty means none
    bool to_stderr = true; // with `path` in use, also copy each line to standard error
};

// One line: written to the installed sink, else to the log file and/or standard error (see log.cpp).
void log(Level level, std::string_view channel, std::string_view message);

bool channel_on(std::string_view name);
void enable_channels(std::string_view list);
void enable_channel(std::string_view name, bool on);
void set_sink(std::function<void(Level, std::string_view)> sink);
void set_log_outputs(LogOutputs outputs);

namespace detail {

extern std::atomic<std::uint64_t> g_channel_generation;

bool channel_enabled(std::string_view name);
void rearm_channels_from_env();

template <typename... Args>
std::string format(format_string<Args...> fmt_text, Args&&... args) {
    return fmt::format(fmt_text, std::forward<Args>(args)...);
}

// A broken format must not take the process down with it: the log shows what went wrong instead.
template <typename... Args>
std::string message(format_string<Args...> fmt_text, Args&&... args) {
    try {
        return fmt::format(fmt_text, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        fmt::string_view view = fmt_text;
        std::string_view raw(view.data(), view.size());
        std::string out = "format failed (";
        out += e.what();
        out += "): ";
        out += raw;
        return out;
    }
}

} // namespace detail

// A channel tested often: the answer is cached against the global channel generation.
class Channel {
public:
    constexpr explicit Channel(std::string_view name) : name_(name) {}

    std::string_view name() const { return name_; }

    bool enabled() const {
        if (detail::g_channel_generation.load(std::memory_order_acquire) == (cache_ >> 1))
            return (cache_ & 1) != 0;
        return resolve();
    }
    bool resolve() const;

private:
    std::string_view name_;
    mutable std::uint64_t cache_ = 0;
};

template <typename... Args>
void debug(std::string_view channel, format_string<Args...> fmt_text, Args&&... args) {
    if (!detail::channel_enabled(channel)) return;
    log(Level::debug, channel, detail::message(fmt_text, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(const Channel& channel, format_string<Args...> fmt_text, Args&&... args) {
    if (!channel.enabled()) return;
    log(Level::debug, channel.name(), detail::message(fmt_text, std::forward<Args>(args)...));
}

template <typename... Args>
void info(std::string_view channel, format_string<Args...> fmt_text, Args&&... args) {
    log(Level::info, channel, detail::message(fmt_text, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(std::string_view channel, format_string<Args...> fmt_text, Args&&... args) {
    log(Level::warn, channel, detail::message(fmt_text, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view channel, format_string<Args...> fmt_text, Args&&... args) {
    log(Level::error, channel, detail::message(fmt_text, std::forward<Args>(args)...));
}

// Builds one line piecewise; the text is capped so a runaway dump cannot flood the log.
class Line {
public:
    static constexpr std::size_t kCap = 4096;

    template <typename... Args>
    Line& add(format_string<Args...> fmt_text, Args&&... args) {
        append(detail::format(fmt_text, std::forward<Args>(args)...));
        return *this;
    }
    Line& append(std::string_view text);
    void flush(Level level, std::string_view channel);
    void flush_debug(std::string_view channel);
    void flush_debug(const Channel& channel);

    const std::string& text() const { return text_; }
    bool truncated() const { return truncated_; }

private:
    void reset();

    std::string text_;
    bool truncated_ = false;
};

} // namespace tallow
