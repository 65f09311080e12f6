// The relay's own program, for a public host: it links no desktop part.
#include <string>
#include <vector>

#include "relay/relay_main.h"

int main(int argc, char** argv) { return tessora::runRelay(std::vector<std::string>(argv + 1, argv + argc)); }
