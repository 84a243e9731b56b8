/*
 * Keeps a process-wide table of named settings and feeds them text from a configuration file, the
 * environment and --set arguments, on top of their defaults. Text may arrive before its variable
 * does: load_file and set_arg park values for unknown names, and register_var applies them in
 * rising order of precedence. One mutex guards the table and the parked values. save_file writes
 * the file layer back out, and the C functions at the end look a variable up by name and parse its
 * current text. set_prefix has to run before the variables register, because their environment
 * names are built at that moment.
 */
#include "tallow/cvar.h"

#include "tallow/config.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "tallow/text.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>

namespace tallow::cvar {
namespace {

struct Registry {
    std::mutex mutex;
    std::string prefix;
    // Not owned: a variable has to unregister before it dies, or lookups would return a dangling
    // pointer.
    std::unordered_map<std::string, VarBase*> vars;
    // File values waiting for their variable; register_var applies and removes them.
    std::unordered_map<std::string, std::string> pending_file;
    std::unordered_map<std::string, std::string> pending_args;
    // File entries that no variable has taken yet, kept so that save_file can write them back.
    // Being ordered does not matter here, since save_file sorts its lines anyway.
    std::map<std::string, std::string> unclaimed;
};

// Never destroyed: variables with static storage unregister from their destructors, which may run
// after any other static object is gone.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// A rejected value only costs a warning; loading and registration carry on with the next source.
void apply_reporting(VarBase& var, std::string_view text, Layer layer, std::string_view source) {
    if (!var.apply(text, layer))
        warn("cvar", "{}: \"{}\" is not a valid value for {}; ignored", source, text, var.name());
}

// An alias is used exactly as given, without the prefix. Otherwise prefix "APP_" and name
// "net.max-conn" give "APP_NET_MAX_CONN"; the prefix itself is not upper-cased.
std::string derive_env_name(const Registry& r, const VarBase& var) {
    if (!var.alias().empty()) return var.alias();
    std::string out = r.prefix;
    for (char c : var.name()) {
        if (c == '-' || c == '.')
            out.push_back('_');
        else
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Aborts on an unknown name, so callers can use the reference unchecked. A null name is turned
// into an empty key first, because a std::string cannot be built from null.
VarBase& require(const char* name) {
    std::string key = name ? name : "";
    VarBase* var = find(key);
    if (!var) {
        error("cvar", "'{}' is not a registered CVar", name ? name : "(null)");
        std::abort();
    }
    return *var;
}

} // namespace

VarBase::VarBase(std::string_view name, Options options)
    : name_(name), run_only_(options.run_only), alias_(options.alias) {}

// Searches from the highest layer down, so the strongest one that holds a value wins. The defaults
// layer needs no flag: it is the answer when no other is set.
Layer VarBase::layer() const {
    for (int l = 3; l > 0; --l)
        if (has_[static_cast<std::size_t>(l)]) return static_cast<Layer>(l);
    return Layer::defaults;
}

void VarBase::clear(Layer layer) {
    if (layer == Layer::defaults) return;
    has_[static_cast<std::size_t>(layer)] = false;
}

namespace detail {

// Empty text counts as false here, while the number parsers reject it. Other words, such as "2",
// fail and leave out untouched.
bool parse(bool& out, std::string_view text) {
    std::string t = lower_ascii(tallow::text::trim(text));
    if (t == "1" || t == "on" || t == "yes" || t == "true") {
        out = true;
        return true;
    }
    if (t.empty() || t == "0" || t == "no" || t == "off" || t == "false") {
        out = false;
        return true;
    }
    return false;
}

bool parse(long& out, std::string_view text) {
    std::string t(tallow::text::trim(text));
    if (t.empty()) return false;
    char* end = nullptr;
    // Base 0 lets the text choose its base: "0x10" is 16 and "010" is 8, not 10.
    long v = std::strtol(t.c_str(), &end, 0);
    // The whole text must be consumed, so "12abc" fails instead of reading as 12.
    if (end != t.c_str() + t.size()) return false;
    out = v; // out-of-range text is clamped by strtol, which is the intended reading
    return true;
}

bool parse(double& out, std::string_view text) {
    std::string t(tallow::text::trim(text));
    if (t.empty()) return false;
    char* end = nullptr;
    // Whatever strtod reads whole is a value: "inf", "nan" and hexadecimal forms included, and a number
    // past the double's range as the infinity strtod gives for it.
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    out = v;
    return true;
}

bool parse(std::string& out, std::string_view text) {
    out = std::string(tallow::text::trim(text));
    return true;
}

std::string format(bool value) {
    return value ? "true" : "false";
}
std::string format(long value) {
    return std::to_string(value);
}

// Six decimals, then without trailing zeros and a bare point: 1.5 stays "1.5", 2.0 is "2", and a
// value nearer 0 than half a millionth is "0" ("-0" when negative).
std::string format(double value) {
    std::string out = std::to_string(value);
    // Text without a point, such as "inf", has no decimals to strip.
    if (out.find('.') == std::string::npos) return out;
    while (out.size() > 1 && out.back() == '0')
        out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}

std::string format(const std::string& value) {
    return value;
}

} // namespace detail

void register_var(VarBase& var) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.vars.emplace(var.name(), &var);
    // Registering the same object again is allowed and applies the sources again; only a different
    // object under a taken name is fatal.
    if (!inserted && it->second != &var) {
        error("cvar", "two CVars are both named '{}'", var.name());
        std::abort();
    }
    var.registered_ = true;
    var.env_name_ = derive_env_name(r, var);
    // The order of the sources matters from here on: --set shares the environment's layer, so it
    // must be applied after the environment to win.
    if (auto p = r.pending_file.find(var.name()); p != r.pending_file.end()) {
        // A run-only variable takes nothing from the file. Its parked value is dropped all the
        // same, and so is its unclaimed entry below.
        if (!var.run_only()) apply_reporting(var, p->second, Layer::file, "config file");
        r.pending_file.erase(p);
    }
    r.unclaimed.erase(var.name());
    if (tallow::config::present(var.env_name()))
        apply_reporting(var, tallow::config::text(var.env_name()), Layer::environment, var.env_name());
    if (auto p = r.pending_args.find(var.name()); p != r.pending_args.end()) {
        apply_reporting(var, p->second, Layer::environment, "--set");
        r.pending_args.erase(p);
    }
}

void unregister_var(VarBase& var) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.vars.find(var.name());
    // Reached when the variable was never registered or reset_for_test emptied the table; another
    // variable's entry must not be erased.
    if (it == r.vars.end() || it->second != &var) {
        var.registered_ = false;
        return;
    }
    // Parks the file value again, so that a variable registered later under this name still
    // receives it.
    if (!var.run_only() && var.has(Layer::file)) r.pending_file[var.name()] = var.layer_string(Layer::file);
    r.vars.erase(it);
    var.registered_ = false;
}

VarBase* find(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.vars.find(std::string(name));
    return it == r.vars.end() ? nullptr : it->second;
}

// The mutex is held during the calls and is not recursive, so fn must not call find, set_arg or
// anything else here that locks it. The order of the visits is unspecified.
void enumerate(const std::function<void(VarBase&)>& fn) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [name, var] : r.vars)
        fn(*var);
}

