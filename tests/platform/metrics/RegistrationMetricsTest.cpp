#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/metrics/PXQMTRegistration.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"

namespace {

class RegistrationMetricsTest : public ::testing::Test {
 protected:
  // Also runs after a test that an ASSERT ended early, so the recorder put into Instances does not
  // reach the next test.
  void TearDown() override { hvx::Instances::resetForTesting(); }
};

// Each function submits its arguments in the documented order, an absent one as null.
TEST_F(RegistrationMetricsTest, EachCallSubmitsItsArgumentsInOrder) {
  auto recorder = std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  hvx::Instances::installForTesting<PXQMTRegistrationSink>(recorder);
  // The fields print in declaration order: true, 2, 0, -1 become "1, 2, 0, -1", and the three
  // empty optionals become the trailing "null, null, null". Extra arguments such as the two flags
  // of Authenticate go between those two groups.
  const PXQMTRegistrationOutcome success{true, 2, 0, -1, std::nullopt, std::nullopt, std::nullopt};
  // Its numbers all differ and only the middle optional is set, so two swapped arguments would
  // change the text.
  const PXQMTRegistrationOutcome failure{false, 1, 3, 20, std::nullopt, int64_t{-1001}, std::nullopt};
  struct Case {
    std::function<void()> call;
    const char* submitted;
  };
  const Case cases[] = {
      {[&] { PXQMTLogRegistrationAuthenticate(std::nullopt, success, false, true); },
       "PXQMTLogRegistrationAuthenticate(null, 1, 2, 0, -1, 0, 1, null, null, null)"},
      {[&] { PXQMTLogRegistrationRegister(std::nullopt, failure, false, false); },
       "PXQMTLogRegistrationRegister(null, 0, 1, 3, 20, 0, 0, null, -1001, null)"},
      {[&] { PXQMTLogRegistrationGetHandles(std::nullopt, failure); },
       "PXQMTLogRegistrationGetHandles(null, 0, 1, 3, 20, null, -1001, null)"},
      {[&] { PXQMTLogRegistrationGetDependentRegistrations(std::nullopt, success); },
       "PXQMTLogRegistrationGetDependentRegistrations(null, 1, 2, 0, -1, null, null, null)"},
      {[&] { PXQMTLogRegistrationProfileAuthenticate(std::nullopt, success); },
       "PXQMTLogRegistrationProfileAuthenticate(null, 1, 2, 0, -1, null, null, null)"},
      {[&] { PXQMTLogRegistrationProfileValidateInvitationContext(std::nullopt, failure); },
       "PXQMTLogRegistrationProfileValidateInvitationContext(null, 0, 1, 3, 20, null, -1001, null)"},
      {[&] { PXQMTLogRegistrationProfileValidateHandle(std::nullopt, failure, 0); },
       "PXQMTLogRegistrationProfileValidateHandle(null, 0, 1, 3, 20, 0, null, -1001, null)"},
      {[&] { PXQMTLogRegistrationProfileLinkHandles(std::nullopt, success, 0); },
       "PXQMTLogRegistrationProfileLinkHandles(null, 1, 2, 0, -1, 0, null, null, null)"},
      {[&] { PXQMTLogRegistrationProfileUnLinkHandles(std::nullopt, success); },
       "PXQMTLogRegistrationProfileUnLinkHandles(null, 1, 2, 0, -1, null, null, null)"},
      {[&] { PXQMTLogRegistrationPhoneNumberReceivedSMS(std::nullopt, 12.5); },
       "PXQMTLogRegistrationPhoneNumberReceivedSMS(null, 12.5)"},
      {[&] { PXQMTLogRegistrationPhoneNumberValidationFinished(std::nullopt, 1, 30, 2); },
       "PXQMTLogRegistrationPhoneNumberValidationFinished(null, 1, 30, 2)"},
  };
  for (const Case& c : cases) {
    // Each row must see its own submission only; the size check below then also catches a function
    // that submits twice or not at all.
    recorder->clear();
    c.call();
    ASSERT_EQ(recorder->submitted().size(), 1u) << c.submitted;
    EXPECT_EQ(recorder->submitted()[0].description(), c.submitted);
  }
}

TEST_F(RegistrationMetricsTest, ARunningDaemonLogsEachSubmission) {
  auto log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope(log);
  // The whole number prints as "4" without a fraction, while 12.5 in the table above keeps its
  // own.
  PXQMTLogRegistrationPhoneNumberReceivedSMS(std::nullopt, 4);
  EXPECT_TRUE(log->containsText("PXQMT PXQMTLogRegistrationPhoneNumberReceivedSMS(null, 4)"));
}

}  // namespace
