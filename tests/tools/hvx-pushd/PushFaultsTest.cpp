// The admin interface's fault dictionaries.
#include "tools/hvx-pushd/PushFaults.h"

#include <gtest/gtest.h>

namespace hvx::pushd {
namespace {

// Sends a fully populated fault set through its dictionary form and back, and checks that a value
// of the wrong kind is refused with an error naming the key and the kind it needs.
TEST(PushFaultsTest, EveryFaultTravelsThroughItsDictionary) {
  PushFaults faults;
  faults.responseCode = 5032;
  faults.withholdAcceptance = faults.withholdResponse = faults.dropConnection = faults.refuseConnect = true;
  faults.relayStatus = 5041;
  faults.relayWithholdResponse = faults.relayDuplicateResponse = faults.relayWithoutStatusList = true;
  std::string error;
  std::optional<PushFaults> back = PushFaults::fromDictionary(faults.dictionary(), &error);
  ASSERT_TRUE(back) << error;
  // Equal dictionaries alone would not notice a key lost on both sides, so two relay fields are
  // also read from the parsed struct.
  EXPECT_EQ(back->dictionary(), faults.dictionary());
  EXPECT_EQ(back->relayStatus, 5041);
  EXPECT_TRUE(back->relayWithoutStatusList);
  // An empty dictionary is valid input and means no faults.
  EXPECT_TRUE(PushFaults::fromDictionary({}, &error)->empty());
}

TEST(PushFaultsTest, AValueOfTheWrongKindIsRefused) {
  std::string error;
  EXPECT_FALSE(PushFaults::fromDictionary({{"responseCode", "5032"}}, &error));
  EXPECT_EQ(error, "\"responseCode\" must be an integer");
  EXPECT_FALSE(PushFaults::fromDictionary({{"dropConnection", 1}}, &error));
  EXPECT_EQ(error, "\"dropConnection\" must be a boolean");
}

}  // namespace
}  // namespace hvx::pushd
