// The card image and its host file: opening, creating and formatting, frame reads and flushed frame
// writes, and snapshots for the pad recorder.
#include "psx/hle/memcard.h"

#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/platform/scratch_path.h"
#include "tallow/log.h"
#include "tallow/sha.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char* kDefaultCardPath = "scratch/saves/card.mcr";

std::uint8_t checkByte(const std::uint8_t* frame) {
    std::uint8_t x = 0;
    for (unsigned i = 0; i < 127; ++i)
        x ^= frame[i];
    return x;
}

} // namespace

Memcard::~Memcard() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string Memcard::resolvePath(const psx::game::HostIdentity& identity) {
    std::string configured = psx::config::card_path();
    if (!configured.empty()) return configured;
    if (identity.memoryCardPath != nullptr && identity.memoryCardPath[0] != '\0') return identity.memoryCardPath;
    return kDefaultCardPath;
}

std::vector<std::uint8_t> Memcard::formattedDirectory() {
    std::vector<std::uint8_t> bytes(16 * kFrameSize, 0);
    bytes[0] = 'M';
    bytes[1] = 'C';
    bytes[127] = checkByte(bytes.data());
    for (unsigned b = 1; b < 16; ++b) {
        std::uint8_t* frame = bytes.data() + kFrameSize * b;
        frame[0] = 0xA0;
        frame[8] = 0xFF;
        frame[9] = 0xFF;
        frame[127] = checkByte(frame);
    }
    return bytes;
}

bool Memcard::openFile(const char* mode, std::string& why) {
    // "r+b" opens the card that is there; "w+bx" makes a new one and never takes an existing file. Beneath
    // scratch/ neither goes through a link.
    const bool create = std::strchr(mode, 'x') != nullptr;
    const int fd = psx::platform::openFile(path_, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0666, why);
    if (fd < 0) return false;
    file_ = ::fdopen(fd, create ? "w+b" : "r+b");
    if (file_ == nullptr) {
        why = "cannot open '" + path_ + "': " + std::strerror(errno);
        ::close(fd);
    }
    return file_ != nullptr;
}

void Memcard::init() {
    if (file_ != nullptr || refused_) return;
    const psx::game::HostIdentity identity = game != nullptr ? game->hostIdentity() : psx::game::HostIdentity{};
    path_ = resolvePath(identity);
    std::string folders;
    const bool foldersMade = psx::platform::makeParentFolders(path_, folders);

    // Only a file this program makes (absent, or empty) is formatted. An existing file is the player's
    // data: one that is not a card image is refused whole and never written.
    bool fresh = false;
    std::string opened;
    if (!openFile("r+b", opened)) {
        // Exclusive creation: a file that exists but cannot be opened is not replaced.
        std::string created;
        if (!openFile("w+bx", created)) {
            const int err = errno;
            // Said in the words every writer beneath scratch/ uses: the folder that could not be made (a link
            // among them), else why the file that is there does not open, else why none could be made.
            openFailure_ = !foldersMade ? folders : err == EEXIST ? opened : created;
            tallow::error("card", "FAILED to open/create card image: {}: {}", path_, openFailure_);
            return;
        }
        fresh = true;
    }
    openFailure_.clear();

    std::fseek(file_, 0, SEEK_END);
    const long size = std::ftell(file_);
    if (size == 0) fresh = true;
    if (fresh) {
        std::vector<std::uint8_t> image = formattedDirectory();
        image.resize(kImageSize, 0);
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(image.data(), 1, image.size(), file_);
        std::fflush(file_);
        tallow::info("card", "formatted blank card image (MC header + 15 free dir entries)");
    } else if (size != static_cast<long>(kImageSize)) {
        refuse(fmt::format("{} holds {} bytes, not the {} of a memory card image", path_, size, kImageSize));
        return;
    } else {
        std::uint8_t header[2] = {};
        std::fseek(file_, 0, SEEK_SET);
        if (std::fread(header, 1, 2, file_) != 2 || header[0] != 'M' || header[1] != 'C') {
            refuse(fmt::format("{} is not a memory card image (it does not start with \"MC\")", path_));
            return;
        }
    }
    tallow::info("card", "{} ({} frames / 128 KB)", path_, kFrames);
}

void Memcard::refuse(const std::string& why) {
    std::fclose(file_);
    file_ = nullptr;
    refused_ = true;
    tallow::error("card", "{}: it is left as it is, and the game goes on with no memory card", why);
}

