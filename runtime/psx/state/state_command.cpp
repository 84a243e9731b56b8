#include "psx/state/state_command.h"

#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/platform/fs_util.h"
#include "psx/state/state_file.h"
#include "tallow/log.h"
#include "tallow/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace psx::state {

namespace {

std::string reason(int err) {
    return std::strerror(err);
}

// The whole file, refused before any byte is read when the path is not a regular file or the file is
// larger than a state file may be. The checks are made on the opened descriptor, so they hold for the
// bytes that are read.
std::optional<std::vector<std::uint8_t>> readStateFile(const std::string& path, std::string& error) {
    // Non-blocking, so that a FIFO under the name cannot stall the open; a regular file ignores it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open '" + path + "' for reading: " + reason(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot examine '" + path + "': " + reason(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "'" + path + "' is not a regular file";
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxStateFileBytes) {
        error = "'" + path + "' is " + std::to_string(size) + " bytes, more than the " +
                std::to_string(kMaxStateFileBytes) + " a state file may hold";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "read of '" + path + "' failed part way through: " + reason(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank while it was read is what it is now: the container's checks judge the bytes.
    bytes.resize(got);
    return bytes;
}

} // namespace

bool saveToFile(Core& core, const std::string& path, std::string& error) {
    error.clear();
    if (path.empty()) {
        error = "no path given";
        return false;
    }
    Game& game = *core.game;
    const std::optional<std::vector<std::uint8_t>> image = MachineState(game).capture(error);
    if (!image) return false;
    if (!Fs::ensureParentDirs(path)) {
        error = "cannot create the directory for '" + path + "'";
        return false;
    }
    std::string why;
    if (!tallow::platform::write_file_atomically(
            path, std::string_view(reinterpret_cast<const char*>(image->data()), image->size()), why)) {
        error = "writing " + std::to_string(image->size()) + " bytes to '" + path + "' failed: " + why;
        return false;
    }
    const std::size_t sections =
        MachineState::machineSections().size() + (MachineState::titlePort(game) ? 1 : 0);
    tallow::info("state", "saved {}: {} bytes, {} sections, field {}", path, image->size(), sections,
                 game.timing.displayField().field);
    return true;
}

namespace {

// Reads and restores the file. With `putBack`, the machine is captured first and that capture restored
// when the file is refused after the restore began changing the machine; a machine that refuses the
// capture refuses the load before anything changes.
std::optional<StateOutcome> loadStateFile(Core& core, const std::string& path, bool putBack,
                                          std::string& error) {
    error.clear();
    if (path.empty()) {
        error = "no path given";
        return std::nullopt;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = readStateFile(path, error);
    if (!bytes) return std::nullopt;
    Game& game = *core.game;
    std::optional<std::vector<std::uint8_t>> before;
    if (putBack) {
        std::string captureError;
        before = MachineState(game).capture(captureError);
        if (!before) {
            error = "the running machine could not be captured, so nothing was loaded: " + captureError;
            return std::nullopt;
        }
    }
    MachineState machine(game);
    std::optional<StateOutcome> outcome = machine.restore(*bytes, error);
    if (!outcome) {
        std::string backError;
        if (before && machine.applicationBegan() && !MachineState(game).restore(*before, backError)) {
            // A machine that is neither the old one nor the new one must not run on.
            tallow::error("state", "the machine could not be put back after '{}' was refused ({}): {}", path,
                          error, backError);
            std::abort();
        }
        return std::nullopt;
    }
    tallow::info("state", "loaded {}: {} bytes, {} sections, field {}, {} invalidation ranges", path,
                 outcome->bytes, outcome->sections.size(), outcome->field, outcome->invalidationRanges);
    return outcome;
}

} // namespace

std::optional<StateOutcome> loadFromFile(Core& core, const std::string& path, std::string& error) {
    return loadStateFile(core, path, true, error);
}

bool applyConfiguredState(Core& core, std::string& error) {
    error.clear();
    const std::string path = psx::config::load_state_path();
    if (path.empty()) return true;
    // At start-up a refused file ends the process, so there is no running machine to put back (and none
    // that could be captured: no frame has been committed yet).
    if (loadStateFile(core, path, false, error)) return true;
    error = "ZENTRIX_LOAD_STATE=" + path + ": " + error;
    return false;
}

bool consoleStatePath(const std::string& path, bool forSave, std::string& error) {
    error.clear();
    const std::filesystem::path p(path);
    bool underScratch = p.is_relative() && std::distance(p.begin(), p.end()) > 1 && *p.begin() == "scratch";
    for (const auto& part : p)
        if (part == "..") underScratch = false;
    if (!underScratch || p.filename().empty()) {
        error = "'" + path + "' is not a relative path under scratch/ without ..";
        return false;
    }
    if (forSave) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            char head[8] = {};
            const ssize_t n = ::read(fd, head, sizeof head);
            ::close(fd);
            if (n != static_cast<ssize_t>(sizeof head) ||
                std::memcmp(head, kStateMagic.data(), sizeof head) != 0) {
                error = "'" + path + "' exists and is not a state file; it is not overwritten";
                return false;
            }
        } else if (errno != ENOENT) {
            error = "'" + path + "' cannot be examined: " + reason(errno);
            return false;
        }
    }
    return true;
}

} // namespace psx::state
