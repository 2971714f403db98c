#pragma once

// The receive path over real message stores in a temporary root: services from conf/services,
// accounts a test makes, a recording daemon for the client events, a decryption that hands back
// the message's "P" bytes (or waits for the test to answer), a set of seen GUIDs, and the
// per-topic multi-queue on the main queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/incoming/IncomingRemoteMessages.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLMultiQueue.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"

namespace incoming_test {

using hvx::Value;
using hvx::ValueDictionary;

// Topic, own address and sender shared by the helpers: `push` addresses messages to `kMe`, and
// `deliver` reports them on `kTopic` from `kSender` unless a test names another topic.
inline const std::string kTopic = "com.vexlo.private.incomingtest";
inline const std::string kMe = "mailto:me@example.com";
inline const std::string kSender = "mailto:friend@example.com";
constexpr double kNow = 788918400;  // 2026-01-01 00:00:00 UTC, seconds since 2001
// The order of the selector's parts gives the argument positions the tests index: 0 is the
// message, 1 the storage GUID, 2 the payload. A change to the selector needs the same change in
// the readers of these events.
constexpr const char* kMessageEvent = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";

class Accounts final : public hvx::testing::StubAccountController {
 public:
  // Matches by service identifier and not by pointer, so an account still matches when the caller
  // holds a different object for the same service. A null service, or an account without one,
  // matches nothing.
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList found;
    for (const auto& account : list) {
      if (service && account->serviceValue && account->serviceValue->identifier() == service->identifier()) {
        found.push_back(account);
      }
    }
    return found;
  }
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> list;
};

// Hands back the message's "P" as the decrypted data at once, or keeps the completion for the
// test (`waits`).
class FakeDecryption final : public hvx::store::IncomingMessageDecryption {
 public:
  void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const std::optional<ValueDictionary>& message, const std::optional<hvx::Data>&,
      const std::optional<std::string>&, const std::optional<std::string>&, bool, Completion completion) override {
    handle(message, std::move(completion));
  }
  // With `waitsForRetry`, says the message waits (as a first failure does) before it keeps the
  // completion.
  void decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(const std::optional<ValueDictionary>& message,
                                                                      const std::optional<std::string>&,
                                                                      const std::optional<std::string>&,
                                                                      WhenWaiting whenWaiting,
                                                                      Completion completion) override {
    if (waitsForRetry && whenWaiting) whenWaiting();
    handle(message, std::move(completion));
  }
  void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(const std::optional<ValueDictionary>& message,
                                                                     const std::optional<std::string>&,
                                                                     const std::optional<std::string>&,
                                                                     Completion completion) override {
    ++attachments;
    handle(message, std::move(completion));
  }
  static ValueDictionary resultFor(const ValueDictionary& message) {
    ValueDictionary result;
    result.set(std::string(hvx::store::kIncomingMessagePushPayloadKey), Value(message));
    if (const Value* p = message.find("P")) result.set(std::string(hvx::store::kIncomingMessageDecryptedDataKey), *p);
    return result;
  }
  // Answers the oldest waiting decryption.
  void answerNext() {
    ASSERT_FALSE(waiting.empty());
    auto [message, completion] = std::move(waiting.front());
    waiting.erase(waiting.begin());
    completion(resultFor(message));
  }

  bool waits = false;
  bool waitsForRetry = false;  // with `waits`: each one waits as for a retry
  bool refuses = false;  // answers none: no account of the device can read it
  // Counts requests of both kinds, including the refused and the waiting ones.
  int calls = 0;
  int attachments = 0;
  std::vector<std::pair<ValueDictionary, Completion>> waiting;

 private:
  void handle(const std::optional<ValueDictionary>& message, Completion completion) {
    ++calls;
    // Tested before `waits`, so with both switches on the request is refused at once and nothing
    // is kept for `answerNext`.
    if (refuses) return completion(std::nullopt);
    if (waits) {
      // The message is copied along with the completion, since the caller's reference need not
      // outlive this call. An absent message is kept as an empty dictionary.
      waiting.emplace_back(message.value_or(ValueDictionary()), std::move(completion));
      return;
    }
    completion(resultFor(message.value_or(ValueDictionary())));
  }
};

class FakeGUIDs final : public hvx::store::IncomingMessageGUIDs {
 public:
  bool _checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool, const std::optional<std::string>&,
                                                      bool) override {
    // An empty GUID is never a duplicate and is not noted, so two messages without an identifier
    // do not shadow each other.
    if (guid.empty()) return false;
    // Checking also notes: the first call with a GUID inserts it and gives false, the second finds
    // it and gives true. Local and remote GUIDs share the one set.
    return !seen.insert(guid).second;
  }
  void _addIncomingGUIDsWithGuidIsLocalHasLock(const std::string& guid, bool, bool) override { seen.insert(guid); }
  void _ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(uint32_t, const std::string&, int64_t,
                                                                          int64_t, const std::string&) override {}
  // Clearing this set stands for a new process, which has no memory of earlier messages.
  std::set<std::string> seen;
};

