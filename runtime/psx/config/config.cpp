/*
 * Holds the runtime's settings as typed variables, hands them out through small accessor
 * functions, and resolves launch values from the environment and then ./.env. A variable can hold
 * a value in several layers (defaults, settings file, environment, runtime), and the accessors
 * read the one in effect at the moment of the call. Static lists register the variables before
 * main and mark those that name files the program writes, which set_runtime then refuses.
 * launch_setting notes each key it is asked for in a locked set, and the environment audit uses
 * that set to tell title-supplied names from unknown ones. Packaged defaults belong before
 * load_settings, since they can decide whether a settings file is found at all.
 */
#include "psx/config/config.h"

#include "psx/config/number_text.h"
#include "tallow/config.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "tallow/text.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace psx::config {

using tallow::cvar::Layer;
using tallow::cvar::Options;
using tallow::cvar::Var;

namespace {

// Built on first use, so a WritePaths object in another source file can add names during static
// initialization, whatever order the files are initialized in. The set is never destroyed, so
// lookups stay valid while the process exits.
std::unordered_set<std::string>& writtenPathNames() {
    static auto* names = new std::unordered_set<std::string>;
    return *names;
}

// These variables must stay above kRegistration and kWritePaths: objects of one source file are
// constructed in the order of their definition, and both lists use the variables in their
// constructors.
Var<bool> cv_noaudio("ZENTRIX_NOAUDIO", false, kRunOnly);
Var<long> cv_debug_server("ZENTRIX_DEBUG_SERVER", 0, kRunOnly);
Var<std::string> cv_store_observe("ZENTRIX_STORE_OBSERVE", "", kRunOnly);
Var<std::string> cv_ramdump("ZENTRIX_RAMDUMP", "", kRunOnly);
Var<std::string> cv_load_state("ZENTRIX_LOAD_STATE", "", kRunOnly);
Var<std::string> cv_bug_report_dir("ZENTRIX_BUG_REPORT_DIR", "", kRunOnly);
Var<std::string> cv_pad_record("ZENTRIX_PAD_RECORD", "", kRunOnly);
Var<std::string> cv_pad_replay("ZENTRIX_PAD_REPLAY", "", kRunOnly);
Var<std::string> cv_pad_resume("ZENTRIX_PAD_RESUME", "", kRunOnly);
Var<long> cv_watchdog("ZENTRIX_WATCHDOG", 3, kRunOnly);
Var<long> cv_spin_ticks("ZENTRIX_SPIN_TICKS", 8000000, kRunOnly);
Var<long> cv_spin_runs("ZENTRIX_SPIN_RUNS", 48, kRunOnly);
Var<long> cv_watchdog_boot("ZENTRIX_WATCHDOG_BOOT", -1, kRunOnly);
Var<long> cv_native_frames("ZENTRIX_NATIVE_FRAMES", 0, kRunOnly);
Var<std::string> cv_asset_dir("ZENTRIX_ASSET_DIR", "", kRunOnly);
Var<bool> cv_show_window("ZENTRIX_SHOW_WINDOW", false, kRunOnly);
Var<std::string> cv_settings_path("ZENTRIX_SETTINGS", "", kRunOnly);
Var<std::string> cv_render_path("ZENTRIX_RENDER_PATH", "record", kSaved);
Var<long> cv_recomp_fallback_block_limit("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", 1, kRunOnly);
Var<std::string> cv_override_diff("ZENTRIX_OVERRIDE_DIFF", "", kRunOnly);
Var<long> cv_override_diff_first("ZENTRIX_OVERRIDE_DIFF_FIRST", 16, kRunOnly);
Var<long> cv_override_diff_every("ZENTRIX_OVERRIDE_DIFF_EVERY", 64, kRunOnly);
Var<long> cv_override_diff_dead_stack("ZENTRIX_OVERRIDE_DIFF_DEAD_STACK", 8192, kRunOnly);
Var<std::string> cv_override_diff_report("ZENTRIX_OVERRIDE_DIFF_REPORT",
                                         psx::cpu::kDefaultDifferentialReportPath, kRunOnly);
Var<std::string> cv_reach_report("ZENTRIX_REACH_REPORT", "", kRunOnly);
Var<std::string> cv_owners_dir("ZENTRIX_OWNERS_DIR", "scratch/owners", kRunOnly);
Var<std::string> cv_card("ZENTRIX_CARD", "", kRunOnly);
Var<bool> cv_bug_report_clip("ZENTRIX_BUG_REPORT_CLIP", true, kSaved);
Var<bool> cv_fullscreen("fullscreen", false, Options{.run_only = false, .alias = "ZENTRIX_FULLSCREEN"});
Var<std::string> cv_picker_titles("ZENTRIX_PICKER_TITLES", "", kRunOnly);
Var<bool> cv_nopace("ZENTRIX_NOPACE", false, kRunOnly);
Var<bool> cv_repl("ZENTRIX_REPL", false, kRunOnly);
Var<std::string> cv_debug_channels("ZENTRIX_DEBUG", "", kRunOnly);
Var<std::string> cv_log_file("ZENTRIX_LOG_FILE", "", kRunOnly);

// A variable defined above reaches the registry only through this list, so a new one has to be
// added here as well.
const Registration kRegistration{
    cv_noaudio,
    cv_debug_server,
    cv_store_observe,
    cv_ramdump,
    cv_load_state,
    cv_bug_report_dir,
    cv_pad_record,
    cv_pad_replay,
    cv_pad_resume,
    cv_watchdog,
    cv_spin_ticks,
    cv_spin_runs,
    cv_watchdog_boot,
    cv_native_frames,
    cv_asset_dir,
    cv_show_window,
    cv_settings_path,
    cv_render_path,
    cv_recomp_fallback_block_limit,
    cv_override_diff,
    cv_override_diff_first,
    cv_override_diff_every,
    cv_override_diff_dead_stack,
    cv_override_diff_report,
    cv_reach_report,
    cv_owners_dir,
    cv_card,
    cv_bug_report_clip,
    cv_fullscreen,
    cv_picker_titles,
    cv_nopace,
    cv_repl,
    cv_debug_channels,
    cv_log_file,
};

// Variables whose value is a path the program writes to. Listing one here makes set_runtime refuse
// it; paths that are only read, such as the pad replay, are left out.
const WritePaths kWritePaths{
    cv_ramdump,      cv_bug_report_dir, cv_pad_record, cv_settings_path, cv_override_diff_report,
    cv_reach_report, cv_owners_dir,     cv_card,       cv_log_file};

// Folds only the ASCII letters A to Z, so the result does not depend on the locale; other bytes
// must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const char* renderPathName(psx::present::RenderPath path) {
    switch (path) {
    case psx::present::RenderPath::record:
        return "record";
    case psx::present::RenderPath::device:
        return "device";
    }
    // Reached only by a value outside the enumerators; with no default label, the compiler can
    // still warn when a new path lacks a case.
    return "?";
}

