/*
 * Runs either the self-tests or the command line, and exits with the status that one returns.
 */
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "persist/settings_store.h"
#include "selftest/self_test.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--selftest") == 0) {
    // Set before runAll, so every test already sees it.
    tessora::LaunchAtLogin::setSelfTestRun(true);
    return tessora::SelfTest::runAll(std::cout, std::cerr);
  }
  return tessora::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
