#pragma once
// Per-user directories by the XDG base-directory conventions, private directory creation and atomic
// file replacement.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallow::platform {

struct Environment {
    std::string_view home;
    std::string_view xdg_config_home;
    std::string_view xdg_data_home;
    std::string_view xdg_cache_home;
    std::string_view xdg_state_home;
    std::string_view xdg_runtime_dir;
};

std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view app, Environment env);
std::optional<std::filesystem::path> resolve_data_directory(std::string_view app, Environment env);
std::optional<std::filesystem::path> resolve_cache_directory(std::string_view app, Environment env);
std::optional<std::filesystem::path> resolve_state_directory(std::string_view app, Environment env);
std::optional<std::filesystem::path> resolve_runtime_directory(std::string_view app, Environment env);

std::optional<std::filesystem::path> user_data_directory(std::string_view app);
bool set_user_data_directory(std::filesystem::path dir);
// Creates `dir` (absolute) and its missing parents, and gives the directory mode 0700, also when it
// already existed.
bool ensure_user_data_directory(const std::filesystem::path& dir, std::string& error);

// Replaces `path` with `bytes` so that a reader sees either the old or the new file, never a mix.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, std::string& error);

// The step of a replacement that failed.
enum class ReplaceStep : std::uint8_t { none, create, write, rename };

// write_file_atomically for a file its writer goes on growing: `path` is replaced by `bytes` the same
// way, and the new file stays open. Returns its descriptor, positioned at its end and owned by the
// caller; on failure -1 with `error` set, `failed` (when given) naming the step, and nothing left behind.
int replace_file_keeping_open(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                              ReplaceStep* failed = nullptr);

// Writes every byte, retrying short and interrupted writes; false when the descriptor refuses.
bool write_all(int fd, const void* data, std::size_t size);

std::optional<std::filesystem::path> executable_path();

} // namespace tallow::platform

extern "C" {
const char* tallow_platform_user_data_directory(const char* app);
bool tallow_platform_set_user_data_directory(const char* dir);
bool tallow_platform_ensure_user_data_directory(const char* app);
}
