/*
 * Opens, creates, removes and replaces files by path, holding paths beneath scratch/ to a rule
 * against links. Each path is first split as text; a ruled one is then walked folder by folder
 * through descriptors, and the last step is made relative to the folder reached, so it cannot be
 * led elsewhere by a later change to the names above it. Other paths go to the ordinary calls as
 * given. A replacement keeps its folder descriptor from open to the end, so the temporary, the
 * rename and the cleanup all act in one folder; open must succeed before write, and a commit ends
 * the sequence.
 */
#include "psx/platform/scratch_path.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace psx::platform {
// The helpers' own namespace keeps their names apart from other files compiled in the same batch.
namespace scratch_walk {
namespace {

constexpr std::string_view kRule = "a path under scratch/ must not go through a link";
// Bounds the search for a free temporary name; a name already taken uses up one attempt.
constexpr int kTemporaryAttempts = 64;

// A descriptor closed with its holder.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    // A copy would make two holders close the same number, so ownership can move but not be
    // shared.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; from here the caller must close it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held before taking the new descriptor; with no argument it just closes. Minus
    // one marks an empty holder, which makes a second reset harmless.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string inQuotes(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

std::string reason(int err) {
    return std::strerror(err);
}

// Sets the sentence and errno (0: the rule refused the path) and answers false.
bool fail(std::string& error, int err, std::string sentence) {
    // The sentence is stored first and errno set last, so that freeing or moving strings cannot
    // disturb the value the caller reads.
    error = std::move(sentence);
    errno = err;
    return false;
}

bool refuse(std::string& error, std::string sentence) {
    return fail(error, 0, std::move(sentence));
}

// A path split at its slashes, without empty and "." parts.
struct Split {
    std::vector<std::string> parts;
    bool ruled = false; // beneath scratch/
    bool climbs = false; // has a ".." part
};

// Works on the text alone and touches no file. For example "./scratch//a/../b" gives the parts
// scratch, a, .., b and sets both ruled and climbs, while "/scratch/a" is not ruled because it is
// absolute, and "scratch" alone is not ruled because nothing lies beneath it.
Split split(std::string_view path) {
    Split s;
    const bool relative = !path.empty() && path.front() != '/';
    std::size_t at = 0;
    while (at <= path.size()) {
        // Without a further slash, find gives npos and min turns that into the end of the path.
        // For "scratch/a" (9 characters) the first part ends at 7, the second runs from 8 to 9,
        // and `at` becomes 10, which ends the loop.
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            s.parts.emplace_back(part);
            if (part == "..") s.climbs = true;
        }
        at = slash + 1;
    }
    s.ruled = relative && s.parts.size() >= 2 && s.parts.front() == "scratch";
    return s;
}

std::string linkThrough(const std::string& path, const std::string& walked) {
    return inQuotes(path) + " goes through " + inQuotes(walked) + ", which is a link; " + std::string(kRule);
}

std::string leafLink(const std::string& path) {
    return inQuotes(path) + " is a link; " + std::string(kRule);
}

// With check the walk changes nothing on disk and stops at the first missing folder; with make it
// creates missing folders and goes on.
enum class Walk { check, make };

// Opens (and with Walk::make, first makes) the folder `name` beneath `dir`, never through a link, and moves
// `dir` to it. With Walk::check a missing folder sets `absent` instead.
bool stepInto(Fd& dir, const std::string& name, const std::string& walked, const std::string& path, Walk how,
              bool last, bool& absent, std::string& error) {
    const std::string linked = last ? leafLink(path) : linkThrough(path, walked);
    // Two rounds are enough for the usual case: the first finds the folder missing and makes it,
    // the second examines and opens it. If it has vanished again by then, the loop ends and ENOENT
    // is reported.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // errno is copied before the sentence is built, because the string work and strerror
            // may change it.
            const int err = errno;
            if (err != ENOENT) return fail(error, err, inQuotes(walked) + " cannot be examined: " + reason(err));
            if (how == Walk::check) {
                absent = true;
                return true;
            }
            // EEXIST is no failure here: someone else made the name in between, and the next round
            // examines it like any other, so a link put there is still refused.
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                const int made = errno;
                return fail(error, made,
                            "cannot make the folder " + inQuotes(walked) + " for " + inQuotes(path) + ": " + reason(made));
            }
            continue; // examine what is there now
        }
        if (S_ISLNK(st.st_mode)) return refuse(error, linked);
        if (!S_ISDIR(st.st_mode))
            return fail(error, ENOTDIR, inQuotes(path) + " goes through " + inQuotes(walked) + ", which is not a folder");
        // O_PATH gives a descriptor that serves as a starting point for the next *at call and
        // needs no read permission on the folder.
        Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!next.valid()) {
            const int err = errno;
            // A folder swapped for a link after it was examined does not open as a folder.
            if (err == ENOTDIR || err == ELOOP) return refuse(error, linked);
            return fail(error, err, inQuotes(walked) + " cannot be opened: " + reason(err));
        }
        // Checks the object that was really opened, since the earlier examination was of a name
        // that may have changed meaning since.
        if (::fstat(next.get(), &opened) != 0 || !S_ISDIR(opened.st_mode))
            return refuse(error, linked);
        // The assignment closes the parent's descriptor, which was needed up to here as the base
        // of the lookups.
        dir = std::move(next);
        return true;
    }
    return fail(error, ENOENT, "cannot make the folder " + inQuotes(walked) + " for " + inQuotes(path));
}

