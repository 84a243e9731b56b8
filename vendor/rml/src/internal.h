#pragma once
// What the layer's files share inside the library: the process-wide state, the warning helpers, the length
// clamps, the debugger's hooks, and the geometry and path helpers.
#include "rml/core.h"

#include <set>

namespace Rml::detail {

struct CoreState {
    bool initialised = false;
    SystemInterface* system = nullptr;
    FileInterface* file = nullptr;
    RenderInterface* render = nullptr;
    std::vector<std::unique_ptr<Context>> contexts;
    std::set<String> warned;
};

CoreState& core();
SystemInterface& system();
FileInterface& files();

void Warn(const String& message);
// Warns the first time `key` is seen in this process (until Shutdown), then stays quiet.
void WarnOnce(const String& key, const String& message);

// Lengths a sheet or code writes are held within +-kMaxLength pixels (and percent), after dp and em too,
// and every laid-out coordinate within +-kMaxCoordinate: a box far off the page stays a finite box, and
// the integers a scissor region is made of stay in range (two of them apart still fit an int).
inline constexpr float kMaxLength = 1e6f;
inline constexpr float kMaxCoordinate = 1e9f;
// NaN becomes 0.
float ClampLength(float value);
float ClampCoordinate(float value);
// A coordinate rounded down or up to a whole pixel, within +-kMaxCoordinate.
int FloorPixel(float value);
int CeilPixel(float value);

// The debugger's hooks (debugger.cpp): what the layer tells it, and what it asks of it.
void DebuggerNote(const String& line);
void DebuggerNoteEvent(const Element& target, EventId id);
void DebuggerForgetElement(const Element* element);
void DebuggerForgetContext(const Context* context);
void DebuggerShutdown();
// After the context's documents are up to date.
void DebuggerUpdate(Context& context);
// The panel to draw over the context after its documents, or null when it is not shown there.
ElementDocument* DebuggerPanel(Context& context);
// The inspected element's four boxes, outlined.
void DebuggerDrawOutline(RenderInterface& render);
// Pointer input that lands on the panel is the debugger's.
bool DebuggerOwnsPoint(const Context& context, Vector2f point);
void DebuggerPointer(const Context& context, Vector2f point);
void DebuggerClick(const Context& context, Vector2f point);
void DebuggerScroll(const Context& context, float pixels);

// Releases the compiled geometry of a subtree (the layout changed).
void InvalidateGeometry(Element& element);

// Joins a relative name onto the directory of `base`; absolute names and empty bases pass unchanged.
String JoinPath(const String& base, const String& relative);

} // namespace Rml::detail
