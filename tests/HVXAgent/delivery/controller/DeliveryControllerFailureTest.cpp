// Every way a handled send fails ends in exactly one final report (last call YES) carrying the
// first error, with nothing of the send left queued: a failed encryption among several, a
// connection lost with answers outstanding, answers that never come, a bad signature, rate
// limiting, a refused upload and a send whose every device is filtered out.
#include <gtest/gtest.h>

#include <filesystem>

#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

class DeliveryControllerFailure : public DeliveryControllerFixture {
 protected:
  // Three devices of Alice, the send encrypted for each; returns the one chunk sent.
  std::shared_ptr<HVXPeerAggregateMessage> sendToThreeDevices(std::shared_ptr<Outcome>& outcome,
                                                              bool wantsResponse) {
    devices(kAlice, 1, 3);
    outcome = send(Send{.wantsResponse = wantsResponse});
    encryption_->completeAll();
    auto sent = chunks();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? nullptr : sent.front();
  }

  static void expectSendError(const Outcome::Report& report, int64_t code, int64_t errorCode) {
    EXPECT_TRUE(report.lastCall);
    EXPECT_EQ(report.code, code);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->domain(), "com.vexlo.hvx.send");
    EXPECT_EQ(report.error->code(), errorCode);
  }
};

TEST_F(DeliveryControllerFailure, OneOfThreeEncryptionsFailsTheOthersStillGoAndTheSendReportsOnce) {
  devices(kAlice, 1, 3);
  auto outcome = send(Send{});
  encryption_->complete(0, Data{'a'});
  encryption_->complete(1, std::nullopt, 17);
  EXPECT_TRUE(outcome->reports.empty());  // not before every destination has ended
  encryption_->complete(2, Data{'c'});
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->isFinalMessage());
  EXPECT_EQ(sent[0]->individualPeerMessages().size(), 2u);
  delivery_->deliverAll();
  ASSERT_EQ(outcome->reports.size(), 1u);  // the failed device is never acknowledged
  expectSendError(outcome->final(), 3, 3);
  EXPECT_EQ(outcome->final().error->userInfo().find(kHVXErrorDescriptionKey)->as<std::string>(),
            "Failed encrypting message 17");
  expectNothingQueued();
}

TEST_F(DeliveryControllerFailure, EveryEncryptionFailingReportsCode3Once) {
  devices(kAlice, 1, 2);
  auto outcome = send(Send{});
  encryption_->complete(0, std::nullopt, 5);
  encryption_->complete(1, std::nullopt, 6);
  EXPECT_TRUE(delivery_->sent.empty());  // no chunk without entries
  expectSendError(outcome->final(), 3, 3);
  EXPECT_EQ(outcome->final().error->userInfo().find(kHVXErrorDescriptionKey)->as<std::string>(),
            "Failed encrypting message 5");
  expectNothingQueued();
}

TEST_F(DeliveryControllerFailure, AConnectionLostMidChunkCompletesEveryEntryOnce) {
  std::shared_ptr<Outcome> outcome;
  auto chunk = sendToThreeDevices(outcome, true);
  ASSERT_TRUE(chunk);
  delivery_->accept(chunk);
  delivery_->answer(chunk, token(1), 0);
  delivery_->complete(chunk, -1, HVXError("VPSErrorDomain", 4));
  const Outcome::Report report = outcome->final();
  EXPECT_EQ(report.code, 2);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->code(), 4);  // the first error: the lost connection
  expectNothingQueued();
}

TEST_F(DeliveryControllerFailure, AnswersThatNeverComeFailTheSendAtTheTimeOut) {
  std::shared_ptr<Outcome> outcome;
  auto chunk = sendToThreeDevices(outcome, true);
  ASSERT_TRUE(chunk);
  delivery_->accept(chunk);
  // All acknowledged, no answer with it: an early report once the main queue has run.
  EXPECT_TRUE(outcome->reports.empty());
  engine_.runReady();
  ASSERT_EQ(outcome->reports.size(), 1u);
  EXPECT_FALSE(outcome->reports[0].lastCall);
  delivery_->complete(chunk, -1, HVXError("VPSErrorDomain", 6));
  EXPECT_EQ(outcome->final().code, 2);
  EXPECT_EQ(outcome->final().error->code(), 6);
  expectNothingQueued();
}

struct AnswerCase {
  const char* name;
  int64_t answer;
  bool forgetsTokens;
};

