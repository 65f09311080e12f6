// The phone page, an HTML file of this folder compiled into the program.
#pragma once

#include <string_view>

namespace tessora {

std::string_view phonePage();

}  // namespace tessora
