#pragma once
// The setup screen's built-in document and style sheet, served by the view's file interface under the
// names "setup.rml" and "setup.rcss". The sheet keeps to flat boxes and text: the screen's renderer
// draws no images, rounded corners or shadows.
#include <string_view>

namespace setup_ui::assets {

extern const std::string_view kDocumentRml;
extern const std::string_view kDocumentRcss;

} // namespace setup_ui::assets
