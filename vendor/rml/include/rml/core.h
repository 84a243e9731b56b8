#pragma once
// The document layer's entry points: interfaces, bring-up and shutdown, and the contexts by name.
// Initialise may follow Shutdown in one process (the setup screen shuts the layer down before the menu
// brings it up again). Main thread only.
#include "rml/context.h"
#include "rml/debugger.h"
#include "rml/form_control.h"
#include "rml/input.h"
#include "rml/element.h"
#include "rml/interfaces.h"
#include "rml/style.h"
#include "rml/types.h"

namespace Rml {

// Installed before Initialise; borrowed until Shutdown, which forgets them.
void SetSystemInterface(SystemInterface* system_interface);
SystemInterface* GetSystemInterface();
void SetFileInterface(FileInterface* file_interface);
FileInterface* GetFileInterface();
void SetRenderInterface(RenderInterface* render_interface);
RenderInterface* GetRenderInterface();

// False when already initialised.
bool Initialise();
// Removes every context (and so every document), releases the font pages and faces, then forgets the
// interfaces.
void Shutdown();
bool IsInitialised();

// Null before Initialise, for an empty name, or for a name already in use. The context draws through
// the layer's render interface; the last two arguments exist for callers that pass none.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface = nullptr,
                       void* text_input_handler = nullptr);
Context* GetContext(const String& name);
int GetNumContexts();
bool RemoveContext(const String& name);

// A font face from a file: family and weight from the file unless `weight` is given. A fallback face
// supplies code points other faces lack. False (with a warning) when the file cannot be read or used.
bool LoadFontFace(const String& file_path, bool fallback_face = false,
                  Style::FontWeight weight = Style::FontWeight::Auto, int face_index = 0);
// A face from memory under the given family (the bytes are copied).
bool LoadFontFace(Span<const byte> data, const String& family, Style::FontStyle style,
                  Style::FontWeight weight = Style::FontWeight::Auto, bool fallback_face = false);

namespace StringUtilities {
// Escapes '&', '<', '>' and '"'; every other byte, apostrophe and UTF-8 included, is copied.
String EncodeRml(const String& text);
// Turns "&amp;", "&lt;", "&gt;", "&quot;", "&#39;" and numeric references ("&#183;", "&#x2192;") back
// into bytes, left to right in one pass; anything else, a lone '&' included, is copied.
String DecodeRml(const String& text);
} // namespace StringUtilities

// Limits on what one document or sheet may hold: a larger text is refused, a deeper element is attached
// at the deepest level, each with one warning.
inline constexpr std::size_t kMaxMarkupBytes = 4u << 20;
inline constexpr int kMaxElementDepth = 128;

} // namespace Rml
