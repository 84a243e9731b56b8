#include "psx/state/state_command.h"

#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/hle/memcard.h"
#include "psx/platform/scratch_path.h"
#include "psx/state/state_file.h"
#include "tallow/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace psx::state {

namespace {

std::string reason(int err) {
    return std::strerror(err);
}

// The whole file, as many bytes as the opened descriptor reports. A file larger than a state file may be
// is refused before anything is allocated: its size is whatever the file claims (a sparse file claims
// terabytes), and an allocation that cannot be met ends the process.
std::optional<std::vector<std::uint8_t>> readStateFile(const std::string& path, std::string& error) {
    // Non-blocking, so that a FIFO under the name cannot stall the open; a regular file ignores it. A FIFO
    // or a device reports no size, so nothing is read from it and the container refuses the empty image.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open '" + path + "' for reading";
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot size '" + path + "'";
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
            error = "read of '" + path + "' failed part way through";
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank while it was read is what it is now: the container's checks judge the bytes.
    bytes.resize(got);
    return bytes;
}

// The card kept by the last accepted load ("<card>.before-state"), as it stood before this load. Putting a
// refused load's machine back replaces the card again, which keeps the refused file's card over this one;
// the copy taken here is then written back (or the file removed, when there was none).
class KeptCard {
public:
    bool take(const std::string& cardPath, std::string& error) {
        if (cardPath.empty()) return true;
        path_ = cardPath + ".before-state";
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) return true;
            error = "the card kept as '" + path_ + "' could not be read, so nothing was loaded: " + reason(errno);
            return false;
        }
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = errno;
                ::close(fd);
                if (n == 0) break;
                error = "the card kept as '" + path_ + "' could not be read, so nothing was loaded: " + reason(err);
                return false;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        bytes_ = std::move(bytes);
        return true;
    }

    // Empty when the keep-copy is as it was.
    std::string putBack() const {
        if (path_.empty()) return {};
        std::string why;
        if (bytes_) {
            if (!psx::platform::replaceFile(path_, *bytes_, why)) return why;
        } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            return reason(errno);
        }
        return {};
    }

private:
    std::string path_;
    std::optional<std::string> bytes_; // none: there was no keep-copy
};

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
    // Written beside the old file and renamed over it, so that a failed save never loses the state that was
    // there. A path the scratch rule refuses is answered in the rule's words (errno 0).
    std::string why;
    if (!psx::platform::makeParentFolders(path, why)) {
        error = errno == 0 ? why : "cannot create the directory for '" + path + "'";
        return false;
    }
    psx::platform::Replacement out;
    if (!out.open(path, why)) {
        error = errno == 0 ? why : "cannot open '" + path + "' for writing";
        return false;
    }
    if (!out.write(std::string_view(reinterpret_cast<const char*>(image->data()), image->size()), why) ||
        !out.commit(why)) {
        error = "writing " + std::to_string(image->size()) + " bytes to '" + path + "' failed";
        return false;
    }
    const std::size_t sections =
        MachineState::machineSections().size() + (MachineState::titlePort(game) ? 1 : 0);
    tallow::info("state", "saved {}: {} bytes, {} sections, field {}", path, image->size(), sections,
                 game.timing.displayField().field);
    return true;
}

namespace {

// The whole card image as the card file holds it now; none when no card is open or a frame cannot be read.
std::optional<std::string> cardImage(Memcard& card) {
    card.init();
    if (!card.isOpen()) return std::nullopt;
    std::string image(Memcard::kImageSize, '\0');
    std::string error;
    if (!card.readImage(reinterpret_cast<std::uint8_t*>(image.data()), error)) return std::nullopt;
    return image;
}

// Reads and restores the file. With `putBack`, the machine is captured first and that capture restored
// when the file is refused after the restore began changing the machine; a machine that refuses the
// capture refuses the load before anything changes. Without it (at start-up, where the refusal ends the
// process) only the card is put back: the player's card file must not keep a refused file's card.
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
    KeptCard kept;
    if (putBack) {
        std::string captureError;
        before = MachineState(game).capture(captureError, MachineState::Purpose::putBack);
        if (!before) {
            error = "the running machine could not be captured, so nothing was loaded: " + captureError;
            return std::nullopt;
        }
        if (!kept.take(game.memcard.location(), error)) return std::nullopt;
    }
    std::optional<std::string> cardBefore;
    if (!putBack) {
        cardBefore = cardImage(game.memcard);
        if (cardBefore && !kept.take(game.memcard.location(), error)) return std::nullopt;
    }
    MachineState machine(game);
    std::optional<StateOutcome> outcome = machine.restore(*bytes, error);
    if (!outcome) {
        if (before && machine.applicationBegan()) {
            std::string backError;
            if (!MachineState(game).restore(*before, backError, MachineState::Purpose::putBack)) {
                // A machine that is neither the old one nor the new one must not run on.
                tallow::error("state", "the machine could not be put back after '{}' was refused ({}): {}",
                              path, error, backError);
                std::abort();
            }
            if (const std::string why = kept.putBack(); !why.empty())
                error += "; the card kept by the last accepted load could not be put back: " + why;
        }
        if (cardBefore && machine.applicationBegan()) {
            // A card the file replaced goes back (which keeps the refused card aside), then the keep-copy.
            const auto* bytesBefore = reinterpret_cast<const std::uint8_t*>(cardBefore->data());
            std::string why;
            if (!game.memcard.replaceImage({bytesBefore, cardBefore->size()}, why))
                error += "; the card this file replaced could not be put back: " + why;
            else if (why = kept.putBack(); !why.empty())
                error += "; the card kept by the last accepted load could not be put back: " + why;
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
    // that could be captured: no frame has been committed yet); only the card is.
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
        error = "'" + path + "' is refused: a console path must start with scratch/, name a file and have no ..";
        return false;
    }
    if (!psx::platform::reachableWithoutLinks(path, error)) return false;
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
