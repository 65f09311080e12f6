// The store page for customers, an HTML file of this folder compiled into the program.
#pragma once

#include <string_view>

namespace tessora {

std::string_view storePage();

}  // namespace tessora
