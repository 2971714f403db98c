// The spam and unknown-sender reports: their bodies, required keys, settings, answers and copies.
#include <gtest/gtest.h>

#include <memory>

#include "HVXAgent/delivery/api/messages/HVXReportSpamMessage.h"
#include "HVXAgent/delivery/api/messages/HVXReportUnknownSenderMessage.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Builds the two report messages directly, with no server or delivery, and checks what they would
// send and what they keep from an answer. A test sets properties, reads messageBody() and
// hasRequiredKeys(), then feeds an answer through handleResponseDictionary() and reads the
// response properties back. Warnings and answer lines are checked through the recording sink that
// the fixture installs for the length of a test.
class ReportMessagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Declared after log_ because it is built from it; as members are destroyed in reverse order,
  // the scope also ends before the fixture lets go of the sink.
  hvx::ScopedLogSink scope_{log_};
};

TEST_F(ReportMessagesTest, BothReportsShareTheirSettings) {
  // Held as base pointers so that the shared settings are read through the common message
  // interface.
  const std::shared_ptr<PXHVXMessage> reports[] = {std::make_shared<HVXReportSpamMessage>(),
                                                   std::make_shared<HVXReportUnknownSenderMessage>()};
  for (const auto& report : reports) {
    SCOPED_TRACE(std::string(report->className()));
    EXPECT_EQ(report->timeout(), 120);
    EXPECT_TRUE(report->wantsExtraTimeoutRetry());
    EXPECT_EQ(report->maxTimeoutRetries(), 2);
    EXPECT_TRUE(report->wantsBodySignature());
    EXPECT_FALSE(report->wantsManagedRetries());
  }
  EXPECT_EQ(reports[0]->bagKey(), std::string("id-report-spam"));
  EXPECT_EQ(reports[1]->bagKey(), std::string("id-report-unknown"));
  EXPECT_EQ(reports[1]->requiredKeys(), (std::vector<std::string>{"message-id", "sender-uri", "time-of-message"}));
}

TEST_F(ReportMessagesTest, ASpamReportWithoutMessagesWarnsAndIsNotSendable) {
  HVXReportSpamMessage report;
  EXPECT_EQ(report.messageBody(), ValueDictionary{});
  // The warning is logged while messageBody() builds the dictionary, so the call above has to come
  // first.
  EXPECT_TRUE(log_->containsText("Warning, missing spam-messages to add to dictionary"));
  std::vector<std::string> missing;
  EXPECT_FALSE(report.hasRequiredKeys(&missing));
  EXPECT_EQ(report.requiredKeys(), std::vector<std::string>{"spam-messages"});

  const Value::Array messages{Value(ValueDictionary{{"guid", "G"}})};
  report.setSpamMessages(messages);
  EXPECT_EQ(report.messageBody(), (ValueDictionary{{"spam-messages", Value(messages)}}));
  // The list of missing keys is optional: a null pointer asks for the yes or no alone.
  EXPECT_TRUE(report.hasRequiredKeys(nullptr));
}

TEST_F(ReportMessagesTest, AnUnknownSenderReportCarriesItsTimestampEvenUnset) {
  HVXReportUnknownSenderMessage report;
  report.setUnknownSenderURI("tel:+15550199");
  EXPECT_EQ(report.messageBody(), (ValueDictionary{{"sender-uri", "tel:+15550199"}, {"time-of-message", int64_t{0}}}));
  EXPECT_TRUE(log_->containsText("Warning, missing message-id to add to dictionary"));
  // The timestamp of 0 counts as present, so the missing message-id alone makes the report
  // unsendable.
  EXPECT_FALSE(report.hasRequiredKeys(nullptr));
  report.setMessageID("M");
  // The smallest 32-bit integer, written as a subtraction because 2147483648 does not fit an int.
  // The body must carry it as the same negative number in 64 bits.
  report.setMessageServerTimestamp(-2147483647 - 1);
  EXPECT_EQ(report.messageBody(), (ValueDictionary{{"message-id", "M"},
                                                   {"sender-uri", "tel:+15550199"},
                                                   {"time-of-message", int64_t{-2147483647 - 1}}}));
  EXPECT_TRUE(report.hasRequiredKeys(nullptr));
}

TEST_F(ReportMessagesTest, AnswersSetTheResponsePropertiesAndAMissingKeyClearsThem) {
  HVXReportSpamMessage spam;
  spam.handleResponseDictionary(ValueDictionary{{"message", "received"}, {"spam-messages", Value(Value::Array{Value(1)})}});
  EXPECT_EQ(spam.responseMessage(), std::string("received"));
  EXPECT_EQ(spam.responseSpamMessages(), Value::Array{Value(1)});
  EXPECT_TRUE(log_->containsText("Report Spam response: "));

  // A copy made after the answer carries it.
  auto copy = std::dynamic_pointer_cast<HVXReportSpamMessage>(spam.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->responseMessage(), std::string("received"));
  EXPECT_EQ(copy->responseSpamMessages(), Value::Array{Value(1)});

  // This answer has neither key. Both properties must become empty instead of keeping the values
  // of the first answer.
  spam.handleResponseDictionary(ValueDictionary{{"status", int64_t{0}}});
  EXPECT_FALSE(spam.responseMessage());
  EXPECT_FALSE(spam.responseSpamMessages());

  HVXReportUnknownSenderMessage unknown;
  unknown.setMessageServerTimestamp(42);
  unknown.setMessageID("M");
  unknown.handleResponseDictionary(ValueDictionary{{"message", "ok"}});
  EXPECT_EQ(unknown.responseMessage(), std::string("ok"));
  EXPECT_TRUE(log_->containsText("Report Unknown Sender response: "));
  auto unknownCopy = std::dynamic_pointer_cast<HVXReportUnknownSenderMessage>(unknown.copy());
  ASSERT_TRUE(unknownCopy);
  // The copy carries the request fields as well as the answer.
  EXPECT_EQ(unknownCopy->messageServerTimestamp(), 42);
  EXPECT_EQ(unknownCopy->messageID(), std::string("M"));
  EXPECT_EQ(unknownCopy->responseMessage(), std::string("ok"));
  unknown.handleResponseDictionary(ValueDictionary{});
  EXPECT_FALSE(unknown.responseMessage());
}

}  // namespace
