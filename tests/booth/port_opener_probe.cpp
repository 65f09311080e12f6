// Drives the port opener from a shell: `port_opener_probe openHTTP PORT IP...`
// prints "base: " + the public base (or "none") and "remembered: yes" or
// "remembered: no" for the UPnP mapping, then runs closeLast for
// every "closeLast" line on standard input until it ends. The process stays
// up so the detached deletion can reach the router.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "booth/port_opener.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "openHTTP") {
    std::fprintf(stderr, "usage: %s openHTTP PORT [IP...]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
  std::vector<std::string> ips(argv + 3, argv + argc);
  tessora::PortOpener opener;
  auto base = opener.openHTTP(port, ips);
  std::cout << "base: " << base.value_or("none") << "\n"
            << "remembered: " << (opener.lastMapping() ? "yes" : "no") << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "closeLast") {
      opener.closeLast();
      std::cout << "closed" << std::endl;
    }
  }
  return 0;
}
