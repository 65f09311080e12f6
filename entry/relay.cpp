// The relay's own program, for a public host: it links no desktop part.
#include <string>
#include <vector>

#include "core/language.h"
#include "relay/relay_main.h"

int main(int argc, char** argv) {
  // A relay host has no settings of ours: its locale alone speaks.
  tessora::setLanguage(tessora::systemLanguage());
  return tessora::runRelay(std::vector<std::string>(argv + 1, argv + argc));
}
