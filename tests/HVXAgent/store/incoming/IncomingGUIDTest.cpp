// The incoming-GUID memory: the two generations of each path at their boundaries, which path a
// duplicate is found on, services that allow duplicates, and the link acknowledgement's queue.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"

namespace hvx::store {
namespace {

std::string guidNumber(int n) { return "GUID-" + std::to_string(n); }

IncomingMessageGUIDTracker tracker(std::set<std::string> allowingDuplicates = {}) {
  return IncomingMessageGUIDTracker(
      [allowingDuplicates](const std::string& service) { return allowingDuplicates.count(service) != 0; });
}

TEST(IncomingGUIDGenerations, FiveHundredFillOneGenerationThenTheOldestHalfGoes) {
  struct Case {
    int noted;
    size_t current;
    size_t previous;
    bool firstStillKnown;
  };
  const Case cases[] = {
      {500, 500, 0, true},    // the 500th still goes into the current set
      {501, 1, 500, true},    // the 501st starts a new generation
      {1000, 500, 500, true},
      {1001, 1, 500, false},  // another one: the first 500 are forgotten
  };
  for (const Case& test : cases) {
    IncomingGUIDGenerations generations;
    for (int i = 1; i <= test.noted; ++i) generations.note(guidNumber(i));
    EXPECT_EQ(generations.currentCount(), test.current) << test.noted;
    EXPECT_EQ(generations.previousCount(), test.previous) << test.noted;
    EXPECT_EQ(generations.contains(guidNumber(1)), test.firstStillKnown) << test.noted;
    EXPECT_TRUE(generations.contains(guidNumber(test.noted))) << test.noted;
    EXPECT_TRUE(generations.contains(guidNumber(test.noted - 499))) << test.noted;  // always the last 500
  }
}

TEST(IncomingGUIDGenerations, AKnownGUIDIsNotAddedAgain) {
  IncomingGUIDGenerations generations;
  for (int i = 1; i <= 500; ++i) generations.note(guidNumber(i));
  generations.note(guidNumber(7));
  EXPECT_EQ(generations.currentCount(), 500u);
  EXPECT_EQ(generations.previousCount(), 0u);
}

TEST(IncomingGUIDs, APairedDeviceCopyOfAServerMessageIsADuplicateNotTheReverse) {
  IncomingMessageGUIDTracker guids = tracker();
  // From the server first: the paired-device copy is the duplicate.
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("A", false, std::string("com.example.chat")));
  EXPECT_TRUE(guids._checkIfDupeAndNoteGuidLocalTopic("A", true, std::string("com.example.chat")));

  // From the paired device first, without noting it: the server copy is not a duplicate.
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("B", true, std::string("com.example.chat")));
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("B", false, std::string("com.example.chat")));

  // Noted by the paired-device path (forced, or by its link acknowledgement): it is.
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopicForceNoteGuid("C", true, std::string("com.example.chat"), true));
  EXPECT_TRUE(guids._checkIfDupeAndNoteGuidLocalTopic("C", false, std::string("com.example.chat")));
  guids._addIncomingGUIDsWithGuidIsLocalHasLock("D", true, false);
  EXPECT_TRUE(guids._checkIfDupeAndNoteGuidLocalTopic("D", false, std::string("com.example.chat")));

  // As built: a server message is not compared with earlier server messages.
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("A", false, std::string("com.example.chat")));
}

TEST(IncomingGUIDs, EmptyGUIDsAndServicesAllowingDuplicatesAreNeverNoted) {
  IncomingMessageGUIDTracker guids = tracker({"com.example.dupes"});
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("", false, std::string("com.example.chat")));
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopicForceNoteGuid("X", true, std::string("com.example.dupes"), true));
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("X", false, std::string("com.example.dupes")));
  EXPECT_EQ(guids.remoteCount(), 0u);
  EXPECT_EQ(guids.localCount(), 0u);
  // The same GUID on a service that does not allow duplicates is compared as usual.
  EXPECT_FALSE(guids._checkIfDupeAndNoteGuidLocalTopic("X", false, std::string("com.example.chat")));
  EXPECT_TRUE(guids._checkIfDupeAndNoteGuidLocalTopic("X", true, std::string("com.example.chat")));
}

}  // namespace
}  // namespace hvx::store