class IncomingFixture : public hvx::test::MessageStoreFixture {
 protected:
  void SetUp() override {
    MessageStoreFixture::SetUp();
    // The definition files are written before the service controller is created below, so that it
    // can find these services when `addAccount` looks them up.
    hvx::testing::writeServiceDefinition(root_.path(), kTopic, {{std::string(HVXServicePropertyDataProtectionClass), Value("C")}});
    hvx::testing::writeServiceDefinition(root_.path(), hvx::store::IncomingRemoteMessages::kNimbroPairingTopic,
                                         {{std::string(HVXServicePropertyDataProtectionClass), Value("C")}});
    // The tunnel and class A services get no account here; a test that needs one adds it with
    // `addAccount`.
    hvx::testing::writeServiceDefinition(root_.path(), "com.vexlo.private.tunnel",
                                         {{std::string(HVXServicePropertyTunnelService), Value(true)}});
    hvx::testing::writeServiceDefinition(root_.path(), "com.vexlo.private.classa",
                                         {{std::string(HVXServicePropertyDataProtectionClass), Value("A")}});
    services_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<::HVXDServiceController>(services_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<hvx::store::IncomingMessageDecryption>(decryption_);
    hvx::Instances::installForTesting<hvx::store::IncomingMessageGUIDs>(guids_);
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    engine_.setWallClock(kNow);
    // Needs `services_` from above, because the account takes its service object from that
    // controller.
    addAccount(kTopic, "A1", kMe);
    addAccount(hvx::store::IncomingRemoteMessages::kNimbroPairingTopic, "A2", kMe);
    multiQueue_ = QLMultiQueue::create(platform::Queue::main());
    // The receiver keeps this function for its lifetime. A strong capture would make the receiver
    // an owner of the queue; with the weak one, a block enqueued after the queue is gone is
    // dropped.
    std::weak_ptr<QLMultiQueue> weakQueue = multiQueue_;
    incoming_ = hvx::store::IncomingRemoteMessages::create(
        nullptr, [weakQueue](QLMultiQueue::Block block, double timeout, const std::string& key) {
          if (std::shared_ptr<QLMultiQueue> queue = weakQueue.lock()) {
            // The receiver passes timeout then key, the queue takes key then timeout, so the two
            // are swapped here.
            queue->addBlockForKeyWithTimeoutDescription(std::move(block), key, timeout, "enqueued message");
          }
        });
  }
  void TearDown() override {
    // The receiver goes first, then the queue it enqueues on, and the base class last.
    incoming_.reset();
    multiQueue_.reset();
    MessageStoreFixture::TearDown();
  }

  void addAccount(const std::string& serviceIdentifier, const std::string& id, const std::string& alias) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = services_->serviceWithIdentifier(serviceIdentifier);
    // Stops before the account is listed when no definition was loaded for the identifier, and
    // names that identifier in the failure.
    ASSERT_TRUE(account->serviceValue) << serviceIdentifier;
    account->urisValue = {alias};
    accounts_->list.push_back(account);
  }

  // A push of the command with a payload dictionary under "P" (encoded), addressed to kMe.
  static ValueDictionary push(int64_t command, const ValueDictionary& payload = {{"text", Value("hi")}},
                              uint8_t uuidByte = 1) {
    // The UUID is one byte repeated sixteen times, so `uuidByte` is the message's identity: two
    // pushes with 7 are the same message to the duplicate check, while 7 and 8 are different ones.
    ValueDictionary message;
    message.set("c", Value(command));
    message.set(std::string(HVXUUIDKey), Value(hvx::Data(16, uuidByte)));
    message.set("tP", Value(kMe));
    message.set("P", Value(*QJEncodeDictionary(payload)));
    return message;
  }

  void deliver(const ValueDictionary& message, const std::string& topic = kTopic,
               const ValueDictionary& facts = {}) {
    // Runs what is ready after the hand-over, so events and rows can be checked on return. With
    // `decryption_->waits` set, processing stops at the decryption until the test answers it.
    incoming_->handlerDidReceiveMessageForTopicFromIDMessageContext(message, topic, kSender, facts);
    engine_.runReady();
  }

  int64_t incomingRows(uint32_t dataProtectionClass) {
    // Pending store work must run first, or a row still on its way to the file would be missed. A
    // class whose database file does not exist counts as zero rows.
    runStoreQueuesOnly();
    if (!std::filesystem::exists(databasePath(dataProtectionClass))) return 0;
    return hvx::test::countOnFile(databasePath(dataProtectionClass), "SELECT COUNT(*) FROM incoming_message");
  }

  // The recorded events of one selector, as their argument lists.
  std::vector<Value::Array> eventsOf(const std::string& selector) const {
    // An event without an argument list is kept as an empty one, so the size of the result stays
    // the number of matching events.
    std::vector<Value::Array> found;
    for (const auto& event : daemon_->events()) {
      if (event.selector != selector) continue;
      found.push_back(event.message.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array{}));
    }
    return found;
  }
  // The "text" of each message event's payload, in order.
  std::vector<std::string> deliveredTexts() const {
    std::vector<std::string> texts;
    for (const Value::Array& arguments : eventsOf(kMessageEvent)) {
      // A missing payload or "text" gives an empty string instead of being skipped, which keeps
      // positions in line with the events.
      texts.push_back(arguments.size() > 2 ? arguments[2].get<std::string>("text").value_or("") : "");
    }
    return texts;
  }

  std::shared_ptr<hvx::core::HVXDServiceController> services_;
  // The doubles exist from construction, so a derived `SetUp` or a test can adjust them; the
  // services, queue and receiver are made in `SetUp`, since they depend on the files and installed
  // instances.
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<FakeDecryption> decryption_ = std::make_shared<FakeDecryption>();
  std::shared_ptr<FakeGUIDs> guids_ = std::make_shared<FakeGUIDs>();
  std::shared_ptr<QLMultiQueue> multiQueue_;
  std::shared_ptr<hvx::store::IncomingRemoteMessages> incoming_;
};

}  // namespace incoming_test
