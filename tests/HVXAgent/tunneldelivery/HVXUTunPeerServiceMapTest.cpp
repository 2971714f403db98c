/*
 * Exercises a two-way map between service names and 16-bit stream IDs that holds for one remote
 * instance at a time. Lookups pass the instance they expect; a different one empties the map and
 * sets the changed flag, while setRemoteInstanceID() is what adopts a new instance. The fixture's
 * helpers supply the flags a test does not care about, collect conflict reports in reports_, and
 * let the test engine's clock drive the report limit.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

const HVXUTunInstanceID kServiceMapTestZero{};
const HVXUTunInstanceID kServiceMapTestFirst{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the first byte is given and the rest are zero, which yields the AB000000-... text looked
// for in the description.
const HVXUTunInstanceID kServiceMapTestSecond{0xAB};

class UTunPeerServiceMapFixture : public ::testing::Test {
 protected:
  // Creation is always allowed here, so a known name is found and an unknown one is added. Tests
  // of a plain lookup call the map directly with false.
  bool create(const std::string& name, uint16_t* id, bool* created = nullptr,
              const HVXUTunInstanceID& instance = kServiceMapTestZero, bool* changed = nullptr) {
    bool ignoredChanged = false;
    bool ignoredCreated = false;
    return map_.translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
        name, id, true, created ? created : &ignoredCreated, instance, changed ? changed : &ignoredChanged);
  }
  // Gives no value when the ID is unknown, which keeps that apart from an empty name.
  std::optional<std::string> nameOf(uint16_t id, const HVXUTunInstanceID& instance = kServiceMapTestZero) {
    std::string name;
    bool changed = false;
    if (!map_.translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(id, &name, instance, &changed)) {
      return std::nullopt;
    }
    return name;
  }
  void associate(const std::string& name, uint16_t id) {
    bool changed = false;
    map_.associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(name, id, kServiceMapTestZero, &changed);
  }

  platform::TestEngine engine_;
  // The callback reaches reports_, which is constructed after map_, so it can be used only once
  // the fixture is complete.
  HVXUTunPeerServiceMap map_{[this](std::string_view, std::string_view text) { reports_.emplace_back(text); }};
  std::vector<std::string> reports_;
};

}  // namespace

TEST_F(UTunPeerServiceMapFixture, IDsRiseFromOneAndNameLookupsFindThem) {
  uint16_t a = 0, b = 0;
  bool created = false;
  ASSERT_TRUE(create("a", &a, &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(create("b", &b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // Found again: the created flag is left as it was.
  created = true;
  uint16_t again = 0;
  bool changed = false;
  EXPECT_TRUE(map_.translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
      "a", &again, false, &created, kServiceMapTestZero, &changed));
  EXPECT_EQ(again, 1);
  EXPECT_TRUE(created);
  EXPECT_EQ(nameOf(2), std::optional<std::string>("b"));
  // 3 is the next ID to be given out, and looking it up must not reserve it: the count stays at 2.
  EXPECT_FALSE(nameOf(3));
  EXPECT_EQ(map_.count(), 2u);
}

TEST_F(UTunPeerServiceMapFixture, UnknownNameWithoutCreateLeavesFlagsAlone) {
  // 77 and true are values a failed lookup would not plausibly write, so any touch of the outputs
  // shows.
  uint16_t id = 77;
  bool created = true;
  bool changed = false;
  EXPECT_FALSE(map_.translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
      "x", &id, false, &created, kServiceMapTestZero, &changed));
  EXPECT_EQ(id, 77);
  EXPECT_TRUE(created);
  EXPECT_FALSE(changed);
}

TEST_F(UTunPeerServiceMapFixture, InstanceChanges) {
  uint16_t id = 0;
  ASSERT_TRUE(create("a", &id));
  // A lookup naming another instance before it is set: emptied, changed, and again next time.
  for (int i = 0; i < 2; ++i) {
    // The refused lookup does not adopt the instance it names, so the second pass reports a change
    // again although the map is already empty.
    bool changed = false;
    uint16_t out = 55;
    EXPECT_FALSE(create("a", &out, nullptr, kServiceMapTestFirst, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(out, 55);
  }
  EXPECT_EQ(map_.count(), 0u);

  map_.setRemoteInstanceID(kServiceMapTestFirst);
  ASSERT_TRUE(create("a", &id, nullptr, kServiceMapTestFirst));
  ASSERT_TRUE(create("b", &id, nullptr, kServiceMapTestFirst));
  // The same instance again keeps the entries and the next ID.
  map_.setRemoteInstanceID(kServiceMapTestFirst);
  EXPECT_EQ(map_.count(), 2u);
  // Getting 3 and not 1 proves that the ID counter survived the repeated instance, not just the
  // entries.
  ASSERT_TRUE(create("c", &id, nullptr, kServiceMapTestFirst));
  EXPECT_EQ(id, 3);
  // A new instance starts from 1.
  map_.setRemoteInstanceID(kServiceMapTestSecond);
  EXPECT_EQ(map_.count(), 0u);
  ASSERT_TRUE(create("z", &id, nullptr, kServiceMapTestSecond));
  EXPECT_EQ(id, 1);
  EXPECT_NE(map_.description().find("AB000000-0000-0000-0000-000000000000"), std::string::npos);
}

TEST_F(UTunPeerServiceMapFixture, SkipsIDsInUseAndRefusesWhenFull) {
  associate("two", 2);
  uint16_t id = 0;
  // With 2 taken, "s1" gets 1, "s2" gets 3 and "s65534" gets 65535. Together with "two" that makes
  // 65535 entries, every 16-bit ID except 0.
  for (uint32_t i = 1; i <= 65534; ++i) ASSERT_TRUE(create("s" + std::to_string(i), &id));
  // 1, then 3..65535 (2 was taken): the last one handed out is 65535.
  EXPECT_EQ(id, 65535);
  EXPECT_EQ(map_.count(), 65535u);

  // Full: creation fails with the warning, known names still resolve.
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  bool created = true;
  EXPECT_FALSE(create("overflow", &id, &created));
  // A refused creation writes false to the flag, whereas a lookup that may not create leaves it
  // alone.
  EXPECT_FALSE(created);
  EXPECT_TRUE(sink->containsText("ServiceMap is at maximum capacity! 65535"));
  EXPECT_TRUE(create("two", &id));
  EXPECT_EQ(id, 2);
}

TEST_F(UTunPeerServiceMapFixture, ConflictsChangeNothingAndReportsAreRateLimited) {
  associate("svc", 5);
  associate("svc", 5);  // the same pair again: no conflict
  EXPECT_TRUE(reports_.empty());

  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  // "svc" already has ID 5 while 6 is free, so only the stream ID mismatches. In the next call the
  // name is new but 5 belongs to "svc", so only the name does.
  associate("svc", 6);
  associate("other", 5);
  EXPECT_EQ(nameOf(5), std::optional<std::string>("svc"));
  EXPECT_FALSE(nameOf(6));
  EXPECT_EQ(map_.count(), 1u);
  // Both logged, one report within the period.
  EXPECT_TRUE(sink->containsText("serviceMap[svc <=> 6] serviceNameMismatch NO streamIDMismatch YES [(null) <=> 5]"));
  // The brackets show what the map held: the name found under the given ID, then the ID found for
  // the given name. Nothing found prints as (null) or 0, so "other" gives [svc <=> 0].
  EXPECT_TRUE(sink->containsText("serviceMap[other <=> 5] serviceNameMismatch YES streamIDMismatch NO [svc <=> 0]"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("svc <=> 6"), std::string::npos);

  engine_.advance(HVXUTunPeerServiceMap::kConflictReportIntervalSeconds - 1);
  associate("svc", 7);
  EXPECT_EQ(reports_.size(), 1u);
  // This reaches the interval exactly, and the next conflict is reported. The period counts from
  // the last report: had the suppressed conflict one second earlier restarted it, this one would
  // be held back too.
  engine_.advance(1);
  associate("svc", 8);
  EXPECT_EQ(reports_.size(), 2u);
}
