#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

class QMTCodeMapsTest : public ::testing::Test {
 protected:
  // Declared before scope_, which is built from it and is destroyed first.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope_{log_};
};

TEST_F(QMTCodeMapsTest, ServerResultCodes) {
  struct Case {
    int64_t response;
    int64_t metric;
  };
  // Zero is not kept as zero: 0 maps to 1 and 1 maps to 0.
  const Case cases[] = {
      {0, 1},       {1, 0},       {200, 2},     {1000, 70},   {5000, 3},    {5001, 4},    {5034, 37},
      {5035, 41},   {5036, 42},   {5037, 43},   {5038, 44},   {5039, 38},   {5040, 39},   {5041, 40},
      {5046, 45},   {5047, 46},   {5048, 47},   {5051, 48},   {5052, 49},   {5055, 76},   {5057, 50},
      {5064, 57},   {5068, 58},   {5076, 64},   {5078, 59},   {5079, 60},   {5080, 61},   {5085, 65},
      {5086, 66},   {5087, 67},   {5088, 68},   {5089, 62},   {5090, 63},   {5092, 69},   {5099, 75},
      {6000, 71},   {7000, 77},   {8000, 72},   {10000, 73},  {20000, 74},
  };
  for (const Case& c : cases) EXPECT_EQ(HVXQMTResponseCodeFromPXResponseCode(c.response), c.metric) << c.response;
  EXPECT_FALSE(log_->containsText("unknown/unhandled"));
}

// Codes the table does not know come back unchanged, each with its warning.
TEST_F(QMTCodeMapsTest, UnknownResultCodesComeBackUnchanged) {
  // 5042, 5056 and 5065 fall in gaps between listed codes and 5100 lies just past 5099, so a
  // mapping by range would fail here.
  for (int64_t code : {int64_t{5042}, int64_t{5056}, int64_t{5065}, int64_t{5100}, int64_t{-1}, int64_t{404}}) {
    EXPECT_EQ(HVXQMTResponseCodeFromPXResponseCode(code), code);
    EXPECT_TRUE(log_->containsText("PXResponseCode unknown/unhandled response code: " + std::to_string(code))) << code;
  }
}

TEST_F(QMTCodeMapsTest, RegistrationErrorsShiftByTwoWithinTheirRange) {
  EXPECT_EQ(HVXQMTRegistrationErrorFromRegistrationError(-2), 0);
  EXPECT_EQ(HVXQMTRegistrationErrorFromRegistrationError(-1), 1);
  EXPECT_EQ(HVXQMTRegistrationErrorFromRegistrationError(18), 20);
  EXPECT_EQ(HVXQMTRegistrationErrorFromRegistrationError(32), 34);
  EXPECT_FALSE(log_->containsText("unknown/unhandled"));
  // -3 and 33 sit just outside the tested ends -2 and 32. Returned unchanged, 33 equals what the
  // shift gives for 31, so the warning is what tells them apart.
  for (int64_t error : {int64_t{-3}, int64_t{33}, int64_t{35}}) {
    EXPECT_EQ(HVXQMTRegistrationErrorFromRegistrationError(error), error);
    EXPECT_TRUE(log_->containsText("HVXRegistrationError unknown/unhandled error code: " + std::to_string(error)));
  }
}

}  // namespace
