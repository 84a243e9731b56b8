/*
 * Text from outside goes through VarBase::apply, which parses it for the variable's type, stores
 * it in the slot of the given layer and marks that layer as set. Typed code calls set directly and
 * skips the parsing. Reads go the other way: get asks layer() which slot is in effect and returns
 * that slot's value. The base class holds the names and the set marks, while Var holds the values,
 * so code holding only a VarBase works with text.
 */
#pragma once
// Typed configuration variables with one value per layer: default < settings file < environment
// (and --set) < runtime. Variables are static objects entered in one registry by register_var; each
// leaves it by itself when destroyed.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tallow::cvar {

// The numbers index has_ and values_, which have four slots each, so adding or renumbering a layer
// means changing those arrays too.
enum class Layer : std::uint8_t { defaults = 0, file = 1, environment = 2, runtime = 3 };

struct Options {
    bool run_only = false;  // takes no value from the settings file and is never saved
    std::string_view alias; // environment variable to read instead of the derived name
};

class VarBase {
public:
    VarBase(std::string_view name, Options options);
    // A copied registered_ mark would claim a registry entry the copy never made.
    VarBase(const VarBase&) = delete;
    VarBase& operator=(const VarBase&) = delete;
    virtual ~VarBase() = default;

    virtual bool apply(std::string_view text, Layer layer) = 0;
    virtual std::string layer_string(Layer layer) const = 0;
    virtual const std::string& effective_string() const = 0;

    bool has(Layer layer) const { return has_[static_cast<std::size_t>(layer)]; }
    Layer layer() const;
    void clear(Layer layer);

    const std::string& name() const { return name_; }
    bool run_only() const { return run_only_; }
    const std::string& alias() const { return alias_; }
    const std::string& env_name() const { return env_name_; }

protected:
    void mark(Layer layer) { has_[static_cast<std::size_t>(layer)] = true; }
    // A variable leaves the registry with its storage, so the registry never holds a dangling pointer.
    // Called from the most derived destructor, while the value operations still work.
    void leave_registry() {
        if (registered_) unregister_var(*this);
    }

private:
    friend void register_var(VarBase& var);
    friend void unregister_var(VarBase& var);
    friend void reset_for_test();

    std::string name_;
    bool run_only_;
    std::string alias_;
    std::string env_name_;
    // The defaults layer counts as set from the start, which is why the Var constructors fill
    // values_[0] without calling mark.
    std::array<bool, 4> has_{true, false, false, false};
    bool registered_ = false;
};

namespace detail {
bool parse(bool& out, std::string_view text);
bool parse(long& out, std::string_view text);
bool parse(double& out, std::string_view text);
bool parse(std::string& out, std::string_view text);
std::string format(bool value);
std::string format(long value);
std::string format(double value);
std::string format(const std::string& value);
} // namespace detail

template <typename T>
class Var final : public VarBase {
public:
    Var(std::string_view name, T default_value, Options options = {}) : VarBase(name, options) {
        values_[0] = std::move(default_value);
    }
    ~Var() override { leave_registry(); }

    T get() const { return values_[static_cast<std::size_t>(layer())]; }

    // Only one slot changes. With a default of 5, set(8, Layer::runtime) makes get() return 8; a
    // later set(7, Layer::file) fills values_[1], but get() still returns 8.
    void set(T value, Layer layer) {
        values_[static_cast<std::size_t>(layer)] = std::move(value);
        mark(layer);
    }

    bool apply(std::string_view text, Layer layer) override {
        T parsed{};
        // Parsing into a local first means rejected text leaves both the layer's old value and its
        // mark untouched.
        if (!detail::parse(parsed, text)) return false;
        set(std::move(parsed), layer);
        return true;
    }

    std::string layer_string(Layer layer) const override {
        return has(layer) ? detail::format(values_[static_cast<std::size_t>(layer)]) : std::string();
    }

    // The text is rebuilt in effective_ at each call, so a reference kept from an earlier call
    // changes with the next one. The method writes to the object although it is const.
    const std::string& effective_string() const override {
        effective_ = detail::format(get());
        return effective_;
    }

private:
    std::array<T, 4> values_{};
    mutable std::string effective_;
};

template <>
class Var<std::string> final : public VarBase {
public:
    Var(std::string_view name, std::string_view default_value, Options options = {})
        : VarBase(name, options) {
        values_[0] = std::string(default_value);
    }
    ~Var() override { leave_registry(); }

    // The reference is to one layer's slot. If it was taken while the file layer was in effect, it
    // still reads values_[1] after a runtime value is set, so call get() again.
    const std::string& get() const { return values_[static_cast<std::size_t>(layer())]; }

    void set(std::string value, Layer layer) {
        values_[static_cast<std::size_t>(layer)] = std::move(value);
        mark(layer);
    }

    bool apply(std::string_view text, Layer layer) override {
        std::string parsed;
        // The parse result is not consulted: for strings apply always stores and returns true.
        detail::parse(parsed, text);
        set(std::move(parsed), layer);
        return true;
    }

    // An unset layer and one set to an empty string both give empty text; has() tells them apart.
    std::string layer_string(Layer layer) const override {
        return has(layer) ? values_[static_cast<std::size_t>(layer)] : std::string();
    }

    const std::string& effective_string() const override {
        effective_ = get();
        return effective_;
    }

private:
    std::array<std::string, 4> values_{};
    mutable std::string effective_;
};

void register_var(VarBase& var);
void unregister_var(VarBase& var);
VarBase* find(std::string_view name);
void enumerate(const std::function<void(VarBase&)>& fn);
void set_prefix(std::string_view prefix);
std::string_view prefix();
void load_file(const char* path);
bool save_file(const char* path);
void set_arg(std::string_view name, std::string_view value);
void reset_for_test();

} // namespace tallow::cvar

extern "C" {
int tallow_cvar_flag(const char* name, int fallback);
long tallow_cvar_number(const char* name, long fallback);
const char* tallow_cvar_text(const char* name);
}
