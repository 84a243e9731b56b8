#pragma once
// The visual debugger's calls. No debugger is built: Initialise answers false and it never shows.
namespace Rml {
class Context;
namespace Debugger {
bool Initialise(Context* context);
bool SetContext(Context* context);
void SetVisible(bool visible);
bool IsVisible();
} // namespace Debugger
} // namespace Rml
