#pragma once

// The account send path on the test engine, over a fake account, a registry that knows it, a
// pairing manager a test sets and a delivery controller that records each send and answers when
// the test says so.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountMessageDecryptor.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace account_send_test {

using hvx::Value;
using hvx::ValueDictionary;
using Strings = std::vector<std::string>;

// Used both as the service's identifier and as the ending of the bag's switch key, so the two
// cannot drift apart.
inline const std::string kServiceID = "com.vexlo.private.sendtest";
inline const std::string kTopic = "com.vexlo.private.sendtest.topic";
inline const std::string kBob = "mailto:bob@example.com";

// What the delivery controller was asked, with its callbacks kept for the test to answer.
struct ControllerSend {
  // The fields are filled by position, in this order, by the controller's send method.
  ValueDictionary dictionary;
  std::optional<std::string> messageID;
  std::optional<hvx::Data> dataToEncrypt;
  std::string service;
  bool wantsResponse = false;
  int64_t priority = 0;
  bool fireAndForget = false;
  std::string fromID;
  // Also handed back as the people of the result when the test answers.
  std::optional<std::vector<std::string>> toPeople;
  std::optional<std::string> topic;
  ::HVXDeliveryController::AckBlock ack;
  ::HVXDeliveryController::SendCompletion completion;
};

// Treats its two kinds of send differently: a message waits for answer(), while a server message
// completes before the call returns.
class RecordingDeliveryController final : public ::HVXDeliveryController {
 public:
  void
  sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
      const ValueDictionary& dictionary, const std::optional<std::string>& messageID,
      const std::optional<hvx::Data>& dataToEncrypt, const std::string& service, bool wantsResponse,
      const std::optional<hvx::Date>&, bool, bool, bool, bool, int64_t priority, bool fireAndForget,
      const std::string& fromID, const std::optional<hvx::Data>&, const std::optional<URIs>& toPeople,
      const std::optional<hvx::Data>&, const std::optional<std::string>& topic,
      const std::optional<HVXRegistrationProperties>&, bool, bool, AckBlock ackBlock, WillSendBlock,
      SendCompletion sendCompletionBlock) override {
    // The order must follow ControllerSend's fields. Service and caller ID are both strings, so
    // swapping them would still compile. The will-send block is dropped and not called.
    sends.push_back({dictionary, messageID, dataToEncrypt, service, wantsResponse, priority, fireAndForget, fromID,
                     toPeople, topic, std::move(ackBlock), std::move(sendCompletionBlock)});
  }
  void sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage>, const std::optional<std::string>&,
                                                 const std::optional<std::string>& topic,
                                                 SendCompletion completion) override {
    serverTopics.push_back(topic);
    // A non-zero serverResult is reported as a bare code, without an error object, and as the last
    // call.
    if (completion) completion(nullptr, std::nullopt, serverResult, std::nullopt, true);
  }
  // Does nothing, so a completion passed here does not run.
  void _sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      const ValueDictionary&, const std::string&, const std::string&, const std::optional<hvx::Data>&,
      const std::string&, const hvx::Data&, const std::optional<std::string>&, SendCompletion) override {}

  // Answers the send at `index` as the controller would.
  void answer(size_t index, int64_t code, bool lastCall) {
    std::optional<HVXError> error;
    // Code 0 travels without an error; 4, for example, travels with an error of code 4 in the send
    // error domain.
    if (code != 0) error = HVXError(std::string(HVXSendErrorDomain), code);
    // at() throws when nothing was recorded at that index. The completion stays stored, so one
    // send can be answered more than once, such as first non-final and then final.
    sends.at(index).completion(nullptr, sends[index].toPeople, code, error, lastCall);
  }

  std::vector<ControllerSend> sends;
  std::vector<std::optional<std::string>> serverTopics;
  int64_t serverResult = 0;
};

class SetPairing final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return paired; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool isPaired() const override { return paired; }
  bool paired = false;
};

class KnownAccounts final : public hvx::testing::StubAccountController {
 public:
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList matching;
    for (const auto& account : list) {
      // Compares pointers, so two services built with the same identifier count as different.
      if (account->service() == service) matching.push_back(account);
    }
    return matching;
  }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      // The first match wins: of two accounts with the same ID, the one added later is not found.
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  AccountList list;
};

