#include "ui/rml_ui_library.h"

#include "psx/render/render_device.h"

namespace psx::ui {

RmlUiLibrary::RmlUiLibrary(psx::render::RenderDevice& device)
    : device_(device), window_(device.window().window()) {}

RmlUiLibrary::~RmlUiLibrary() = default;

} // namespace psx::ui
