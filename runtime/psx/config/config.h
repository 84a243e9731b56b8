#pragma once
// The runtime's configuration: its core variables with their accessors, the start-up record, launch
// settings, the settings file, the configuration report with its environment audit, and run-only
// changes from the debug console.
//
// The accessor, not the variable, is the interface: each reads the effective value afresh, so a value
// changed at run time is seen by the next call.
#include "cpu/fallback_policy.h"
#include "cpu/override_differential_config.h"
#include "psx/present/render_path.h"
#include "tallow/cvar.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::config {

inline constexpr tallow::cvar::Options kRunOnly{.run_only = true};
inline constexpr tallow::cvar::Options kSaved{.run_only = false};

// Registers the listed variables in order during static initialisation; each configuration source
// file defines one after its variables.
class Registration {
public:
    Registration(std::initializer_list<std::reference_wrapper<tallow::cvar::VarBase>> vars);
};

// Marks variables that name a file or directory the program writes. Those are set only from the
// environment (or, when they are not run-only, the settings file), never changed at run time from the
// debug console.
class WritePaths {
public:
    WritePaths(std::initializer_list<std::reference_wrapper<tallow::cvar::VarBase>> vars);
};
bool names_written_path(std::string_view variable);

// Core variables.
bool no_audio();
int debug_server_port();
std::optional<std::vector<std::uint32_t>> store_observe_pcs();
std::string ramdump_path();
std::string load_state_path();
std::string bug_report_dir();
std::string pad_record_path();
std::string pad_replay_path();
std::string pad_resume_path();
long watchdog_seconds();
long spin_ticks();
long spin_runs();
long watchdog_boot_seconds();
long native_frames();
std::string asset_dir();
bool show_window();
psx::present::RenderPath render_path(psx::present::RenderPath fallback);
psx::cpu::FallbackPolicy recomp_fallback_policy();
psx::cpu::OverrideDifferentialConfig override_differential_config();
std::string function_reach_report_path();
std::string owners_dir();
std::string card_path();
bool bug_report_clip();
bool fullscreen();
bool setFullscreen(bool on);
std::string picker_titles();

void applyPackagedDefaults(const std::filesystem::path& shareDirectory);
const char* layer_name(tallow::cvar::Layer layer);

struct Package {
    std::filesystem::path root;
    std::filesystem::path share;
};

struct Config {
    bool nopace = false;
    bool repl = false;
    std::optional<Package> package;

    static Config fromEnvironment();
    std::string describe() const;
};

// A launch setting is read from the environment (trimmed), else from KEY=value lines of ./.env, where
// the first line of a key decides (no comments, quotes or escapes there); the first key with a non-empty
// value wins, and every key in the environment wins over every key in the file.
std::string launch_setting(std::initializer_list<const char*> keys);
// The same, also saying where the value came from: the key, with " in ./.env" when the file held it;
// empty with an empty value.
std::string launch_setting(std::initializer_list<const char*> keys, std::string* origin);

void load_settings();
bool save_settings();

struct EnvAudit {
    std::vector<std::string> present;
    std::vector<std::string> declared;
    std::vector<std::string> titleSupplied;
    std::vector<std::string> unknown;
};

EnvAudit audit_environment();
std::vector<std::string> cvar_report_lines(bool withVariables);
void report();
void report_once();

bool set_runtime(std::string_view name, std::string_view value);
bool clear_runtime(std::string_view name);
void note_runtime_debug_channels(std::string_view channels);

} // namespace psx::config
