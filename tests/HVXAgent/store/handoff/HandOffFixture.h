#pragma once

// The hand-off and the stored local deliveries over real message stores on the test engine,
// with an account send side, an admission interface, a paired-device delivery controller and a
// client-update broadcaster that record what they are given and answer when the test says.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"
#include "HVXAgent/store/handoff/HVXDaemonLocalDelivery.h"
#include "HVXAgent/store/handoff/OutgoingMessageUpdates.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/QuietMessagePipeline.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace handoff_test {

using hvx::Value;
using hvx::ValueDictionary;
using Strings = std::vector<std::string>;

// The device SetUp pairs. Tests use it as the local destination of their messages.
inline const std::string kDevice = "PAIRED-DEVICE-1";
// Stores, contexts and requests all use this one class. If they differed, row counts would be
// taken from another store than the one the message went to.
constexpr uint32_t kClassD = 2;

// One call of a send completion.
struct Call {
  // The error is reduced to its code so that calls can be compared. A failure looks like {2, 2,
  // true}, a plain success like {0, none, true}.
  int64_t code = 0;
  std::optional<int64_t> errorCode;
  bool lastCall = false;
  // Compares all three fields, so an EXPECT_EQ on two lists checks codes, errors, finality and
  // order together.
  friend bool operator==(const Call&, const Call&) = default;
};
// Lets a failed comparison print readable calls instead of raw bytes.
inline std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.code << ", " << (call.errorCode ? std::to_string(*call.errorCode) : "none") << ", "
             << (call.lastCall ? "last" : "not last") << "}";
}

// A client's completion, recording every call.
struct Calls {
  // The completion below captures this object's address, so a Calls must stay in place and outlive
  // every completion made from it.
  std::vector<Call> calls;
  hvx::store::SendCompletion completion() {
    return [this](int64_t code, const std::optional<HVXError>& error, bool last) {
      calls.push_back({code, error ? std::optional<int64_t>(error->code()) : std::nullopt, last});
    };
  }
};

// One send the account's class entry was given, its completion kept for the test to answer.

using EntrySend = hvx::accounts::testing::RecordingAccountSendSide::ThreadSend;

class KnownAccounts final : public hvx::testing::StubAccountController {
 public:
  // Returns the first account with exactly this ID, or null for an unknown one, which is how a
  // test plays an account that has gone.
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  AccountList list;
};

// Refuses the identifier lists it is told to and admits the others, answering later on the
// caller's queue; records every question.
class ScriptedAdmission final : public ::HVXCadenzInterface {
 public:
  // hadCompletion separates a question whose answer is awaited from one that is merely told.
  struct Question {
    Strings values;
    int64_t priority = 0;
    bool hadCompletion = false;
  };
  void checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string> values,
                                                                             int64_t priority, const std::string&,
                                                                             const platform::Queue& fromQueue,
                                                                             Completion completion) override {
    // Recorded before the completion is moved away below; afterwards the test for its presence
    // would no longer be reliable.
    questions.push_back({values, priority, static_cast<bool>(completion)});
    // The whole list is looked up, order included: refusing {"a", "b"} does not refuse {"a"}.
    const bool admitted = !refused.count(values);
    if (completion) {
      // The answer is posted to the caller's queue, so it does not come before this call returns.
      // The shared pointer lets the posted lambda be copied without copying the completion.
      auto shared = std::make_shared<Completion>(std::move(completion));
      fromQueue.async([shared, admitted] { (*shared)(admitted); });
    }
  }
  void forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string> values,
                                                                                  int64_t priority,
                                                                                  const std::string& log,
                                                                                  const platform::Queue& queue,
                                                                                  Completion completion) override {
    // A forced check takes the same path and counts as one question like any other.
    checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::move(values), priority, log, queue,
                                                                           std::move(completion));
  }
  void clearAdmissionCheckCache() override {}
  bool initialSyncInProgress() const override { return false; }
  void setInitialSyncInProgress(bool) override {}
  bool reunionSyncInProgress() const override { return false; }
  void setReunionSyncInProgress(bool) override {}
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate>) override {}

  std::set<Strings> refused;
  std::vector<Question> questions;
};

// Room on the paired device as the test sets it; asking from another queue than the
// priority's aborts, as the real controller does.
class RoomyTunnel final : public hvx::test::FakeUTunDeliveryController {
 public:
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority, uint32_t) const override {
    HVXDaemonPriorityQueueController::sharedInstance()->assertRunningWithPriority(priority);
    ++spaceQuestions;
    return room;
  }
  bool room = true;
  // Mutable because the room question is a const override.
  mutable int spaceQuestions = 0;
};

class CountingPipeline final : public hvx::core::testing::QuietMessagePipeline {
 public:
  void _cleanupOutgoingMessageDatabase() override {}
  void _processStoredMessagesIncludingClassD(bool) override {}
  void _processOutgoingNonUrgentInternetMessages() override { ++nonUrgentRuns; }
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>&, const std::optional<std::vector<int64_t>>&,
      const std::optional<std::vector<uint64_t>>&) override {}
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const ValueDictionary&) override {}
  int nonUrgentRuns = 0;
};

// Keeps the updates in the order they arrive and passes none on.
class RecordingUpdates final : public hvx::store::OutgoingMessageUpdates {
 public:
  void broadcastUpdate(Update update) override { updates.push_back(std::move(update)); }
  std::vector<Update> updates;
};

