#pragma once
// Captures every log line while it lives, in place of the process's sink. Safe to fill from several
// threads (servers log from their own); the readers return copies.
#include "tallow/log.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

class LogCapture {
public:
    struct Entry {
        tallow::Level level;
        std::string line;
    };

    // With a level, only lines of that level are kept.
    explicit LogCapture(std::optional<tallow::Level> only = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines containing `text` (lines start with a time stamp, so match on what follows it).
    std::size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    std::vector<std::string> lines() const;
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace zentrix::test