// The names launch_setting was asked for, with or without a value found. The mutex guards every
// access to the set.
struct LaunchKeys {
    std::mutex mutex;
    std::set<std::string> keys;
};

// Never destroyed, because exitAudit still reads the keys while the process is shutting down.
LaunchKeys& launchKeys() {
    static auto* keys = new LaunchKeys;
    return *keys;
}

// A refused ./.env line is said once per run, since the disc lookup asks for its keys on every request.
void warnRefusedLine(std::size_t number, std::string_view line, std::string_view why) {
    static std::mutex lock;
    static auto* warned = new std::set<std::pair<std::size_t, std::string>>;
    {
        std::lock_guard guard(lock);
        // emplace reports false for a pair already stored, which ends the call silently. The
        // line's text is part of the pair, so an edited line at the same number is reported again.
        // The lock is released before logging.
        if (!warned->emplace(number, std::string(line)).second) return;
    }
    tallow::warn("cfg", "./.env line {} is ignored: \"{}\" {}", number, line, why);
}

// The value of `key` in ./.env. The file is KEY=value lines with no comment syntax, no quoting and no
// escape: the first line that, blanks around it aside, begins with the key directly followed by '='
// decides, and quotes around its value stay part of it. Every other line is no match and is passed over
// without a word.
std::string dotEnvValue(const std::string& key) {
    std::ifstream in(".env");
    if (!in) return {};
    std::string raw;
    std::size_t number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string_view line = tallow::text::trim(raw);
        if (line.empty()) continue;
        // The size test comes first so that line[key.size()] exists. For the key DISC, "DISC=a"
        // matches, while "DISC2=a" and "DISC =a" do not, since the character after the key is not
        // '='.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            // For "KEY=" the start equals the line's length, which substr accepts, giving an empty
            // value. That still ends the search: a later line with the same key is not looked at.
            const std::string_view value = tallow::text::trim(line.substr(key.size() + 1));
            // The value names a file: cut at a NUL byte it would name another one.
            if (value.find('\0') != std::string_view::npos) {
                warnRefusedLine(number, line, "holds a NUL byte, which no setting can hold");
                return {};
            }
            return std::string(value);
        }
    }
    return {};
}

