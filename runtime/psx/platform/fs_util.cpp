/*
 * Checks, creates, writes, reads and finds host files, reporting failures through return values
 * and error text. Paths beneath scratch/ are handed to the scratch routines, while other paths
 * mostly use the standard library or system calls directly. With the scratch routines, errno of 0
 * after a failure means the path rule refused it, so errno has to be tested before another call
 * can change it.
 */
#include "psx/platform/fs_util.h"

#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string lowered(std::string text) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

bool Fs::exists(const std::string& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    // A status that cannot be obtained, for instance behind a folder without search permission,
    // counts as absent.
    if (ec) return false;
    return fs::status_known(status) && status.type() != fs::file_type::not_found;
}

bool Fs::ensureParentDirs(const std::string& path) {
    std::string refusal;
    return ensureParentDirs(path, refusal);
}

bool Fs::ensureParentDirs(const std::string& path, std::string& refusal) {
    refusal.clear();
    if (psx::platform::beneathScratch(path)) {
        std::string error;
        if (psx::platform::makeParentFolders(path, error)) return true;
        // Any other failure leaves `refusal` empty, which is how the caller tells the two apart.
        if (errno == 0) refusal = error;
        return false;
    }
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // The error code decides, since create_directories also returns false when the folders were
    // already there.
    return !ec;
}

bool Fs::writeFile(const std::string& path, const void* data, std::size_t size, std::string& error) {
    // The folders and the file go through the routine of scratch_path.h: beneath scratch/ no link is
    // followed and a path the rule refuses is answered in the rule's words (errno 0); elsewhere both are
    // made and opened as given. The file itself is truncated and rewritten in place.
    std::string why;
    if (!psx::platform::makeParentFolders(path, why)) {
        error = errno == 0 ? why : "cannot create the directory for '" + path + "'";
        return false;
    }
    std::FILE* out = psx::platform::openStreamForWriting(path, false, why);
    if (out == nullptr) {
        error = errno == 0 ? why : "cannot open '" + path + "' for writing";
        return false;
    }
    // An empty file skips fwrite, so `data` may be null when `size` is 0.
    bool wrote = size == 0 || std::fwrite(data, 1, size, out) == size;
    // Buffered bytes may reach the file only at the close, so a full disk can show up here after
    // fwrite reported success.
    if (std::fclose(out) != 0) wrote = false;
    if (!wrote) {
        // Text from the removal goes to `why` and is dropped; the caller hears about the failed
        // write.
        psx::platform::removeFile(path, why);
        error = "writing " + std::to_string(size) + " bytes to '" + path + "' failed";
        return false;
    }
    return true;
}

bool Fs::replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error) {
    if (psx::platform::beneathScratch(path)) {
        // A path the rule refuses is answered in the rule's words (errno 0); a folder not made is told as
        // below, and any later failure (the file beside it not made included) as a failed write with the
        // routine's sentence for its reason.
        std::string why;
        if (!psx::platform::makeParentFolders(path, why)) {
            error = errno == 0 ? why : "cannot create the directory for '" + path + "': " + std::strerror(errno);
            return false;
        }
        if (psx::platform::replaceFile(path, {static_cast<const char*>(data), size}, why)) return true;
        error = errno == 0 ? why : "writing " + std::to_string(size) + " bytes to '" + path + "' failed: " + why;
        return false;
    }
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            error = "cannot create the directory for '" + path + "': " + ec.message();
            return false;
        }
    }
    // mkostemp replaces the six X characters in this string, so `name` later holds the real file
    // name. Staying in the target's directory keeps both names on one file system, which rename
    // needs.
    std::string name = path + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file beside '" + path + "': " + std::strerror(errno);
        return false;
    }
    const char* at = static_cast<const char*>(data);
    std::size_t left = size;
    // Holds the first error number, because the later close and unlink calls can overwrite errno.
    int failure = 0;
    while (left > 0 && failure == 0) {
        // A short write is normal: if 4 of 10 bytes are taken, the next pass offers the remaining
        // 6. An interrupted call is repeated, and a result of 0 becomes EIO so that the loop
        // cannot spin.
        const ssize_t wrote = ::write(fd, at, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            failure = wrote < 0 ? errno : EIO;
            break;
        }
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    // The flush comes before the rename, so the final name is not given to contents that are still
    // unwritten.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed on the failure path too, and a close error is kept only if nothing
    // failed earlier.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(name.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(name.c_str());
        error =
            "writing " + std::to_string(size) + " bytes to '" + path + "' failed: " + std::strerror(failure);
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Fs::readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!in.is_open()) {
        error = "cannot open '" + path + "' for reading";
        return std::nullopt;
    }
    // The stream was opened at its end, so this position is the file's size.
    std::streamoff end = in.tellg();
    if (end < 0) {
        error = "cannot size '" + path + "'";
        return std::nullopt;
    }
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes;
    if (end == 0) return bytes;
    bytes.resize(static_cast<std::size_t>(end));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(end));
    // Catches a file that became shorter after it was sized.
    if (!in || in.gcount() != static_cast<std::streamsize>(end)) {
        error = "read of '" + path + "' failed part way through";
        return std::nullopt;
    }
    return bytes;
}

std::string Fs::findFirstWithExtension(const std::string& directory, const std::string& extension) {
    const std::string wanted = lowered(extension);
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return {};
    std::string first;
    for (fs::directory_iterator end; it != end;) {
        // Separate from `ec`, so an entry whose type cannot be read is skipped without ending the
        // search.
        std::error_code status_ec;
        // is_regular_file follows a symbolic link to what it names.
        if (it->is_regular_file(status_ec) && !status_ec && lowered(it->path().extension().string()) == wanted) {
            if (!first.empty()) {
                tallow::warn("fs", "multiple {} candidates in {}; using {}", extension, directory, first);
                break;
            }
            first = (fs::path(directory) / it->path().filename()).string();
        }
        it.increment(ec);
        // A listing that fails midway still returns a match found before the failure.
        if (ec) break;
    }
    return first;
}