// The folder scratch/ itself, made with Walk::make when missing; it is opened as the developer made it,
// a link or not.
bool openRoot(const std::string& path, Walk how, Fd& root, bool& absent, std::string& error) {
    // Same two rounds as stepInto: a failed open may make the folder, and the second open picks it
    // up, whoever made it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        root.reset(::open("scratch", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.valid()) return true;
        const int err = errno;
        if (err != ENOENT) return fail(error, err, "'scratch' cannot be opened: " + reason(err));
        if (how == Walk::check) {
            absent = true;
            return true;
        }
        if (::mkdir("scratch", 0777) != 0 && errno != EEXIST) {
            const int made = errno;
            return fail(error, made, "cannot make the folder 'scratch' for " + inQuotes(path) + ": " + reason(made));
        }
    }
    return fail(error, ENOENT, "cannot make the folder 'scratch' for " + inQuotes(path));
}

// Walks a ruled path from scratch/ through its first `depth` parts (scratch itself is the first) and leaves
// `dir` on the last of them. With Walk::check a missing part sets `absent`.
bool walk(const std::string& path, const Split& s, std::size_t depth, Walk how, Fd& dir, bool& absent,
          std::string& error) {
    // `depth` lets callers choose where to stop. For "scratch/a/b.txt" there are 3 parts: depth 2
    // leaves `dir` on scratch/a with b.txt for the caller, and depth 3 would enter the last part
    // as a folder too. When `absent` comes back true the result is still true, but `dir` stands on
    // the last folder that exists, so callers must test `absent` before using it.
    absent = false;
    // Refused before anything is opened or made, so a path with ".." leaves no folders behind.
    if (s.climbs) return refuse(error, inQuotes(path) + " has a '..' part; a path under scratch/ must stay beneath it");
    if (!openRoot(path, how, dir, absent, error)) return false;
    if (absent) return true;
    std::string walked = "scratch";
    // Starts at 1 because openRoot has already opened part 0. Only a walk to full depth can pass
    // `last` as true, which changes the wording of a refusal to name the path itself.
    for (std::size_t i = 1; i < depth; ++i) {
        walked += "/" + s.parts[i];
        if (!stepInto(dir, s.parts[i], walked, path, how, i + 1 == s.parts.size(), absent, error)) return false;
        if (absent) return true;
    }
    return true;
}

