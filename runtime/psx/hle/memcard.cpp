// The card image and its host file: opening, creating and formatting, frame reads and flushed frame
// writes, and snapshots for the pad recorder.
#include "psx/hle/memcard.h"

#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/platform/fs_util.h"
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

bool Memcard::openFile(bool create) {
    if (!create) {
        file_ = std::fopen(path_.c_str(), "r+be");
        return file_ != nullptr;
    }
    // Created as "w+b" would, through a link too, but never emptied: a file that is there and did not open
    // for update (write-only, say) does not open here either, and one that appeared meanwhile keeps its bytes.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    file_ = ::fdopen(fd, "r+b");
    if (file_ == nullptr) ::close(fd);
    return file_ != nullptr;
}

void Memcard::init() {
    if (file_ != nullptr || refused_) return;
    const psx::game::HostIdentity identity = game != nullptr ? game->hostIdentity() : psx::game::HostIdentity{};
    path_ = resolvePath(identity);
    static_cast<void>(Fs::ensureParentDirs(path_));

    if (!openFile(false) && !openFile(true)) {
        tallow::error("card", "FAILED to open/create card image: {}", path_);
        return;
    }

    std::fseek(file_, 0, SEEK_END);
    const long size = std::ftell(file_);
    // A file that holds bytes and does not start as a card image is someone's data: formatting would
    // overwrite its first 2048 bytes. It is refused whole and never written. A new or empty file is padded
    // to a whole card of zero frames below and then formatted.
    if (size > 0) {
        std::uint8_t header[2] = {};
        std::fseek(file_, 0, SEEK_SET);
        if (std::fread(header, 1, 2, file_) != 2 || header[0] != 'M' || header[1] != 'C') {
            refuse(fmt::format("{} is not a memory card image (it does not start with \"MC\")", path_));
            return;
        }
    }
    if (size >= 0 && size < static_cast<long>(kImageSize)) {
        // 128-byte runs from the end, the last one starting at 130944 or later: a file whose size is a
        // multiple of 128 ends at exactly 131072 bytes.
        const std::uint8_t zeros[kFrameSize] = {};
        std::fseek(file_, 0, SEEK_END);
        long at = size;
        do {
            std::fwrite(zeros, 1, kFrameSize, file_);
            at += kFrameSize;
        } while (at - static_cast<long>(kFrameSize) < static_cast<long>(kImageSize - kFrameSize));
        std::fflush(file_);
    }

    std::uint8_t header[kFrameSize] = {};
    std::fseek(file_, 0, SEEK_SET);
    const std::size_t got = std::fread(header, 1, kFrameSize, file_);
    if (got < 2 || header[0] != 'M' || header[1] != 'C') {
        const std::vector<std::uint8_t> directory = formattedDirectory();
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(directory.data(), 1, directory.size(), file_);
        std::fflush(file_);
        tallow::info("card", "formatted blank card image (MC header + 15 free dir entries)");
    }
    tallow::info("card", "{} ({} frames / 128 KB)", path_, kFrames);
}

void Memcard::refuse(const std::string& why) {
    std::fclose(file_);
    file_ = nullptr;
    refused_ = true;
    tallow::error("card", "{}: it is left as it is, and the game goes on with no memory card", why);
}

bool Memcard::readImage(std::uint8_t* out, std::string& error) {
    for (unsigned frame = 0; frame < kFrames; ++frame) {
        if (!readFrame(frame, out + frame * kFrameSize)) {
            error = tallow::format("memory card frame {} of 1024 could not be read from {}", frame, path_);
            return false;
        }
    }
    return true;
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

std::string Memcard::location() const {
    // The folders' links resolved, so that the keep-copy's writers, which keep a path under scratch/ from
    // going through a link, write in the folder the card's path leads to (the card itself is replaced at
    // its own resolved path). A link named as the card is kept as its last part: the keep-copy lies beside
    // that link, not beside the file it names.
    if (path_.empty()) return path_;
    const std::filesystem::path given(path_);
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::canonical(given.has_parent_path() ? given.parent_path() : std::filesystem::path("."), error);
    if (error) return path_;
    return (folder / given.filename()).string();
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
    if (!readImage(reinterpret_cast<std::uint8_t*>(previous.data()), error)) return false;
    // A state taken on this very card changes nothing, and must not push out the card kept by an earlier load.
    if (std::memcmp(previous.data(), image.data(), kImageSize) == 0) return true;
    // The card file as opened: a link named as the card is followed to the file it names.
    std::error_code resolved;
    const std::filesystem::path cardFile = std::filesystem::canonical(path_, resolved);
    if (resolved) {
        error = tallow::format("the card {} could not be found for its replacement: {}", path_, resolved.message());
        return false;
    }
    std::string reason;
    const std::string kept = location() + ".before-state";
    if (!psx::platform::replaceFile(kept, previous, reason)) {
        error = tallow::format("the card {} could not be kept as {} before the state replaced it: {}", path_, kept,
                               reason);
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    const bool replaced = psx::platform::replaceFile(
        cardFile.string(), std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), reason);
    if (!openFile(false)) {
        error = tallow::format("the card file {} could not be opened again after {}: {}", path_,
                               replaced ? "the state replaced it" : "a failed replacement", std::strerror(errno));
        return false;
    }
    if (!replaced) {
        error = tallow::format("the card {} could not be replaced: {}", path_, reason);
        return false;
    }
    return true;
}
