/*
 * Checks which names may become preference file names: letters, digits, dots, dashes and
 * underscores pass, within a length limit and without empty dot-separated parts.
 */
#include "platform/prefs/PreferenceDomainName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string name;
  bool valid;
};

TEST(PreferenceDomainName, OnlyNamesThatStayInTheDirectoryAreAccepted) {
  // The length limit is tested on both sides. The name with an embedded NUL is given its length, 3
  // + 1 + 5 = 9, because a plain literal would stop at "com".
  const NameCase cases[] = {
      {"com.vexlo.hvx", true},
      {"com.vexlo.hvx.service.com.vexlo.torvik", true},
      {"com.vexlo.qlservice.Qalmo", true},
      {"a-b_c.9", true},
      {std::string(platform::kMaxPreferenceDomainNameLength, 'a'), true},
      {"", false},
      {std::string(platform::kMaxPreferenceDomainNameLength + 1, 'a'), false},
      {"..", false},
      {".", false},
      {".hidden", false},
      {"com..vexlo", false},
      {"../etc/passwd", false},
      {"com/vexlo", false},
      {"/absolute", false},
      {std::string("com\0vexlo", 9), false},
      {"com vexlo", false},
      {"com\nvexlo", false},
      {"com.vexlo.\xc3\xa9", false},
      {"com:vexlo", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(platform::isValidPreferenceDomainName(c.name), c.valid) << "\"" << c.name << "\"";
  }
}

}  // namespace