// The folder that holds the last component of `path`, made when missing, and that component's name. For a
// path the rule does not cover: its folders made as given and the folder opened following links.
bool openFolderOf(const std::string& path, Fd& folder, std::string& leaf, std::string& error) {
    const Split s = split(path);
    if (s.ruled) {
        bool absent = false;
        if (!walk(path, s, s.parts.size() - 1, Walk::make, folder, absent, error)) return false;
        leaf = s.parts.back();
        return true;
    }
    const std::filesystem::path p(path);
    // A path ending in a slash has an empty filename, so "a/" is refused here before any folder is
    // made.
    leaf = p.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return fail(error, EISDIR, inQuotes(path) + " names no file");
    const std::filesystem::path parent = p.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(error, ec.value(), "cannot make the folder for " + inQuotes(path) + ": " + ec.message());
    }
    // A bare name has no parent path, so its folder is the working directory.
    folder.reset(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        const int err = errno;
        return fail(error, err, "the folder of " + inQuotes(path) + " cannot be opened: " + reason(err));
    }
    return true;
}

// The leaf of a ruled path must not be a link, whatever writes it.
bool leafIsNoLink(int folder, const std::string& leaf, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        // A missing leaf is fine: there is no link to follow.
        if (err == ENOENT) return true;
        return fail(error, err, inQuotes(path) + " cannot be examined: " + reason(err));
    }
    if (S_ISLNK(st.st_mode)) return refuse(error, leafLink(path));
    return true;
}

// Builds names such as "b.txt.tmp.k3ZqP0". The name need not be unique, as the exclusive create in
// Replacement::open detects a clash and asks for another.
std::string temporaryName(const std::string& leaf) {
    static std::atomic<std::uint64_t> made{0};
    // Each thread has its own generator, so no lock is needed. The process id and the counter go
    // into the seed to keep processes and threads apart even where random_device gives equal
    // values.
    thread_local std::mt19937_64 random{std::random_device{}() ^ (std::uint64_t(::getpid()) << 32) ^ made.fetch_add(1)};
    // 62 letters and digits; the array also holds the closing NUL, which is why the index is taken
    // modulo its size less one.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = leaf + ".tmp.";
    for (int i = 0; i < 6; ++i)
        name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    return name;
}