// The topic is derived from the identifier: "com.vexlo.local" gets "com.vexlo.local.topic". The ad
// hoc type decides whether requestFor() marks the request as local.
inline std::shared_ptr<::HVXDService> makeService(const std::string& identifier, int64_t adHocType,
                                                  const Strings& cadenzIdentifiers = {"budget-service"}) {
  ValueDictionary properties;
  properties.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  properties.set(std::string(HVXServicePropertyPushTopic), Value(identifier + ".topic"));
  properties.set(std::string(HVXServicePropertyAdHocServiceType), Value(adHocType));
  Value::Array budgets;
  for (const std::string& budget : cadenzIdentifiers) budgets.push_back(Value(budget));
  properties.set(std::string(HVXServicePropertyCadenzIdentifiers), Value(budgets));
  return hvx::core::HVXDService::initWithServiceDictionary(properties);
}

class HandOffFixture : public hvx::test::MessageStoreFixture {
 protected:
  void SetUp() override {
    MessageStoreFixture::SetUp();
    // A real controller, new for each test. queueOf() and the queue check in RoomyTunnel both go
    // through its shared instance, so they agree on which queue belongs to a priority.
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(
        hvx::core::HVXDaemonPriorityQueueController::create());
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<::HVXCadenzInterface>(admission_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(tunnel_);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<hvx::core::DaemonMessagePipeline>(pipeline_);
    hvx::Instances::installForTesting<hvx::store::OutgoingMessageUpdates>(updates_);
    pairing_->setPairedDevices({kDevice}, kDevice);
  }

  // The returned account is the very object in the list, so changes a test makes to it later are
  // seen by lookups.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& id, std::shared_ptr<HVXDService> service) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = std::move(service);
    accounts_->list.push_back(account);
    return account;
  }

  platform::Queue queueOf(int64_t priority) {
    return HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(priority);
  }

  // Stores a message as the router does, from the priority's queue, with the hand-off's
  // completion; returns once the store has answered and what followed on the queues has run.
  std::string storeAndHandOff(hvx::store::HandOffRequest request, bool canSend) {
    // Shared because the lambdas below capture by value and run later, while this function still
    // has to read the result.
    auto guid = std::make_shared<std::string>();
    // Copied before the request is moved into the hand-off, which takes its parameters along.
    const HVXSendParameters parameters = *request.parameters;
    const platform::Queue queue = queueOf(parameters.priority());
    hvx::store::HVXDMessageStore::Ref target = store(kClassD);
    HVXDMessageStore::OutgoingCompletion handOff = hvx::store::HandOff::storeCompletionForRequest(std::move(request));
    queue.async([=] {
      // The message's identifier is offered as its guid, or an empty string if it has none. The
      // guid the store actually used comes back in the completion.
      target->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
          parameters, parameters.identifier().value_or(""), canSend, true, queue,
          [guid, handOff](const std::string& used, bool stored, bool send) {
            *guid = used;
            // Noted before the hand-off runs, so the caller gets it whatever the hand-off does
            // next.
            handOff(used, stored, send);
          });
    });
    settle();
    // Still empty if the store never answered.
    return *guid;
  }

  // Runs every queue, the database queue among them, until nothing more is due now.
  void settle() {
    engine_.runReady();
  }

  std::shared_ptr<HVXSendParameters> parametersFor(const std::string& account, int64_t priority,
                                                   const std::string& identifier) {
    auto p = std::make_shared<HVXSendParameters>(minimalParameters(account));
    p->setPriority(priority);
    p->setIdentifier(identifier);
    // Derived from the identifier, so "urgent" gets "alt-urgent" and messages with different
    // identifiers also differ here.
    p->setAlternateCallbackID("alt-" + identifier);
    return p;
  }

  // The service must not be null, and calls has to outlive the request because its completion
  // points into it.
  hvx::store::HandOffRequest requestFor(std::shared_ptr<HVXSendParameters> parameters,
                                        const std::shared_ptr<HVXDService>& service, Calls& calls) {
    hvx::store::HandOffRequest request;
    request.completion = calls.completion();
    request.parameters = std::move(parameters);
    request.service = service;
    auto context = std::make_shared<HVXDAccountSendMessageContext>();
    context->setServiceIdentifier(service->identifier());
    context->setServicePushTopic(service->pushTopic());
    context->setDataProtectionClass(kClassD);
    request.context = context;
    // Read through the request because the parameters argument was moved from above.
    request.destinations = request.parameters->destinations().value_or(Strings());
    request.serviceName = service->identifier();
    request.serviceCadenzIdentifiers = service->cadenzIdentifiers();
    request.dataProtectionClass = kClassD;
    // Types 2 and 5 count as local; others, such as 0, go the internet way.
    request.isLocalAdHocService = service->adHocServiceType() == 2 || service->adHocServiceType() == 5;
    return request;
  }

  // Message sends are answered 2 at once; thread sends get a context from the account's service.
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = [] {
    auto sendSide = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
    sendSide->messageAnswers = {{2, true}};
    sendSide->makesSendContexts = true;
    return sendSide;
  }();
  std::shared_ptr<KnownAccounts> accounts_ = std::make_shared<KnownAccounts>();
  std::shared_ptr<ScriptedAdmission> admission_ = std::make_shared<ScriptedAdmission>();
  std::shared_ptr<RoomyTunnel> tunnel_ = std::make_shared<RoomyTunnel>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<CountingPipeline> pipeline_ = std::make_shared<CountingPipeline>();
  std::shared_ptr<RecordingUpdates> updates_ = std::make_shared<RecordingUpdates>();
};

}  // namespace handoff_test