// One result the caller's completion got.
struct Call {
  int64_t code;
  std::optional<HVXError> error;
  bool lastCall;
};
struct Calls {
  std::vector<Call> calls;
  hvx::accounts::AccountSendCallbacks::Completion completion() {
    // Captures this object's address, so the Calls must outlive the callbacks it gave out, and
    // results would not follow a copy of it.
    return [this](int64_t code, const std::optional<HVXError>& error, bool last) {
      calls.push_back({code, error, last});
    };
  }
  size_t finals() const {
    size_t count = 0;
    // Adds a bool as 0 or 1, so the sum is the number of final calls. More than one would mean a
    // send completed twice.
    for (const Call& call : calls) count += call.lastCall;
    return count;
  }
};

inline std::shared_ptr<::HVXDService> makeService(const ValueDictionary& flags = {}) {
  ValueDictionary properties = flags;
  // Set after the caller's flags are copied, so the identifier and topic win over the same keys in
  // flags. Each call returns a new service object, so accounts meant to share one must be given
  // the same pointer.
  properties.set(std::string(HVXServicePropertyIdentifier), Value(kServiceID));
  properties.set(std::string(HVXServicePropertyPushTopic), Value(kTopic));
  return hvx::core::HVXDService::initWithServiceDictionary(properties);
}

class AccountSendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure ends only this method, so a derived SetUp has to check for it before going
    // on.
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<::HVXDeliveryController>(controller_);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    // This and the decryptor below are the real classes, which the tests exercise against the
    // doubles installed above.
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(path_);
    hvx::Instances::installForTesting<hvx::accounts::AccountMessageDecryption>(
        hvx::delivery::AccountMessageDecryptor::create());
    account_ = makeAccount("A1", makeService());
  }
  // Clears the installed instances so that the next test starts from its own.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  std::shared_ptr<hvx::testing::FakeAccount> makeAccount(const std::string& id, std::shared_ptr<HVXDService> service) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = std::move(service);
    // The login ID is bare while the URI has its scheme, so a test can tell which form was handed
    // on.
    account->loginIDValue = "me@example.com";
    account->urisValue = {"mailto:me@example.com"};
    account->fields.flags.isRegistrationActive = true;
    // Every account made here becomes findable at once; a test that wants it alone clears the list
    // first.
    registry_->list.push_back(account);
    return account;
  }

  // The messaging bag with these values, loaded.
  void setMessagingBag(const ValueDictionary& values) {
    const std::filesystem::path file = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(file.parent_path());
    // The values go through a file because the bag reads its contents from its own path, so the
    // file has to be written before the load below.
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(values)).bytes);
    // Returns from this helper alone on failure, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    // Finishes work the load may have queued before the test sends anything.
    engine_.runReady();
  }

  // Parameters of a plain send to Bob.
  static std::shared_ptr<HVXSendParameters> toBob(hvx::Data data = hvx::Data{1, 2, 3}) {
    // A new object for each call, because a send may write to it, adding a message UUID or a
    // reflected destination.
    auto p = std::make_shared<HVXSendParameters>();
    p->setDestinations(Strings{kBob});
    p->setFromID("me@example.com");
    p->setCommand(int64_t{100});
    p->setData(std::move(data));
    // Must match the ID given to makeAccount; tests that replace the account reuse "A1" for this
    // reason.
    p->setAccountUUID("A1");
    return p;
  }

  // Declared first so that it exists before the members below and is destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<RecordingDeliveryController> controller_ = std::make_shared<RecordingDeliveryController>();
  std::shared_ptr<KnownAccounts> registry_ = std::make_shared<KnownAccounts>();
  std::shared_ptr<SetPairing> pairing_ = std::make_shared<SetPairing>();
  std::shared_ptr<hvx::delivery::AccountSendPath> path_ = hvx::delivery::AccountSendPath::create();
  std::shared_ptr<hvx::testing::FakeAccount> account_;
};

}  // namespace account_send_test
