/*
 * Installs a sink that records each accepted line and its level together, so that index i of
 * `lines` and index i of `levels` belong to the same log call. Sink and queries share one mutex,
 * which lets a test count lines while other threads still log.
 */
#include "log_capture.h"

namespace zentrix::test {

LogCapture::LogCapture(std::optional<tallow::Level> only) {
    tallow::set_sink([this, only](tallow::Level level, std::string_view line) {
        // Lines of other levels leave before the mutex is taken.
        if (only && level != *only) return;
        std::lock_guard lock(mutex_);
        lines.emplace_back(line);
        levels.push_back(level);
    });
}

LogCapture::~LogCapture() {
    // The sink holds `this`, so it is replaced before the members it writes to go away.
    tallow::set_sink({});
}

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::optional<tallow::Level> LogCapture::levelOfOnly(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::optional<tallow::Level> level;
    int found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) {
            ++found;
            level = levels[i];
        }
    // Two matching lines give none, even when their levels agree.
    return found == 1 ? level : std::nullopt;
}

std::vector<std::string> LogCapture::snapshot() const {
    std::lock_guard lock(mutex_);
    return lines;
}

ChannelsOn::ChannelsOn(std::initializer_list<const char*> names) : names_(names) {
    for (const char* name : names_)
        tallow::enable_channel(name, true);
}

ChannelsOn::~ChannelsOn() {
    for (const char* name : names_)
        tallow::enable_channel(name, false);
}

} // namespace zentrix::test
