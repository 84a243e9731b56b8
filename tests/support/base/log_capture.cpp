#include "log_capture.h"

namespace zentrix::test {

LogCapture::LogCapture(std::optional<tallow::Level> only) {
    tallow::set_sink([this, only](tallow::Level level, std::string_view line) {
        if (only && level != *only) return;
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::string(line)});
    });
}

LogCapture::~LogCapture() {
    tallow::set_sink({});
}

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& entry : entries_)
        n += entry.line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& entry : entries_)
        out.push_back(entry.line);
    return out;
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

} // namespace zentrix::test
