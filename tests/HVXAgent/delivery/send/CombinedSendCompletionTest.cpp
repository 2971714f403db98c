// The one completion a caller of the send entry sees for the local and remote halves: the first
// error with its code on every call, last call exactly once, when both halves are done.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/delivery/send/CombinedSendCompletion.h"
#include "platform/error/HVXErrorDomains.h"

namespace {

using hvx::delivery::CombinedSendCompletion;

struct Call {
  int64_t code;
  std::optional<HVXError> error;
  bool lastCall;
  friend bool operator==(const Call&, const Call&) = default;
};

HVXError failure(int64_t code) { return HVXError(std::string(HVXSendErrorDomain), code); }

struct Recorder {
  std::vector<Call> calls;
  CombinedSendCompletion make(bool hasLocal, bool hasRemote, bool reflected) {
    return CombinedSendCompletion(
        [this](int64_t code, const std::optional<HVXError>& error, bool last) { calls.push_back({code, error, last}); },
        hasLocal, hasRemote, reflected, "<account>");
  }
};

TEST(CombinedSendCompletionTest, LocalFailureFirstThenRemoteSuccessKeepsTheLocalError) {
  const HVXError e = failure(1);
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(true, true, false);
  combined.localReported(1, e, true);
  combined.remoteReported(0, std::nullopt, true);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{1, e, false}, {1, e, true}}));
}

TEST(CombinedSendCompletionTest, ALaterErrorDoesNotReplaceTheFirst) {
  const HVXError e = failure(1);
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(true, true, false);
  combined.localReported(1, e, true);
  combined.remoteReported(2, failure(2), true);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[1], (Call{1, e, true}));
}

TEST(CombinedSendCompletionTest, AcknowledgementsPassAsNotFinalAndTheFinalComesOnce) {
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(false, true, false);
  combined.remoteReported(0, std::nullopt, false);
  combined.remoteReported(0, std::nullopt, true);
  combined.remoteReported(2, failure(2), true);  // a stray report after the final one
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, std::nullopt, false}, {0, std::nullopt, true}}));
  EXPECT_TRUE(combined.finished());
}

// The server's taking of one device's message comes as two reports (0, not last): the caller
// hears it once; a report that changes something still passes.
TEST(CombinedSendCompletionTest, ARepeatedReportThatIsNotTheFinalOnePassesOnce) {
  const HVXError e = failure(1);
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(true, true, false);
  combined.remoteReported(0, std::nullopt, false);
  combined.remoteReported(0, std::nullopt, false);
  combined.localReported(1, e, false);
  combined.localReported(1, e, true);
  combined.remoteReported(0, std::nullopt, true);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, std::nullopt, false}, {1, e, false}, {1, e, true}}));
}

TEST(CombinedSendCompletionTest, AReflectedSendDropsItsLocalReportsAndEndsWithTheRemote) {
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(true, true, true);
  combined.localReported(1, failure(1), true);
  EXPECT_TRUE(recorder.calls.empty());
  combined.remoteReported(0, std::nullopt, true);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, std::nullopt, true}}));
}

TEST(CombinedSendCompletionTest, RemoteDoneFirstWaitsForTheLocalLastCall) {
  Recorder recorder;
  CombinedSendCompletion combined = recorder.make(true, true, false);
  combined.remoteReported(0, std::nullopt, true);
  combined.localReported(0, std::nullopt, true);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, std::nullopt, false}, {0, std::nullopt, true}}));
}

}  // namespace
