#include <malloc.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "core/language.h"
#include "persist/paths.h"
#include "persist/settings_domain.h"
#include "selftest/self_test.h"
#include "selftest/settings_backup.h"
#ifdef TESSORA_WITH_UI
#include "ui/window_app.h"
#endif

int main(int argc, char** argv) {
  // Record buffers of up to 16 MiB stay in the heap instead of being mapped
  // and unmapped (and zero-filled) each time. Free room at a heap's end goes
  // back once it passes 32 MiB: a thread's heap (64 MiB at most) would
  // otherwise keep for ever whatever strangers once made it grow.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  // One network thread per core must not mean one heap per core, each
  // keeping its 32 MiB: the threads share a few heaps (they allocate whole
  // records, so they seldom wait for each other).
  mallopt(M_ARENA_MAX, 4);
  // A self-check run that was killed left its backup file: whatever this
  // process is, the keys that run wrote come back first (unless the user
  // changed them since) and its folder goes.
  tessora::SettingsBackup::recoverAbandoned(tessora::paths::settingsFolder());
  // The user's language before anything is said: the settings' choice, else the locale.
  auto choice = tessora::LanguageChoice::system;
  try {
    auto stored = tessora::SettingsDomain::open(tessora::SettingsDomain::standardName)->string("language");
    choice = tessora::parseLanguageChoice(stored.value_or(""));
  } catch (const std::exception&) {
  }
  tessora::setLanguage(tessora::chooseLanguage(choice, tessora::systemLanguage()));
  if (argc >= 2 && std::strcmp(argv[1], "--selftest") == 0) tessora::SelfTest::runAndExit();
  tessora::SelfTest::scrubUserLeftovers();
  tessora::cli::WindowEntry window;
#ifdef TESSORA_WITH_UI
  window = [argc, argv](const std::vector<std::string>& files, bool pick) {
    return tessora::runWindow(argc, argv, files, pick);
  };
#endif
  return tessora::cli::run(std::vector<std::string>(argv + 1, argv + argc), window);
}