bool Memcard::readFrame(unsigned frame, std::uint8_t* out) {
    if (file_ == nullptr) init();
    std::memset(out, 0, kFrameSize);
    if (file_ == nullptr) {
        tallow::error("card", "read frame {}: no card image is open ({})", frame, path_);
        return false;
    }
    if (frame >= kFrames) {
        tallow::error("card", "read frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
        return false;
    }
    if (std::fseek(file_, static_cast<long>(frame) * kFrameSize, SEEK_SET) != 0) return false;
    return std::fread(out, 1, kFrameSize, file_) == kFrameSize;
}

bool Memcard::writeFrame(unsigned frame, const std::uint8_t* in) {
    if (file_ == nullptr) init();
    if (file_ == nullptr) {
        tallow::error("card", "write frame {}: no card image is open ({})", frame, path_);
        return false;
    }
    if (frame >= kFrames) {
        tallow::error("card", "write frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
        return false;
    }
    if (std::fseek(file_, static_cast<long>(frame) * kFrameSize, SEEK_SET) != 0) return false;
    const std::size_t written = std::fwrite(in, 1, kFrameSize, file_);
    return std::fflush(file_) == 0 && written == kFrameSize;
}

bool Memcard::writeFrameOrRestore(unsigned frame, const std::uint8_t* bytes, const std::uint8_t* before) {
    if (writeFrame(frame, bytes)) return true;
    if (file_ != nullptr && frame < kFrames) static_cast<void>(writeFrame(frame, before));
    return false;
}

psx::input::CardSnapshot Memcard::snapshot() {
    std::string at = path_;
    if (file_ != nullptr) {
        std::fflush(file_);
    } else {
        at = resolvePath(game != nullptr ? game->hostIdentity() : psx::game::HostIdentity{});
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(at, error);
        // An empty file is a card not yet formatted: the first use formats it, as it does a missing one.
        const bool empty = status.type() == std::filesystem::file_type::regular &&
                           std::filesystem::file_size(at, error) == 0 && !error;
        if (status.type() == std::filesystem::file_type::not_found ||
            status.type() == std::filesystem::file_type::none || empty) {
            psx::input::CardSnapshot fresh;
            fresh.image = formattedDirectory();
            fresh.image.resize(kImageSize, 0);
            fresh.identity.kind = 2;
            const tallow::content::Sha256Digest digest = tallow::content::sha256(fresh.image);
            std::memcpy(fresh.identity.digest.data(), digest.data(), fresh.identity.digest.size());
            return fresh;
        }
    }
    std::vector<std::uint8_t> bytes(kImageSize);
    std::size_t got = 0;
    if (std::FILE* in = std::fopen(at.c_str(), "rb")) {
        got = std::fread(bytes.data(), 1, bytes.size(), in);
        std::fclose(in);
    }
    if (got == 0) {
        tallow::error("card", "cannot read the card image {}", at);
        return {};
    }
    bytes.resize(got);
    psx::input::CardSnapshot snap;
    snap.identity.kind = 2;
    const tallow::content::Sha256Digest digest = tallow::content::sha256(bytes);
    std::memcpy(snap.identity.digest.data(), digest.data(), snap.identity.digest.size());
    snap.image = std::move(bytes);
    return snap;
}

void Memcard::install() {
    game->hle.deviceAdd("bu");
}

void Memcard::restoreScanCursor(const char* pattern, unsigned cursor) {
    scanPattern.fill(0);
    // A longer pattern is cut to what the cursor keeps; the buffer stays NUL-terminated.
    std::memcpy(scanPattern.data(), pattern, ::strnlen(pattern, scanPattern.size() - 1));
    scanCursor = cursor;
}

bool Memcard::replaceImage(std::span<const std::uint8_t> image, std::string& error) {
    init();
    if (file_ == nullptr) {
        error = "the memory card is not open (" + path_ + "), so its image cannot be replaced";
        return false;
    }
    if (image.size() != kImageSize) {
        error = tallow::format("a card image is {} bytes; {} were given", kImageSize, image.size());
        return false;
    }
    std::string previous(kImageSize, '\0');
    for (unsigned frame = 0; frame < kFrames; ++frame) {
        if (!readFrame(frame, reinterpret_cast<std::uint8_t*>(previous.data()) + frame * kFrameSize)) {
            error = tallow::format("memory card frame {} of 1024 could not be read from {}", frame, path_);
            return false;
        }
    }
    // A state taken on this very card changes nothing, and must not push out the card kept by an earlier load.
    if (std::memcmp(previous.data(), image.data(), kImageSize) == 0) return true;
    std::string reason;
    const std::string kept = path_ + ".before-state";
    if (!psx::platform::replaceFile(kept, previous, reason)) {
        error = tallow::format("the card {} could not be kept as {} before the state replaced it: {}", path_, kept,
                               reason);
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    const bool replaced = psx::platform::replaceFile(
        path_, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), reason);
    std::string why;
    if (!openFile("r+b", why)) {
        error = tallow::format("the card file {} could not be opened again after {}: {}", path_,
                               replaced ? "the state replaced it" : "a failed replacement", why);
        return false;
    }
    if (!replaced) {
        error = tallow::format("the card {} could not be replaced: {}", path_, reason);
        return false;
    }
    return true;
}
