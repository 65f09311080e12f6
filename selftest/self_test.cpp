#include "selftest/self_test.h"

#include <exception>

#include "core/core_self_check.h"

namespace tessora {

namespace {
void heading(std::ostream& out, const char* text) { out << text << '\n' << std::flush; }
}  // namespace

int SelfTest::runAll(std::ostream& out, std::ostream& err) {
  try {
    heading(out, "→ 协议与安全路径");
    CoreSelfCheck::run();
  } catch (const std::exception& e) {
    err << "自检失败：" << e.what() << '\n' << std::flush;
    return 1;
  }
  out << "自检通过：全部功能正常" << '\n' << std::flush;
  return 0;
}

}  // namespace tessora