// An explicit ZENTRIX_SETTINGS path wins, even in a hidden run. Otherwise only a run with a window
// gets a file, settings.ini in the user data directory named after the executable without its
// extension. No value means the settings are neither loaded nor saved.
std::optional<std::filesystem::path> settingsFile() {
    const std::string& explicitPath = cv_settings_path.get();
    if (!explicitPath.empty()) return std::filesystem::path(explicitPath);
    if (!show_window()) return std::nullopt;
    auto exe = tallow::platform::executable_path();
    if (!exe) return std::nullopt;
    auto dir = tallow::platform::user_data_directory(exe->stem().string());
    if (!dir) return std::nullopt;
    return *dir / "settings.ini";
}

bool reported = false;

// Repeats only the audit, without the variables. Keys first asked for after the startup report
// count as title-supplied by now, so the two audits can differ.
void exitAudit() {
    for (const auto& line : cvar_report_lines(false))
        tallow::info("cfg", "at exit: {}", line);
}

} // namespace

Registration::Registration(std::initializer_list<std::reference_wrapper<tallow::cvar::VarBase>> vars) {
    for (tallow::cvar::VarBase& var : vars)
        tallow::cvar::register_var(var);
}

WritePaths::WritePaths(std::initializer_list<std::reference_wrapper<tallow::cvar::VarBase>> vars) {
    for (tallow::cvar::VarBase& var : vars)
        writtenPathNames().insert(var.name());
}

// The comparison is exact and uses the variable's registered name, so a caller holding an alias
// must first find the variable and pass its name(), as set_runtime does.
bool names_written_path(std::string_view variable) {
    return writtenPathNames().count(std::string(variable)) != 0;
}

bool no_audio() {
    return cv_noaudio.get();
}

// 0 means no server. The value 1 is a plain "on" and selects port 5959, so port 1 itself cannot be
// chosen; 6000 gives 6000, and 70000 or -1 gives 0.
int debug_server_port() {
    long v = cv_debug_server.get();
    if (v < 1 || v > 65535) return 0;
    return v == 1 ? 5959 : static_cast<int>(v);
}

std::optional<std::vector<std::uint32_t>> store_observe_pcs() {
    return parseUnsignedList(cv_store_observe.get(), 16);
}
std::string ramdump_path() {
    return cv_ramdump.get();
}
std::string load_state_path() {
    return cv_load_state.get();
}
std::string bug_report_dir() {
    return cv_bug_report_dir.get();
}
std::string pad_record_path() {
    return cv_pad_record.get();
}
std::string pad_replay_path() {
    return cv_pad_replay.get();
}
std::string pad_resume_path() {
    return cv_pad_resume.get();
}
long watchdog_seconds() {
    return cv_watchdog.get();
}
long spin_ticks() {
    return cv_spin_ticks.get();
}
long spin_runs() {
    return cv_spin_runs.get();
}
long watchdog_boot_seconds() {
    return cv_watchdog_boot.get();
}
long native_frames() {
    return cv_native_frames.get();
}
std::string asset_dir() {
    return cv_asset_dir.get();
}
bool show_window() {
    return cv_show_window.get();
}

