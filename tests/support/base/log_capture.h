#pragma once
// Captures every log line (or every line of one level) while it lives, in place of the process's sink.
// Lines may arrive from several threads (servers log from their own): count() and snapshot() may be called
// while they do; read `lines` and `levels` directly once the threads that log have stopped.
#include "tallow/log.h"

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

class LogCapture {
public:
    explicit LogCapture(std::optional<tallow::Level> only = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines containing `text` (lines start with a time stamp, so match on what follows it).
    std::size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    // The level of the one line containing `text`; none when not exactly one line contains it.
    std::optional<tallow::Level> levelOfOnly(std::string_view text) const;
    // A copy of the lines so far.
    std::vector<std::string> snapshot() const;

    std::vector<std::string> lines;
    std::vector<tallow::Level> levels; // the level of each line

private:
    mutable std::mutex mutex_;
};

// Switches the named debug channels on while it lives, and off again after.
class ChannelsOn {
public:
    explicit ChannelsOn(std::initializer_list<const char*> names);
    ~ChannelsOn();
    ChannelsOn(const ChannelsOn&) = delete;
    ChannelsOn& operator=(const ChannelsOn&) = delete;

private:
    std::vector<const char*> names_;
};

} // namespace zentrix::test