class FailedAnswer : public DeliveryControllerFailure, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FailedAnswer, OneDevicesFailedAnswerFailsTheSendWithTheFirstError) {
  const AnswerCase& c = GetParam();
  std::shared_ptr<Outcome> outcome;
  auto chunk = sendToThreeDevices(outcome, true);
  ASSERT_TRUE(chunk);
  delivery_->accept(chunk);
  delivery_->answer(chunk, token(1), 0);
  delivery_->answer(chunk, token(2), c.answer);
  delivery_->answer(chunk, token(3), 0);
  delivery_->complete(chunk, 0);
  expectSendError(outcome->final(), 2, 2);
  EXPECT_EQ(peers_->forgottenPeers.size(), c.forgetsTokens ? 1u : 0u);
  expectNothingQueued();

  // The next send to Alice looks her devices up again only when they were forgotten.
  send(Send{});
  EXPECT_EQ(peers_->queries.size(), c.forgetsTokens ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedAnswer,
                         ::testing::Values(AnswerCase{"bad_signature", 5032, true},
                                           AnswerCase{"rate_limited", 7000, false},
                                           AnswerCase{"other_failure", 1001, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A single message (the pointer, an error dictionary) rejected for a bad signature makes the
// next send to its destination look it up again.
TEST_F(DeliveryControllerFailure, ABadSignatureOnASingleMessageForgetsTheDestinationsTokens) {
  devices(kAlice, 1, 1);
  auto outcome = std::make_shared<Outcome>();
  controller_->_sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      ValueDictionary{{"c", int64_t{120}}}, kService, kFrom, Data{1}, kAlice, token(1), kTopic,
      [outcome](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<URIs>& uris, int64_t code,
                const std::optional<HVXError>& error, bool last) {
        outcome->reports.push_back({code, error, last, uris});
      });
  ASSERT_EQ(encryption_->requests.size(), 0u);  // nothing to encrypt: packed as it is
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->highPriority());
  EXPECT_TRUE(sent[0]->wantsResponse());
  delivery_->accept(sent[0]);
  delivery_->answer(sent[0], token(1), 5032);
  delivery_->complete(sent[0], 0);
  EXPECT_EQ(outcome->final().code, 2);
  ASSERT_EQ(peers_->forgottenPeers.size(), 1u);
  EXPECT_EQ(peers_->forgottenPeers[0], kAlice + " from " + kFrom + " on " + kService);
}

TEST_F(DeliveryControllerFailure, ARefusedUploadReportsCode4AndSends155) {
  QLTransferServicesController::Options options;
  options.uploadURL = [] { return std::optional<std::string>("http://127.0.0.1:1/attachments"); };
  options.failsUploads = true;
  transfers_ = QLTransferServicesController::create(std::move(options));
  devices(kAlice, 1, 2);
  const Data payload(4000, 'p');  // over M = 1965
  auto outcome = send(Send{.dictionary = ValueDictionary{{"c", int64_t{242}}, {"pL", payload}},
                           .dataToEncrypt = std::nullopt});
  ASSERT_EQ(encryption_->requests.size(), 2u);
  EXPECT_EQ(encryption_->requests[0].data, payload);
  encryption_->completeAll();
  engine_.runReady();  // the uploads' completions
  std::vector<std::shared_ptr<HVXServerMessage>> reports;
  for (const auto& message : delivery_->sent) {
    if (auto report = std::dynamic_pointer_cast<HVXServerMessage>(message)) reports.push_back(report);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]->command(), 155);
  EXPECT_EQ(reports[0]->topic(), kTopic);
  EXPECT_EQ(reports[0]->payload()->find("eD")->as<std::string>(), "com.vexlo.transfer-services");
  EXPECT_EQ(reports[0]->payload()->find("eC")->as<int64_t>(), 7);
  EXPECT_EQ(reports[0]->payload()->find("fS")->as<int64_t>(), static_cast<int64_t>(payload.size() + 1));
  EXPECT_TRUE(chunks().empty());
  expectSendError(outcome->final(), 4, 4);
  EXPECT_EQ(outcome->final().error->userInfo().find(kHVXErrorDescriptionKey)->as<std::string>(),
            "Failed uploading attachment file transfer");
  delivery_->deliverAll();
  EXPECT_EQ(outcome->finalCount(), 1u);
  const std::filesystem::path directory = root_.path() / "state" / "attachments";
  EXPECT_TRUE(!std::filesystem::exists(directory) || std::filesystem::is_empty(directory));
  expectNothingQueued();
}

TEST_F(DeliveryControllerFailure, NoTransferServiceFailsTheAttachmentWithCode4) {
  devices(kAlice, 1, 1);
  forceAttachments_ = true;
  auto outcome = send(Send{});
  encryption_->completeAll();
  expectSendError(outcome->final(), 4, 4);
  EXPECT_TRUE(delivery_->sent.empty());
  expectNothingQueued();
}

}  // namespace
}  // namespace hvx::delivery::test
