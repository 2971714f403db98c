// The conversions the session metrics apply to durations, rates and number objects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HVXAgent/metrics/MetricNumber.h"
#include "tests/HVXAgent/metrics/QMTLoggingFixture.h"

namespace hvxtest {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
const double kNaN = std::nan("");
const double kInfinity = std::numeric_limits<double>::infinity();

class SessionConversionsTest : public QMTLoggingFixture {
 protected:
  // The value of one field of the only record submitted since the last call.
  hvx::Value submittedField(const char* name) {
    // Expects exactly one record, so call it after each operation. Problems are reported with
    // ADD_FAILURE and an empty value, because GoogleTest's ASSERT macros work only in functions
    // returning void.
    const auto submitted = drain();
    // Clears the record just read, otherwise the next call would find two and fail.
    library_->clear();
    if (submitted.size() != 1) {
      ADD_FAILURE() << submitted.size() << " records";
      return {};
    }
    for (const auto& field : submitted[0].fields) {
      if (field.first == name) return field.second;
    }
    ADD_FAILURE() << "no field " << name;
    return {};
  }

  // Holds all other arguments of the long operation fixed, so a changed result can come only from
  // the two durations.
  void completeSession(const hvx::Value& durationOfSession, const hvx::Value& durationToConnect) {
    logging_
        ->sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
            "s", {}, "svc", 0, false, false, false, false, false, 0, 0, 0, durationOfSession, durationToConnect,
            false, false, false, false, false);
  }

  // Varies the call duration and the data rate alone. The optional numbers are left empty and the
  // rest are zero or false.
  void endSession(const hvx::Value& callDuration, const hvx::Value& dataRate) {
    logging_
        ->sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
            "s", 0, 0, 0, 0, callDuration, false, false, false, 0, dataRate, {}, {}, 0, 0, 0, false, {}, {}, {},
            false, {}, {});
  }
};

// The input is a Value because the conversions must also cope with missing values, strings and
// integers.
struct ConversionCase {
  const char* what;
  hvx::Value input;
  uint64_t reported;
};

TEST_F(SessionConversionsTest, CompletedDurationsAreWholeMillisecondsFromSinglePrecisionSeconds) {
  // Seconds are multiplied by 1000 and rounded to the nearest: 0.1234 gives 123.4 and so 123.
  // 0.0625 is exact in binary, so 62.5 is a true half and becomes 63. 1e20 still fits a float, but
  // its milliseconds do not fit 64 bits and are held at the maximum.
  const ConversionCase cases[] = {
      {"0.25 s", 0.25, 250},
      {"0.1234 s", 0.1234, 123},
      {"missing", {}, 0},
      {"not a number object", "12", 0},
      {"the integer 2", 2, 2000},
      {"a half millisecond rounds away from zero", 0.0625, 63},
      {"negative", -0.25, 0},
      {"negative half", -0.0625, 0},
      {"not a number", kNaN, 0},
      {"infinity", kInfinity, kMax64},
      {"beyond the float range", 1e300, kMax64},
      {"below the float range", -1e300, 0},
      {"milliseconds beyond 64 bits", 1e20, kMax64},
  };
  for (const ConversionCase& sample : cases) {
    completeSession(sample.input, 1.5);
    EXPECT_EQ(submittedField("durationOfSession"), hvx::Value(sample.reported)) << sample.what;
    // The sample now goes through the other duration. The fixed partners would report 1500 and 1,
    // which no sample expects, so mixing up the two fields would fail.
    completeSession(0.001, sample.input);
    EXPECT_EQ(submittedField("durationToConnect"), hvx::Value(sample.reported)) << sample.what;
  }
}

TEST_F(SessionConversionsTest, EndedCallDurationIsRoundedUpToTenSeconds) {
  // Any started ten seconds count in full: 20.5 gives 30, while 20 stays 20. Negative values
  // become 0 before they could wrap to a huge unsigned number.
  const ConversionCase cases[] = {
      {"0", 0, 0},
      {"0.1 s", 0.1, 10},
      {"20 s", 20, 20},
      {"20.5 s", 20.5, 30},
      {"missing", {}, 0},
      {"negative", -15.0, 0},
      {"just below zero", -0.1, 0},
      {"not a number", kNaN, 0},
      {"infinity", kInfinity, kMax64},
      {"beyond 64 bits", 1e300, kMax64},
  };
  for (const ConversionCase& sample : cases) {
    endSession(sample.input, 0);
    EXPECT_EQ(submittedField("callDuration"), hvx::Value(sample.reported)) << sample.what;
  }
}