void set_prefix(std::string_view prefix) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.prefix = prefix;
}

// The view points into the registry's own string, so it must not be kept across set_prefix or
// reset_for_test.
std::string_view prefix() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.prefix;
}

void load_file(const char* path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::ifstream in(path);
    // A file that cannot be opened is skipped silently, so having no configuration file is fine.
    if (!in) return;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = tallow::text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // Only the first '=' separates, so "a = b=c" sets a to "b=c".
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            warn("cvar", "{}: ignoring line without '=': {}", path, line);
            continue;
        }
        std::string name(tallow::text::trim(line.substr(0, eq)));
        std::string value(tallow::text::trim(line.substr(eq + 1)));
        if (name.empty()) continue;
        if (auto it = r.vars.find(name); it != r.vars.end()) {
            if (it->second->run_only())
                warn("cvar", "{}: {} is run-only; ignored", path, name);
            else
                apply_reporting(*it->second, value, Layer::file, path);
            continue;
        }
        // Stored twice because the uses differ: one copy is applied at registration, the other is
        // saved back if no variable ever claims it. A repeated name keeps its last value.
        r.pending_file[name] = value;
        r.unclaimed[name] = value;
    }
}

// Writes only file-layer values, so environment and --set overrides do not become permanent. The
// text is built afresh in name order; comments from a loaded file are not carried over.
bool save_file(const char* path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::string text =
        "# tallow::cvar runtime configuration. Layers: default < this file < environment < --set.\n";
    std::map<std::string, std::string> lines;
    for (auto& [name, var] : r.vars)
        if (!var->run_only() && var->has(Layer::file)) lines[name] = var->layer_string(Layer::file);
    for (auto& [name, value] : r.unclaimed)
        lines.emplace(name, value);
    for (auto& [name, value] : lines) {
        text += name;
        text += " = ";
        text += value;
        text += '\n';
    }
    std::string error;
    return tallow::platform::write_file_atomically(path, text, error);
}

// Unlike the file, --set also reaches run-only variables.
void set_arg(std::string_view name, std::string_view value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.vars.find(std::string(name)); it != r.vars.end()) {
        apply_reporting(*it->second, value, Layer::environment, "--set");
        return;
    }
    r.pending_args[std::string(name)] = std::string(value);
}

void reset_for_test() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.prefix.clear();
    r.pending_file.clear();
    r.pending_args.clear();
    r.unclaimed.clear();
    // The flags are cleared through the stored pointers, so this has to come before the table is
    // emptied, while the variables are still alive. Their layer values stay as they are.
    for (auto& [name, var] : r.vars)
        var->registered_ = false;
    r.vars.clear();
}

} // namespace tallow::cvar

extern "C" {

// The fallback covers text that is not a boolean, not a missing variable, which aborts in require.
// It is reduced to 0 or 1: a fallback of 7 returns 1.
int tallow_cvar_flag(const char* name, int fallback) {
    auto& var = tallow::cvar::require(name);
    bool value = false;
    if (!tallow::cvar::detail::parse(value, var.effective_string())) return fallback != 0;
    return value ? 1 : 0;
}

// Text such as "1.5" is not a whole number and gives the fallback.
long tallow_cvar_number(const char* name, long fallback) {
    auto& var = tallow::cvar::require(name);
    long value = 0;
    if (!tallow::cvar::detail::parse(value, var.effective_string())) return fallback;
    return value;
}

const char* tallow_cvar_text(const char* name) {
    return tallow::cvar::require(name).effective_string().c_str();
}
}
