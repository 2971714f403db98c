// The fault counters of one direction: what each use takes from them.
#include <gtest/gtest.h>

#include "platform/runtime/Random.h"
#include "tools/hvx-radiod/RadioFaults.h"

namespace {

using hvx::radiod::RadioFaults;

}  // namespace

// Spends the counters of one RadioFaults value call by call and checks what is left after each,
// then builds such values from admin dictionaries. The taking calls change the object they are
// called on, so the order of the expectations is part of each test: moving one shifts the results
// after it.
TEST(RadioFaultsCountTest, PipeCorruptionCarriesItsCountAcrossReads) {
  RadioFaults faults;
  faults.corruptBytes = 5;
  faults.corruptMask = 0x0F;
  uint8_t first[3] = {0, 0, 0};
  uint8_t second[4] = {0, 0, 0, 0};
  // Three of the five counted bytes go here, so the next call has two left and changes the first
  // two of its four.
  faults.corruptPipeBytes(first, sizeof first);
  faults.corruptPipeBytes(second, sizeof second);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 3), (std::vector<uint8_t>{0x0F, 0x0F, 0x0F}));
  EXPECT_EQ(std::vector<uint8_t>(second, second + 4), (std::vector<uint8_t>{0x0F, 0x0F, 0, 0}));
  EXPECT_EQ(faults.corruptBytes, 0);
  EXPECT_TRUE(faults.empty());
}

TEST(RadioFaultsCountTest, CountsComeBeforeRatesAndRunOut) {
  // The fixed seed keeps draws made for a rate the same from run to run.
  platform::Random::seed(3);
  RadioFaults faults;
  faults.drop = 2;
  faults.refuseConnects = 1;
  EXPECT_TRUE(faults.takeDrop());
  EXPECT_TRUE(faults.takeDrop());
  EXPECT_FALSE(faults.takeDrop());  // no rate: nothing more is dropped
  EXPECT_TRUE(faults.takeRefusal());
  EXPECT_FALSE(faults.takeRefusal());
  // The count is already used up, so this drop can come from the rate alone, and a rate of 1
  // leaves nothing to chance.
  faults.dropRate = 1;
  EXPECT_TRUE(faults.takeDrop());
  // A corruption changes exactly one byte by the mask.
  faults.corrupt = 1;
  faults.corruptMask = 0x42;
  // All bytes start at zero, so a changed byte reads as the mask itself and can be counted.
  hvx::Data datagram(16, 0);
  ASSERT_TRUE(faults.takeCorruption(datagram));
  EXPECT_EQ(std::count(datagram.begin(), datagram.end(), 0x42), 1);
  EXPECT_EQ(std::count(datagram.begin(), datagram.end(), 0), 15);
  EXPECT_FALSE(faults.takeCorruption(datagram));
}

TEST(RadioFaultsCountTest, AdminValuesOutOfRangeAreRefused) {
  // Each row holds a single bad value, so a refusal can't be owed to another field.
  const hvx::ValueDictionary refused[] = {{{"drop", int64_t{-1}}},
                                          {{"dropRate", 1.5}},
                                          {{"corruptMask", int64_t{0}}},
                                          {{"corruptMask", int64_t{256}}},
                                          {{"slow", "fast"}}};
  for (const hvx::ValueDictionary& body : refused) {
    std::string error;
    EXPECT_FALSE(RadioFaults::fromDictionary(body, &error)) << hvx::Value(body).description();
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  // An integer is accepted as a rate and comes back as 1.0, and the written dictionary names just
  // the two fields that were set.
  std::optional<RadioFaults> read = RadioFaults::fromDictionary({{"dropRate", int64_t{1}}, {"slow", int64_t{10}}}, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->dropRate, 1.0);
  EXPECT_EQ(read->dictionary(), (hvx::ValueDictionary{{"dropRate", 1.0}, {"slow", int64_t{10}}}));
}