// An empty value gets the same warning and fallback as an unknown word. The text is matched again
// on each call, so a bad value warns each time.
psx::present::RenderPath render_path(psx::present::RenderPath fallback) {
    const std::string& text = cv_render_path.get();
    if (!text.empty()) {
        if (equalsIgnoringCase(text, "record")) return psx::present::RenderPath::record;
        if (equalsIgnoringCase(text, "device")) return psx::present::RenderPath::device;
    }
    tallow::warn("cfg",
                 "ZENTRIX_RENDER_PATH='{}' matched no render path, using '{}'. Valid: record | device.", text,
                 renderPathName(fallback));
    return fallback;
}

// A negative limit turns the first field off and passes 0 as the limit; testing the sign before
// the cast keeps -1 from becoming a huge unsigned number. The raw value goes along as the third
// field: 1 gives {true, 1, 1}, -1 gives {false, 0, -1}.
psx::cpu::FallbackPolicy recomp_fallback_policy() {
    long v = cv_recomp_fallback_block_limit.get();
    return {v >= 0, v >= 0 ? static_cast<std::uint64_t>(v) : 0u, v};
}

psx::cpu::OverrideDifferentialConfig override_differential_config() {
    return psx::cpu::overrideDifferentialConfigFrom(
        cv_override_diff.get(), cv_override_diff_first.get(), cv_override_diff_every.get(),
        cv_override_diff_dead_stack.get(), cv_override_diff_report.get());
}

std::string function_reach_report_path() {
    return cv_reach_report.get();
}
std::string owners_dir() {
    return cv_owners_dir.get();
}
// Trimmed, so a value of blanks alone counts as no path.
std::string card_path() {
    return std::string(tallow::text::trim(cv_card.get()));
}
bool bug_report_clip() {
    return cv_bug_report_clip.get();
}
bool fullscreen() {
    return cv_fullscreen.get();
}

// The environment's value is dropped first so that it cannot hide the one put in the file layer. A
// runtime-layer value is left alone. False means the save failed or the run has no settings file;
// the new value stays set in memory either way.
bool setFullscreen(bool on) {
    cv_fullscreen.clear(Layer::environment);
    cv_fullscreen.set(on, Layer::file);
    return save_settings();
}

std::string picker_titles() {
    return cv_picker_titles.get();
}

// Writes only the defaults layer, leaving values held in other layers in place. Call it before
// load_settings: settingsFile asks show_window whether a run without an explicit path has a file.
void applyPackagedDefaults(const std::filesystem::path& shareDirectory) {
    cv_show_window.set(true, Layer::defaults);
    cv_fullscreen.set(true, Layer::defaults);
    cv_asset_dir.set(shareDirectory.string(), Layer::defaults);
}

const char* layer_name(Layer layer) {
    switch (layer) {
    case Layer::defaults:
        return "default";
    case Layer::file:
        return "settings";
    case Layer::environment:
        return "env";
    case Layer::runtime:
        return "runtime";
    }
    return "?";
}

Config Config::fromEnvironment() {
    Config config;
    config.nopace = cv_nopace.get();
    config.repl = cv_repl.get();
    std::filesystem::path root(tallow::config::text("APPDIR"));
    // Only a rooted path counts as a package; an empty or relative APPDIR leaves the package
    // unset. For example, /tmp/app gives the share directory /tmp/app/usr/share/zentrix.
    if (root.has_root_directory()) config.package = Package{root, root / "usr" / "share" / "zentrix"};
    return config;
}

