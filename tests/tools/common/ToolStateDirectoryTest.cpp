// The ports lines every loopback server writes to its state directory, as the readers of
// hvx-pushd, hvx-relayd and hvx-radiod take them apart: KEY=VALUE lines and decimal port numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/ToolStateDirectory.h"

using hvx::tools::ToolStateDirectory;

// Both ends of the range are accepted and their outer neighbours refused. The leading zero in
// 08080 does not make it octal: the answer is 8080.
TEST(ToolStateDirectoryPortsTest, APortNumberIsDecimalFromOneTo65535) {
  struct ToolStatePortCase {
    const char* text;
    std::optional<uint16_t> port;
  };
  // 65536 would wrap to 0 in 16 bits, and 4294967297 (2^32 + 1) to 1 in 32 bits, so the range must
  // be checked before narrowing. Trailing text, even one space, refuses the whole string.
  for (const ToolStatePortCase& portCase : {ToolStatePortCase{"1", 1}, ToolStatePortCase{"65535", 65535},
                                            ToolStatePortCase{"08080", 8080}, ToolStatePortCase{"0", std::nullopt},
                                            ToolStatePortCase{"65536", std::nullopt},
                                            ToolStatePortCase{"4294967297", std::nullopt},
                                            ToolStatePortCase{"-1", std::nullopt}, ToolStatePortCase{"", std::nullopt},
                                            ToolStatePortCase{"80x", std::nullopt},
                                            ToolStatePortCase{"80 ", std::nullopt}}) {
    SCOPED_TRACE(portCase.text);
    EXPECT_EQ(ToolStateDirectory::portNumber(portCase.text), portCase.port);
  }
}

TEST(ToolStateDirectoryPortsTest, KeyValueLinesKeepTheirOrderSplitAtTheFirstEqualsAndPassOverTheRest) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"address", "127.0.0.1"}, {"admin-port", ""}, {"token", "a=b"}, {"udp-port", "9"}};
  // "token=a=b" keeps "a=b" as its value and "admin-port=" an empty one, while the blank line and
  // the one without an equals sign vanish. The last line needs no newline.
  EXPECT_EQ(ToolStateDirectory::keyValueLines("address=127.0.0.1\nno equals here\nadmin-port=\n\ntoken=a=b\nudp-port=9"),
            expected);
  EXPECT_TRUE(ToolStateDirectory::keyValueLines("").empty());
}
