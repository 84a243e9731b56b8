#pragma once
// What the layer's files share inside the library: the process-wide state and the warning helpers.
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

// Releases the compiled geometry of a subtree (the layout changed).
void InvalidateGeometry(Element& element);

// Joins a relative name onto the directory of `base`; absolute names and empty bases pass unchanged.
String JoinPath(const String& base, const String& relative);

} // namespace Rml::detail