TEST_F(SessionConversionsTest, EndedDataRateIsSevenTimesTheRatePlus931In32Bits) {
  // 100 gives 7 * 100 + 931 = 1631. The sum must wrap at 32 bits: kept in 64 bits, 613566757 would
  // give 4294968230 instead of 934. Negative doubles are held at 0, whereas negative integers
  // wrap.
  const ConversionCase cases[] = {
      {"0", 0, 931},
      {"100", 100, 1631},
      {"missing", {}, 931},
      {"100.9 is read as 100", 100.9, 1631},
      {"a negative double reads as 0", -3.5, 931},
      {"wraps past 2^32", 613566757, 934},           // 4294967299 + 931 - 2^32
      {"the integer -1 reads as 2^32 - 1", -1, 924},  // 7 * (2^32 - 1) + 931 mod 2^32
  };
  for (const ConversionCase& sample : cases) {
    endSession(0, sample.input);
    EXPECT_EQ(submittedField("dataRate"), hvx::Value(sample.reported)) << sample.what;
  }
}

// Holds the two readings expected from one input. The given flag tells a missing or unsuitable
// value from a real zero, since both read as 0.
struct NumberCase {
  const char* what;
  hvx::Value input;
  bool given;
  uint32_t unsignedValue;
  int32_t integerValue;
};

TEST(MetricNumberTest, ReadsNumberObjectsAsUnsignedAndSigned32BitIntegers) {
  // Integers keep their low 32 bits, so 2^32 + 5 reads as 5. Doubles are cut towards zero and then
  // held within the range of each reading: -3.7 is 0 unsigned but -3 signed, and 5e9 gives the
  // largest value of either type.
  const NumberCase cases[] = {
      {"null", {}, false, 0, 0},
      {"a string", "7", false, 0, 0},
      {"true", true, true, 1, 1},
      {"false", false, true, 0, 0},
      {"7", 7, true, 7, 7},
      {"-1", -1, true, 0xffffffffu, -1},
      {"2^32 + 5 keeps the low bits", (int64_t{1} << 32) + 5, true, 5, 5},
      {"above 2^63", uint64_t{0x8000000000000003}, true, 3, 3},
      {"3.7 truncates", 3.7, true, 3, 3},
      {"-3.7 truncates towards zero", -3.7, true, 0, -3},
      {"5e9 clamps", 5e9, true, 0xffffffffu, std::numeric_limits<int32_t>::max()},
      {"-5e9 clamps", -5e9, true, 0, std::numeric_limits<int32_t>::min()},
      {"not a number", kNaN, true, 0, 0},
      {"infinity", kInfinity, true, 0xffffffffu, std::numeric_limits<int32_t>::max()},
  };
  for (const NumberCase& sample : cases) {
    const hvx::metrics::MetricNumber number(sample.input);
    EXPECT_EQ(number.isGiven(), sample.given) << sample.what;
    EXPECT_EQ(number.unsignedValue(), sample.unsignedValue) << sample.what;
    EXPECT_EQ(number.integerValue(), sample.integerValue) << sample.what;
  }
}

TEST_F(SessionConversionsTest, NumberFieldsOfTheSessionRecordsUseTheseReadings) {
  // The recipient count uses the signed reading, so -3.7 is stored as -3. The protocol version
  // below uses the unsigned one, so 1e12 is held at 0xffffffff.
  logging_->sessionInvitationSentWithQMTGUIDNumberOfRecipients("s", -3.7);
  EXPECT_EQ(submittedField("numberOfRecipients"), hvx::Value(-3));
  logging_->sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType("s", 1e12, "svc", 0);
  EXPECT_EQ(submittedField("sessionProtocolVersionNumber"), hvx::Value(0xffffffffu));
  // The field is still sent when the number is missing; submittedField would report a failure if
  // it were left out.
  logging_->sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason("s", {}, 1);
  EXPECT_EQ(submittedField("numberOfRecipients"), hvx::Value(0)) << "a missing number reads as zero";
}

}  // namespace
}  // namespace hvxtest