// `path` with its last part replaced by `name`, for sentences.
std::string beside(const std::string& path, const std::string& name) {
    // "scratch/a/b.txt" with the name "t" gives "scratch/a/t"; a path without a slash gives just
    // the name.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

bool writeAll(int fd, std::string_view bytes) {
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6. An interrupted call is repeated, and empty input succeeds without a call.
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the caller to report.
            if (wrote == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

} // namespace
} // namespace scratch_walk

bool beneathScratch(std::string_view path) {
    using namespace scratch_walk;
    return split(path).ruled;
}

bool reachableWithoutLinks(const std::string& path, std::string& error) {
    using namespace scratch_walk;
    const Split s = split(path);
    if (!s.ruled) return true;
    Fd folder;
    bool absent = false;
    // Walks to the folder above the last part, then looks at the last part separately, since it
    // may be a file that the walk could not enter.
    if (!walk(path, s, s.parts.size() - 1, Walk::check, folder, absent, error)) return false;
    if (absent) return true;
    return leafIsNoLink(folder.get(), s.parts.back(), path, error);
}

bool makeFolders(const std::string& path, std::string& error) {
    using namespace scratch_walk;
    const Split s = split(path);
    if (s.ruled) {
        Fd folder;
        bool absent = false;
        // Full depth, because here the last part is a folder to be made as well.
        return walk(path, s, s.parts.size(), Walk::make, folder, absent, error);
    }
    if (s.parts.size() == 1 && s.parts.front() == "scratch") {
        Fd root;
        bool absent = false;
        return openRoot(path, Walk::make, root, absent, error);
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(error, ec.value(), "cannot make the folder " + inQuotes(path) + ": " + ec.message());
    return true;
}

bool makeParentFolders(const std::string& path, std::string& error) {
    using namespace scratch_walk;
    const Split s = split(path);
    if (s.ruled) {
        Fd folder;
        bool absent = false;
        // One part short of the full depth, so the file's own name is neither made nor examined.
        return walk(path, s, s.parts.size() - 1, Walk::make, folder, absent, error);
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(error, ec.value(), "cannot make the folder for " + inQuotes(path) + ": " + ec.message());
    return true;
}

bool removeFile(const std::string& path, std::string& error) {
    using namespace scratch_walk;
    const Split s = split(path);
    if (!s.ruled) {
        if (::unlink(path.c_str()) == 0) return true;
        const int err = errno;
        return fail(error, err, "cannot remove " + inQuotes(path) + ": " + reason(err));
    }
    Fd folder;
    bool absent = false;
    if (!walk(path, s, s.parts.size() - 1, Walk::check, folder, absent, error)) return false;
    // For a removal a missing folder is a failure, reported with the same ENOENT as a missing
    // file.
    if (absent) return fail(error, ENOENT, "cannot remove " + inQuotes(path) + ": " + reason(ENOENT));
    // Without AT_REMOVEDIR unlinkat does not remove a folder.
    if (::unlinkat(folder.get(), s.parts.back().c_str(), 0) == 0) return true;
    const int err = errno;
    return fail(error, err, "cannot remove " + inQuotes(path) + ": " + reason(err));
}

int openFile(const std::string& path, int flags, mode_t mode, std::string& error) {
    using namespace scratch_walk;
    const Split s = split(path);
    if (!s.ruled) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) {
            const int err = errno;
            fail(error, err, "cannot open " + inQuotes(path) + ": " + reason(err));
        }
        return fd;
    }
    Fd folder;
    bool absent = false;
    // Uses check, so that opening with O_CREAT may create the file but never the folders above it.
    if (!walk(path, s, s.parts.size() - 1, Walk::check, folder, absent, error)) return -1;
    if (absent) {
        fail(error, ENOENT, "cannot open " + inQuotes(path) + ": " + reason(ENOENT));
        return -1;
    }
    // Non-blocking, so that a FIFO planted under the name cannot stall the open: opened for writing with no
    // reader it fails at once, and otherwise it is refused below.
    Fd file(::openat(folder.get(), s.parts.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!file.valid()) {
        const int err = errno;
        // The open is relative to a folder already reached and carries O_NOFOLLOW, so ELOOP means
        // the last part is a link; it is reported as a refusal, with errno 0.
        if (err == ELOOP) {
            refuse(error, leafLink(path));
        } else {
            fail(error, err, "cannot open " + inQuotes(path) + ": " + reason(err));
        }
        return -1;
    }
    // Examines the descriptor, not the name, so the answer is about the file that was opened.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, EINVAL, inQuotes(path) + " is not a regular file");
        return -1;
    }
    // Takes back the non-blocking flag added above unless the caller asked for it. The other
    // status flags, such as O_APPEND, are read first and kept.
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(file.get(), F_GETFL);
        if (status >= 0) ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    // Released so that the holder's destructor does not close what the caller receives.
    return file.release();
}

int openForWriting(const std::string& path, bool append, std::string& error) {
    using namespace scratch_walk;
    return openFile(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666, error);
}

std::FILE* openStreamForWriting(const std::string& path, bool append, std::string& error) {
    using namespace scratch_walk;
    const int fd = openForWriting(path, append, error);
    if (fd < 0) return nullptr;
    // fdopen does not truncate, even with "wb"; openForWriting has already emptied the file. The
    // stream mode must agree with how the descriptor was opened.
    std::FILE* stream = ::fdopen(fd, append ? "ab" : "wb");
    // The stream did not take the descriptor over, so it is still ours to close, after errno has
    // been saved.
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        fail(error, err, "cannot open " + inQuotes(path) + " as a stream: " + reason(err));
    }
    return stream;
}

Replacement::~Replacement() {
    // Must come before the folder is closed, as the temporary is removed through that descriptor.
    abandon();
    if (folder_ >= 0) ::close(folder_);
}

bool Replacement::open(const std::string& path, std::string& error, mode_t mode) {
    using namespace scratch_walk;
    // An object can be used again: an unfinished replacement is dropped first, through the old
    // folder descriptor, and then that descriptor is closed.
    abandon();
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
    path_ = path;
    Fd folder;
    if (!openFolderOf(path, folder, leaf_, error)) return false;
    // The rename would replace a link and not follow it, so this check is there to refuse the path
    // early. For a path outside the rule, a link under the name is replaced by the new file and
    // its target is left alone.
    if (split(path).ruled && !leafIsNoLink(folder.get(), leaf_, path, error)) return false;
    std::string name;
    int err = 0;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        name = temporaryName(leaf_);
        // O_EXCL makes the create fail if the name exists in any form, so an existing file is
        // never opened or emptied.
        fd_ = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) break;
        err = errno;
        // A taken name is worth another try; other errors would come back for a new name too.
        if (err != EEXIST) break;
    }
    if (fd_ < 0) return fail(error, err, "could not create " + beside(path, name));
    // Stored after the create has succeeded, so a failed open leaves abandon with nothing to
    // remove.
    temp_ = name;
    folder_ = folder.release();
    return true;
}