std::string Config::describe() const {
    return tallow::format("nopace={} repl={} package={}", nopace ? "on" : "off", repl ? "on" : "off",
                          package ? package->root.string() : std::string("none"));
}

std::string launch_setting(std::initializer_list<const char*> keys) {
    return launch_setting(keys, nullptr);
}

// Tries every key in the environment before any key in ./.env, so a later key set in the
// environment beats an earlier one in the file. The origin, when wanted, names the key that
// decided and stays empty when nothing was found.
std::string launch_setting(std::initializer_list<const char*> keys, std::string* origin) {
    if (origin != nullptr) origin->clear();
    std::vector<std::string> names;
    for (const char* key : keys)
        if (key && *key) names.emplace_back(key);
    if (names.empty()) return {};
    {
        // Keys are noted before the lookup, so the audit knows them even if no value is found. The
        // lock covers only the insertion, not the file reads below.
        LaunchKeys& lk = launchKeys();
        std::lock_guard lock(lk.mutex);
        lk.keys.insert(names.begin(), names.end());
    }
    for (const auto& key : names) {
        std::string_view value = tallow::text::trim(tallow::config::text(key));
        // A blank value counts as unset and lets the next key have its turn.
        if (value.empty()) continue;
        if (origin != nullptr) *origin = key;
        return std::string(value);
    }
    for (const auto& key : names) {
        std::string value = dotEnvValue(key);
        if (value.empty()) continue;
        if (origin != nullptr) *origin = key + " in ./.env";
        return value;
    }
    return {};
}

void load_settings() {
    auto file = settingsFile();
    if (!file) {
        tallow::info("cfg",
                     "settings: none; a hidden run without ZENTRIX_SETTINGS keeps its settings in memory");
        return;
    }
    tallow::info("cfg", "settings: {}", file->string());
    tallow::cvar::load_file(file->c_str());
}

bool save_settings() {
    auto file = settingsFile();
    if (!file) {
        tallow::info("cfg", "settings not saved: this run has no settings file");
        return false;
    }
    // Only the default location gets its directory made here; for an explicit path this step is
    // skipped.
    if (cv_settings_path.get().empty()) {
        std::string error;
        auto dir = file->parent_path();
        if (!tallow::platform::ensure_user_data_directory(dir, error)) {
            tallow::error("cfg", "could not make the settings directory {}: {}", dir.string(), error);
            return false;
        }
    }
    if (!tallow::cvar::save_file(file->c_str())) {
        tallow::error("cfg", "could not write settings file {}", file->string());
        return false;
    }
    return true;
}

// Sorts the ZENTRIX_ entries of the environment into declared, title-supplied and unknown. The
// result depends on when it runs, since a name stays unknown until launch_setting has been asked
// for it.
EnvAudit audit_environment() {
    std::unordered_set<std::string> envNames;
    tallow::cvar::enumerate([&](tallow::cvar::VarBase& var) { envNames.insert(var.env_name()); });
    std::set<std::string> keys;
    {
        LaunchKeys& lk = launchKeys();
        std::lock_guard lock(lk.mutex);
        // Copied under the lock, so the walk over the environment below runs without holding it.
        keys = lk.keys;
    }
    EnvAudit audit;
    for (auto& entry : tallow::config::active()) {
        // 8 is the length of "ZENTRIX_"; a shorter entry compares unequal and is skipped too.
        if (entry.compare(0, 8, "ZENTRIX_") != 0) continue;
        std::string name = entry.substr(0, entry.find('='));
        audit.present.push_back(entry);
        // A declared variable is counted as such even if a title also asked for the same key, so
        // each entry lands in exactly one of the three lists.
        if (envNames.count(name))
            audit.declared.push_back(name);
        else if (!keys.count(name))
            audit.unknown.push_back(name);
        else
            audit.titleSupplied.push_back(name);
    }
    return audit;
}

