#include "internal.h"
#include "font_engine.h"

#include "tallow/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace Rml {

namespace detail {

// Built on first call, so code that runs during static initialisation can use it too.
CoreState& core() {
    static CoreState state;
    return state;
}

SystemInterface& system() {
    static SystemInterface fallback;
    return core().system ? *core().system : fallback;
}

FileInterface& files() {
    static DefaultFileInterface fallback;
    return core().file ? *core().file : fallback;
}

void Warn(const String& message) { Log::Message(Log::LT_WARNING, message); }

// The set remembers keys, not messages, so a second message under the same key is dropped.
// Shutdown empties it, after which a key can warn again.
void WarnOnce(const String& key, const String& message) {
    if (core().warned.insert(key).second) Warn(message);
}

// Only NaN differs from itself, and it becomes 0; infinities clamp to the limit.
float ClampLength(float value) { return value == value ? std::clamp(value, -kMaxLength, kMaxLength) : 0.f; }
float ClampCoordinate(float value) { return value == value ? std::clamp(value, -kMaxCoordinate, kMaxCoordinate) : 0.f; }
// Clamping comes before the cast because converting a float outside int's range is undefined. For
// -0.5 this gives -1, while CeilPixel gives 0.
int FloorPixel(float value) { return static_cast<int>(std::floor(ClampCoordinate(value))); }
int CeilPixel(float value) { return static_cast<int>(std::ceil(ClampCoordinate(value))); }

// Swaps the file name of base for relative: "ui/menu.rml" with "a.css" gives "ui/a.css". Dot
// segments are kept as written.
String JoinPath(const String& base, const String& relative) {
    if (relative.empty() || relative.front() == '/') return relative;
    auto slash = base.find_last_of('/');
    if (slash == String::npos) return relative;
    return base.substr(0, slash + 1) + relative;
}

} // namespace detail

void Log::Message(Type type, const String& message) {
    // The debugger gets its copy first, whatever the system interface then does with the message.
    if (type == LT_ERROR || type == LT_WARNING) detail::DebuggerNote((type == LT_ERROR ? "error: " : "warning: ") + message);
    detail::system().LogMessage(type, message);
}

SystemInterface::~SystemInterface() = default;

// Counts from the first call, on a clock that does not jump when the wall time is changed.
double SystemInterface::GetElapsedTime() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool SystemInterface::LogMessage(Log::Type type, const String& message) {
    switch (type) {
    // The message goes in as an argument, so braces inside it are not read as format fields.
    case Log::LT_ERROR: tallow::error("rmlui", "{}", message); break;
    case Log::LT_WARNING: tallow::warn("rmlui", "{}", message); break;
    case Log::LT_INFO: tallow::info("rmlui", "{}", message); break;
    case Log::LT_DEBUG: tallow::debug("rmlui", "{}", message); break;
    }
    return true;
}

void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String&) {}
void SystemInterface::GetClipboardText(String& text) { text.clear(); }
void SystemInterface::ActivateKeyboard(Vector2f, float) {}
void SystemInterface::DeactivateKeyboard() {}

FileInterface::~FileInterface() = default;

// Measures by seeking to the end, then puts the read position back where it was.
std::size_t FileInterface::Length(FileHandle file) {
    std::size_t here = Tell(file);
    if (!Seek(file, 0, SEEK_END)) return 0;
    std::size_t length = Tell(file);
    Seek(file, static_cast<long>(here), SEEK_SET);
    return length;
}

// The size limit is checked before the buffer grows, and a short read counts as failure. The
// handle is closed on either outcome, and a failed load leaves out_data empty.
bool FileInterface::LoadFile(const String& path, String& out_data) {
    out_data.clear();
    FileHandle file = Open(path);
    if (!file) return false;
    std::size_t length = Length(file);
    bool ok = true;
    if (length > kMaxMarkupBytes) {
        ok = false;
    } else {
        out_data.resize(length);
        if (length && Read(out_data.data(), length, file) != length) ok = false;
    }
    Close(file);
    if (!ok) out_data.clear();
    return ok;
}

RenderInterface::~RenderInterface() = default;

FileHandle DefaultFileInterface::Open(const String& path) {
    // The handle is the FILE pointer as an integer, so a failed open gives 0. Binary mode keeps
    // the bytes read equal to the length measured.
    return reinterpret_cast<FileHandle>(std::fopen(path.c_str(), "rb"));
}
void DefaultFileInterface::Close(FileHandle file) {
    if (file) std::fclose(reinterpret_cast<std::FILE*>(file));
}
std::size_t DefaultFileInterface::Read(void* buffer, std::size_t size, FileHandle file) {
    return file ? std::fread(buffer, 1, size, reinterpret_cast<std::FILE*>(file)) : 0;
}
bool DefaultFileInterface::Seek(FileHandle file, long offset, int origin) {
    return file && std::fseek(reinterpret_cast<std::FILE*>(file), offset, origin) == 0;
}
std::size_t DefaultFileInterface::Tell(FileHandle file) {
    if (!file) return 0;
    long at = std::ftell(reinterpret_cast<std::FILE*>(file));
    return at < 0 ? 0 : static_cast<std::size_t>(at);
}

// The setters store the bare pointer and take no ownership, so an interface must live until it is
// replaced or Shutdown has run.
void SetSystemInterface(SystemInterface* system_interface) { detail::core().system = system_interface; }
SystemInterface* GetSystemInterface() { return detail::core().system; }
void SetFileInterface(FileInterface* file_interface) { detail::core().file = file_interface; }
FileInterface* GetFileInterface() { return detail::core().file; }
void SetRenderInterface(RenderInterface* render_interface) { detail::core().render = render_interface; }
RenderInterface* GetRenderInterface() { return detail::core().render; }

bool Initialise() {
    auto& state = detail::core();
    if (state.initialised) {
        detail::Warn("the document layer is already initialised");
        return false;
    }
    state.initialised = true;
    return true;
}

void Shutdown() {
    auto& state = detail::core();
    // The debugger goes first: its panel is bound to a context and its outline is released through
    // the render interface, so both must still exist.
    detail::DebuggerShutdown();
    // Contexts go last-made first, each unloading its documents (and their listeners) as it goes.
    while (!state.contexts.empty()) state.contexts.pop_back();
    detail::ShutdownFonts(state.render);
    state.initialised = false;
    state.system = nullptr;
    state.file = nullptr;
    state.render = nullptr;
    state.warned.clear();
}

bool IsInitialised() { return detail::core().initialised; }

// The last two arguments are ignored. Returns null before Initialise, for an empty name, or for a
// name already taken.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface*, void*) {
    auto& state = detail::core();
    if (!state.initialised || name.empty() || GetContext(name)) return nullptr;
    state.contexts.push_back(std::make_unique<Context>(name, dimensions));
    return state.contexts.back().get();
}

Context* GetContext(const String& name) {
    for (auto& context : detail::core().contexts)
        if (context->GetName() == name) return context.get();
    return nullptr;
}

int GetNumContexts() { return static_cast<int>(detail::core().contexts.size()); }

bool RemoveContext(const String& name) {
    auto& contexts = detail::core().contexts;
    auto it = std::find_if(contexts.begin(), contexts.end(), [&](auto& c) { return c->GetName() == name; });
    if (it == contexts.end()) return false;
    // Taken out of the list before it is destroyed at return, so lookups made during its
    // destructor no longer find it.
    std::unique_ptr<Context> gone = std::move(*it);
    contexts.erase(it);
    return true;
}

} // namespace Rml
