#pragma once
// Captures every log line for the lifetime of the object; safe to fill from several threads.
#include "tallow/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallow_test {

class LogLines {
public:
    LogLines() {
        tallow::set_sink([this](tallow::Level, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { tallow::set_sink({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Lines holding `needle` (lines start with a time stamp, so match on what follows it).
    std::size_t count(std::string_view needle) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_)
            n += line.find(needle) != std::string::npos;
        return n;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace tallow_test
