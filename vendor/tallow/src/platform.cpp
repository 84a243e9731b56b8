/*
 * Works out per-user directories from environment values, creates the user data directory, and
 * replaces files through a temporary and a rename. The resolve functions compute paths from the
 * Environment they are given without touching the disk, while user_data_directory reads the
 * process environment and honours a mutex-guarded override. Failures come back as empty optionals,
 * false or -1, some with an error text. The C functions at the end wrap the user data directory
 * calls.
 */
#include "tallow/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace tallow::platform {
namespace {

std::mutex g_override_mutex;
// Empty means no override. Guarded by g_override_mutex.
fs::path g_override;

// Accepts a single plain path component: without slashes, and with "." and ".." refused, the
// joined path stays directly below its base.
bool valid_child(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> child(const fs::path& base, std::string_view name) {
    // A relative base is refused, since its meaning would change with the working directory.
    if (base.empty() || !base.has_root_directory() || !valid_child(name)) return std::nullopt;
    return base / fs::path(std::string(name));
}

// With app "demo", xdg "/x" gives /x/demo, while an empty or relative xdg falls back to a path
// such as /home/u/.config/demo. A bad app name fails both ways.
std::optional<fs::path> first_of(std::string_view app, std::string_view xdg, const fs::path& fallback) {
    if (auto p = child(fs::path(std::string(xdg)), app)) return p;
    return child(fallback, app);
}

fs::path home_join(std::string_view home, const char* rest) {
    // The empty path makes child return nothing, so a missing home yields no directory rather than
    // a relative one.
    if (home.empty()) return {};
    return fs::path(std::string(home)) / rest;
}

} // namespace

std::optional<fs::path> resolve_user_data_directory(std::string_view app, Environment env) {
    return first_of(app, env.xdg_config_home, home_join(env.home, ".config"));
}

std::optional<fs::path> resolve_data_directory(std::string_view app, Environment env) {
    return first_of(app, env.xdg_data_home, home_join(env.home, ".local/share"));
}

std::optional<fs::path> resolve_cache_directory(std::string_view app, Environment env) {
    return first_of(app, env.xdg_cache_home, home_join(env.home, ".cache"));
}

std::optional<fs::path> resolve_state_directory(std::string_view app, Environment env) {
    return first_of(app, env.xdg_state_home, home_join(env.home, ".local/state"));
}

std::optional<fs::path> resolve_runtime_directory(std::string_view app, Environment env) {
    // The fallback is built from the real user id, for example /run/user/1000/demo; whether it
    // exists is not checked.
    return first_of(app, env.xdg_runtime_dir, fs::path("/run/user/" + std::to_string(getuid())));
}

std::optional<fs::path> user_data_directory(std::string_view app) {
    {
        std::lock_guard lock(g_override_mutex);
        // The override is returned as it stands: app is neither appended nor checked.
        if (!g_override.empty()) return g_override;
    }
    Environment env;
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    env.home = home ? home : "";
    env.xdg_config_home = config ? config : "";
    return resolve_user_data_directory(app, env);
}

// An empty path clears the override; a relative one is refused and leaves the current override in
// place.
bool set_user_data_directory(fs::path dir) {
    if (!dir.empty() && !dir.is_absolute()) return false;
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(dir);
    return true;
}

bool ensure_user_data_directory(const fs::path& dir, std::string& error) {
    if (dir.empty() || !dir.is_absolute()) {
        error = "directory must be an absolute path";
        return false;
    }
    std::error_code ec;
    // Follows symbolic links, so a link to a directory counts as one.
    auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) {
        std::error_code create_ec;
        // Creates missing parents too, but the chmod below applies to the last directory alone.
        fs::create_directories(dir, create_ec);
        if (create_ec) {
            error = create_ec.message();
            return false;
        }
    } else if (!fs::is_directory(st)) {
        error = ec ? ec.message() : "path exists but is not a directory";
        return false;
    }
    // Made private whether it was created here or found: what it holds is one user's own.
    if (::chmod(dir.c_str(), 0700) != 0) {
        error = "could not apply private directory permissions";
        return false;
    }
    return true;
}

// write may take fewer bytes than asked, so the loop advances by what was accepted. An interrupted
// call is retried, and a zero return counts as failure so the loop cannot spin forever.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Both forms of a replacement. The new file is closed before the rename unless the caller keeps it;
// the result is then its descriptor, else 0 (and -1 on failure in either case).
int replace_file(const fs::path& path, std::string_view bytes, bool keep_open, std::string& error,
                 ReplaceStep* failed) {
    auto step = [&](ReplaceStep s) {
        if (failed != nullptr) *failed = s;
    };
    step(ReplaceStep::none);
    // A unique temporary created exclusively (a planted link at a fixed name cannot redirect it), in
    // the same directory so that the rename stays on one file system.
    std::string tmp = path.string() + ".tmp.XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    // mkostemp creates the file with mode 0600, and the replacement keeps that mode whatever the
    // old file had.
    int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        step(ReplaceStep::create);
        error = "could not create " + tmp;
        return -1;
    }
    // From here tmp holds the real name, which the unlink and the error texts rely on.
    tmp.assign(name.data());
    // Each failure after creation leaves through here: the temporary is removed and the target is
    // left as it was.
    auto fail = [&](ReplaceStep s, std::string text) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        step(s);
        error = std::move(text);
        return -1;
    };
    if (!write_all(fd, bytes.data(), bytes.size())) return fail(ReplaceStep::write, "could not write " + tmp);
    // Flushed before the rename, so that the new name cannot come to refer to bytes that never
    // reached the disk.
    bool synced = ::fsync(fd) == 0;
    if (!keep_open) {
        bool closed = ::close(fd) == 0;
        // Keeps fail from closing the number again; another thread may already have been given it
        // for a different file.
        fd = -1;
        synced = synced && closed;
    }
    if (!synced) return fail(ReplaceStep::write, "could not flush " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(ReplaceStep::rename, "could not replace " + path.string());
    // The directory is left unsynchronised: the file's bytes are on the disk before the rename, so a
    // crash leaves the old file or the new one whole, and a save costs one flush, not two.
    return keep_open ? fd : 0;
}

} // namespace

bool write_file_atomically(const fs::path& path, std::string_view bytes, std::string& error) {
    return replace_file(path, bytes, false, error, nullptr) == 0;
}

// On success the caller owns the descriptor and must close it. It still refers to the new file
// after the rename, positioned at the end of the bytes written.
int replace_file_keeping_open(const fs::path& path, std::string_view bytes, std::string& error,
                              ReplaceStep* failed) {
    return replace_file(path, bytes, true, error, failed);
}

// Relies on the Linux /proc file system; without it the result is empty.
std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

} // namespace tallow::platform

extern "C" {

const char* tallow_platform_user_data_directory(const char* app) {
    // The returned pointer stays valid until the same thread's next successful call, or until that
    // thread ends. Callers that need it longer must copy it.
    thread_local std::string held;
    if (!app) return nullptr;
    auto dir = tallow::platform::user_data_directory(app);
    if (!dir) return nullptr;
    held = dir->string();
    return held.c_str();
}

// Null clears the override, as an empty path does.
bool tallow_platform_set_user_data_directory(const char* dir) {
    return tallow::platform::set_user_data_directory(dir ? fs::path(dir) : fs::path());
}

bool tallow_platform_ensure_user_data_directory(const char* app) {
    if (!app) return false;
    auto dir = tallow::platform::user_data_directory(app);
    if (!dir) return false;
    // The reason for a failure is dropped here; C callers get only the result.
    std::string error;
    return tallow::platform::ensure_user_data_directory(*dir, error);
}
}
