#include <cstring>
#include <iostream>

#include "selftest/self_test.h"

namespace {
void usage(std::ostream& out) {
  out << "用法：tessora --selftest    运行自检并退出（0 = 通过，1 = 失败）\n";
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--selftest") == 0) return tessora::SelfTest::runAll(std::cout, std::cerr);
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(std::cout);
    return 0;
  }
  usage(std::cerr);
  return 2;
}
