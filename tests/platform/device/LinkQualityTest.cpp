// The link qualities NetworkChangeNotifier gives out, read from the device facts beside
// isWiFiUsable, which they must never contradict.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/device/DeviceFacts.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// One row of the table: the content of device.plist and the answers expected from it. An empty
// dictionary means that no file is written, so the row shows the built-in values.
struct LinkCase {
  const char* name;
  hvx::ValueDictionary file;
  int64_t wiFi;      // linkQualityForInterfaceType(2)
  int64_t cellular;  // linkQualityForInterfaceType(3)
  bool wiFiUsable;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkQualities : public ::testing::TestWithParam<LinkCase> {
 protected:
  hvx::test::TemporaryDirectory directory_;
};

TEST_P(LinkQualities, FollowTheFacts) {
  const std::filesystem::path file = directory_.path() / "device.plist";
  if (!GetParam().file.empty()) {
    ASSERT_TRUE(hvx::test::writeConfDictionary(file, GetParam().file));
  }
  auto store = std::make_shared<platform::DeviceFactsStore>(file, [](std::string_view) {});
  // Both readers stand on one store, so a disagreement between quality and usability cannot come
  // from different facts.
  NetworkChangeNotifier notifier(store);
  QLMobileNetworkManager network(store);

  EXPECT_EQ(notifier.linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi), GetParam().wiFi);
  EXPECT_EQ(notifier.linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular), GetParam().cellular);
  EXPECT_EQ(network.isWiFiUsable(), GetParam().wiFiUsable);
  // Types other than 2 and 3 give 0 whatever the file says, including the neighbours on either
  // side and a negative one.
  for (int64_t other : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{4}}) {
    EXPECT_EQ(notifier.linkQualityForInterfaceType(other), 0) << "interface type " << other;
  }
}

// The rule runs one way: an unusable Wi-Fi has quality 0, but quality 0 alone leaves isWiFiUsable
// true, as the "Wi-Fi down" row shows.
INSTANTIATE_TEST_SUITE_P(
    Facts, LinkQualities,
    ::testing::Values(
        LinkCase{"built in: good Wi-Fi, no cellular", {}, 2, 0, true},
        LinkCase{"poor Wi-Fi, cellular up", {{"wiFiLinkQuality", int64_t{1}}, {"cellularLinkQuality", int64_t{2}}}, 1,
                 2, true},
        LinkCase{"Wi-Fi down", {{"wiFiLinkQuality", int64_t{0}}}, 0, 0, true},
        // An unusable Wi-Fi reports no quality, whatever quality the file gives it.
        LinkCase{"Wi-Fi unusable", {{"isWiFiUsable", false}, {"wiFiLinkQuality", int64_t{2}}}, 0, 0, false},
        // A switched-off Wi-Fi is not usable even where the file says it is.
        LinkCase{"Wi-Fi switched off", {{"isWiFiEnabled", false}, {"isWiFiUsable", true}}, 0, 0, false},
        LinkCase{"negative and wrong kinds keep the built-in values",
                 {{"wiFiLinkQuality", int64_t{-1}}, {"cellularLinkQuality", "good"}}, 2, 0, true}));

// -3 is an integer out of range and 2.5 is the wrong kind; both leave the built-in values, 2 and
// 0. The message quotes the value of a bad integer but only the kind of anything else, and the
// Wi-Fi message comes first.
TEST(LinkQualityFacts, RefusedValuesAreNamed) {
  std::vector<std::string> problems;
  platform::DeviceFacts facts = platform::DeviceFacts::fromFile(
      {{"wiFiLinkQuality", int64_t{-3}}, {"cellularLinkQuality", 2.5}}, &problems);
  EXPECT_EQ(facts.wiFiLinkQuality(), 2);
  EXPECT_EQ(facts.cellularLinkQuality(), 0);
  EXPECT_EQ(problems, (std::vector<std::string>{"wiFiLinkQuality is -3, not an integer of 0 or more",
                                                "cellularLinkQuality is double, not an integer of 0 or more"}));
}

}  // namespace