std::vector<std::string> cvar_report_lines(bool withVariables) {
    std::vector<std::string> lines;
    if (withVariables) {
        tallow::cvar::enumerate([&](tallow::cvar::VarBase& var) {
            Layer effective = var.layer();
            std::string line =
                tallow::format("{} = {} [{}]", var.name(), var.effective_string(), layer_name(effective));
            // Adds the values that are held but not in effect, for example "ZENTRIX_RENDER_PATH =
            // device [env] (settings=record)". Defaults are not listed here.
            for (Layer l : {Layer::file, Layer::environment, Layer::runtime})
                if (l != effective && var.has(l))
                    tallow::format_to(line, " ({}={})", layer_name(l), var.layer_string(l));
            lines.push_back(std::move(line));
        });
        // Sorted before the audit lines are added, so those stay at the end.
        std::sort(lines.begin(), lines.end());
    }
    EnvAudit audit = audit_environment();
    lines.push_back(tallow::format(
        "env audit: {} ZENTRIX_* set -> {} declared, {} title-supplied, {} unknown", audit.present.size(),
        audit.declared.size(), audit.titleSupplied.size(), audit.unknown.size()));
    for (const auto& name : audit.unknown)
        lines.push_back(tallow::format("UNKNOWN {} is set and matched nothing", name));
    return lines;
}

void report() {
    for (const auto& line : cvar_report_lines(true)) {
        // The severity hangs on the line's first word, so the "UNKNOWN" wording in
        // cvar_report_lines and this test must change together.
        if (line.rfind("UNKNOWN", 0) == 0)
            tallow::warn("cfg", "{}", line);
        else
            tallow::info("cfg", "{}", line);
    }
}

// The flag also keeps exitAudit from being registered twice, which would print the audit twice at
// exit.
void report_once() {
    if (reported) return;
    reported = true;
    report();
    std::atexit(exitAudit);
}

bool set_runtime(std::string_view name, std::string_view value) {
    tallow::cvar::VarBase* var = tallow::cvar::find(name);
    // The debug channels and the log file are turned away here as if they did not exist; a runtime
    // change of channels is recorded through note_runtime_debug_channels instead.
    if (!var || var == &cv_debug_channels || var == &cv_log_file) {
        tallow::warn("cfg", "runtime: {} is not a knob this registry resolves; ignored", name);
        return false;
    }
    // Such a variable is read only where the run starts: from the environment, and from the settings file
    // when it is not run-only. ./.env names only the disc, so it is no place for it.
    if (names_written_path(var->name())) {
        tallow::warn("cfg", "runtime: {} {}; ignored", name,
                     var->run_only()
                         ? "names a file or directory that this program writes, so it is set only "
                           "in the environment the program starts with"
                         : "names a file or directory that this program writes, so it is set only "
                           "in the environment the program starts with or in the settings file");
        return false;
    }
    if (!var->apply(value, Layer::runtime)) {
        tallow::warn("cfg", "runtime: \"{}\" is not a valid value for {}; ignored", value, name);
        return false;
    }
    tallow::info("cfg", "runtime: {} = {} (this run only)", name, var->effective_string());
    return true;
}

// Removes only the runtime layer, so the value from the remaining layers takes effect again and is
// logged with its source. Returns true for a known variable even if it had no runtime value.
bool clear_runtime(std::string_view name) {
    tallow::cvar::VarBase* var = tallow::cvar::find(name);
    if (!var) {
        tallow::warn("cfg", "runtime: {} is not a knob; ignored", name);
        return false;
    }
    var->clear(Layer::runtime);
    tallow::info("cfg", "runtime: {} cleared -> {} [{}]", name, var->effective_string(),
                 layer_name(var->layer()));
    return true;
}

// Sets the variable directly, because set_runtime refuses this one; the report then shows the
// channels with the runtime layer as their source.
void note_runtime_debug_channels(std::string_view channels) {
    cv_debug_channels.set(std::string(channels), Layer::runtime);
}

} // namespace psx::config