bool Replacement::write(std::string_view bytes, std::string& error) {
    using namespace scratch_walk;
    if (fd_ < 0) return fail(error, EBADF, "could not write " + beside(path_, temp_));
    if (writeAll(fd_, bytes)) return true;
    return fail(error, errno, "could not write " + beside(path_, temp_));
}

bool Replacement::rename(std::string& error) {
    using namespace scratch_walk;
    // Both names lie in the same folder, so the replacement is a single step: a reader of the name
    // finds the old file or the new one, not a partial one.
    if (::renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) {
        const int err = errno;
        abandon();
        return fail(error, err, "could not replace " + path_);
    }
    // Cleared so that a later abandon, or the destructor, does not try to remove a name that is
    // gone.
    temp_.clear();
    // Make the rename itself last; a failure here leaves a correct file, so it is not reported.
    const int dir = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool Replacement::commit(std::string& error) {
    using namespace scratch_walk;
    if (fd_ < 0) return fail(error, EBADF, "could not flush " + beside(path_, temp_));
    bool flushed = ::fsync(fd_) == 0;
    int err = flushed ? 0 : errno;
    // close can report a write error that was held back, so its result counts too. It runs even
    // after a failed flush, and the first error is the one kept.
    if (::close(fd_) != 0 && flushed) {
        flushed = false;
        err = errno;
    }
    // The number is given up whether or not close succeeded; closing it again in abandon could hit
    // a descriptor another thread has just been given.
    fd_ = -1;
    if (!flushed) {
        // The name is copied out first because abandon clears it.
        const std::string temp = beside(path_, temp_);
        abandon();
        return fail(error, err, "could not flush " + temp);
    }
    return rename(error);
}

// Follows commit's order, flush before rename, so that the name cannot take on contents that were
// never flushed, but leaves out the close.
int Replacement::commitKeepingOpen(std::string& error) {
    using namespace scratch_walk;
    if (fd_ < 0) {
        fail(error, EBADF, "could not flush " + beside(path_, temp_));
        return -1;
    }
    if (::fsync(fd_) != 0) {
        const int err = errno;
        const std::string temp = beside(path_, temp_);
        abandon();
        fail(error, err, "could not flush " + temp);
        return -1;
    }
    // The member keeps owning the descriptor until the rename has succeeded, so that abandon still
    // closes it on failure.
    const int fd = fd_;
    if (::renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) {
        const int err = errno;
        abandon();
        fail(error, err, "could not replace " + path_);
        return -1;
    }
    // From here the caller owns the descriptor; without this the destructor would close it under
    // the caller.
    fd_ = -1;
    temp_.clear();
    // folder_ was opened with O_PATH, which fsync does not accept, so the folder is opened again
    // for reading to flush the new entry. A failure is ignored, since the rename has already taken
    // effect.
    const int dir = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return fd;
}

// Can be called in any state and more than once: after a commit or an earlier abandon there is no
// descriptor and no temporary name left to act on.
void Replacement::abandon() {
    using namespace scratch_walk;
    // Callers and the destructor run this after a failure, so closing and unlinking must not
    // overwrite the errno being reported.
    const int saved = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && folder_ >= 0) ::unlinkat(folder_, temp_.c_str(), 0);
    temp_.clear();
    errno = saved;
}

bool replaceFile(const std::string& path, std::string_view bytes, std::string& error) {
    using namespace scratch_walk;
    Replacement out;
    // The chain stops at the first failure, and `out` then removes its temporary as it is
    // destroyed, leaving the old file in place.
    return out.open(path, error) && out.write(bytes, error) && out.commit(error);
}

} // namespace psx::platform
