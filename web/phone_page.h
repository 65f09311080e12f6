// The phone page, an HTML file of this folder compiled into the program, and
// the program's icon (SVG) that both pages show in the browser's tab.
#pragma once

#include <string_view>

namespace tessora {

std::string_view phonePage();
std::string_view pageIcon();

}  // namespace tessora
