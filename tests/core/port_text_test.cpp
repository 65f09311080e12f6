#include "core/port_text.h"

#include <gtest/gtest.h>

namespace tessora {

TEST(PortTextTest, ReadsDigitsWithinTheFloor) {
  struct Case {
    const char* text;
    PortFloor floor;
    std::optional<uint16_t> port;
  } cases[] = {
      {"80", PortFloor::peer, 80},          {"65535", PortFloor::peer, 65535}, {"0", PortFloor::any, 0},
      {"0", PortFloor::peer, std::nullopt}, {"1", PortFloor::listen, std::nullopt}, {"2", PortFloor::listen, 2},
      {"1023", PortFloor::unprivileged, std::nullopt}, {"1024", PortFloor::unprivileged, 1024},
      {"65536", PortFloor::any, std::nullopt}, {"99999", PortFloor::any, std::nullopt},
      {"", PortFloor::any, std::nullopt},   {"+80", PortFloor::peer, std::nullopt},
      {"-0", PortFloor::any, std::nullopt}, {" 80", PortFloor::peer, std::nullopt},
      {"80 ", PortFloor::peer, std::nullopt}, {"8x", PortFloor::peer, std::nullopt},
      {"000080", PortFloor::peer, std::nullopt}, {"0080", PortFloor::peer, 80},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text, c.floor), c.port) << '"' << c.text << '"';
}

TEST(PortTextTest, TheErrorNamesTheTextAndTheRange) {
  EXPECT_EQ(portError("x"), "端口不对：x，应为 1 到 65535 的数字");
  EXPECT_EQ(portError("", PortFloor::listen), "端口不对：（空），应为 2 到 65535 的数字");
}

}  // namespace tessora
