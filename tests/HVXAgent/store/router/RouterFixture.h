#pragma once

// The outgoing router on the test engine over real message stores in a temporary root, the
// daemon's priority queues, and neighbours the test sets: the paired device, the paired-device
// delivery controller's room, the class A keys, the service catalogue and an account send path
// that records what the hand-off forwards (and never answers).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/encryption/fakes/NullEncryptionHelpers.h"
#include "HVXAgent/store/router/HVXDaemonOutgoingRouter.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace router_test {

using Strings = std::vector<std::string>;
using Params = std::shared_ptr<HVXSendParameters>;
using Context = std::shared_ptr<HVXDAccountSendMessageContext>;
// SetUp() gives this device to the pairing manager, and SealingHelpers reports keys for no other,
// so a message for another device sees missing keys even while keysAvailable is true.
inline const std::string kPaired = "PAIRED-DEVICE-1";
inline const std::string kService = "com.vexlo.private.routertest";
inline const std::string kTopic = "com.vexlo.private.routertest.topic";
inline const std::string kMe = "mailto:me@example.com";
// Set both as the account's unique ID and as the parameters' account UUID; OneAccount compares the
// two, so a test that changes one of them gets no account.
inline const std::string kAccount = "account-1";

class RoomyTunnel final : public hvx::test::FakeUTunDeliveryController {
 public:
  bool localSetupInProgress() const override { return setupInProgress; }
  // The priority and the protection class are ignored: one flag answers for all of them, so a test
  // cannot make room for one class only.
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return space; }
  bool setupInProgress = false;
  bool space = true;
};

// Class A keys present unless the test removes them; the layer "seals" by prefixing 0xA0.
class SealingHelpers final : public hvx::test::NullEncryptionHelpers {
 public:
  std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data& payload, const std::string& device, const std::string&, uint32_t dataProtectionClass, int64_t,
      int64_t, int64_t* error) override {
    // The device is noted before the checks, so sealedFor also lists the attempts that fail.
    sealedFor.push_back(device);
    // Sealing works for class 1 only. A request under another class fails just as failSeal does,
    // with code 201, so a payload sealed under the wrong class shows up as a failure. The error is
    // written only on failure and only when the caller passed a place for it.
    if (failSeal || dataProtectionClass != 1) {
      if (error) *error = 201;
      return std::nullopt;
    }
    hvx::Data sealed{0xA0};
    // The payload follows the marker unchanged: {1, 2, 3} becomes {0xA0, 1, 2, 3}, so a test can
    // tell a sealed copy from a plain one and still compare its content.
    sealed.insert(sealed.end(), payload.begin(), payload.end());
    return sealed;
  }
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t,
                                                                                 const std::string& device) override {
    return keysAvailable && device == kPaired;
  }
  bool keysAvailable = true;
  bool failSeal = false;
  std::vector<std::string> sealedFor;
};

// One service, looked up by its push topic, with the traffic classes the test gives it.
class OneServiceCatalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    return topic && *topic == kTopic ? service : nullptr;
  }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {kTopic}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service}; }
  void setTrafficClasses(const Strings& classes) {
    hvx::Value::Array list;
    for (const std::string& c : classes) list.emplace_back(c);
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(kService)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(kTopic)}};
    if (!classes.empty()) properties.set(std::string(HVXServicePropertyAllowedTrafficClasses), hvx::Value(list));
    service = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  ServicePointer service;
};

// Records what reaches the account's class send entry and keeps its completion unanswered.

class OneAccount final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    return account && account->uniqueID() == id ? account : nullptr;
  }
  std::shared_ptr<hvx::testing::FakeAccount> account;
};

// The parameters without their data (clearing it in place trips a false uninitialised-use warning
// of the compiler).
inline void removeData(HVXSendParameters& p) {
  // Goes through the dictionary form and back: only the "data" key is dropped, and the rebuilt
  // object replaces the caller's.
  hvx::ValueDictionary dictionary = p.dictionaryRepresentation();
  dictionary.erase("data");
  p = HVXSendParameters::initWithDictionary(dictionary);
}

// One call of the router's completion; errorCode is empty when the call carried no error.
struct Call {
  int64_t code;
  std::optional<int64_t> errorCode;
  bool lastCall;
};

class RouterFixture : public hvx::test::MessageStoreFixture {
 protected:
  void SetUp() override {
    MessageStoreFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(
        hvx::core::HVXDaemonPriorityQueueController::create());
    pairing_->setPairedDevices({kPaired}, kPaired);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(tunnel_);
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(helpers_);
    // Must come before the account is set up below: the catalogue's service is null until this
    // call, and the account takes it from there.
    catalogue_->setTrafficClasses({});
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    accounts_->account = std::make_shared<hvx::testing::FakeAccount>();
    accounts_->account->uniqueIDValue = kAccount;
    accounts_->account->serviceValue = catalogue_->service;
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
  }

  // A registered account of the test service, sending from its own handle, class D.
  static std::shared_ptr<HVXDAccountSendMessageContext> context(uint32_t adHocType = 0) {
    auto c = std::make_shared<HVXDAccountSendMessageContext>();
    c->setServiceIdentifier(kService);
    c->setServicePushTopic(kTopic);
    c->setServiceAdHocType(adHocType);
    c->setIsRegistrationActive(true);
    c->setAliasStrings({kMe});
    c->setPrimaryRegistrationKSHandle(kMe);
    c->setDataProtectionClass(kHVXDataProtectionClassD);
    return c;
  }

  // The default priority is the one stored() looks for, so a test that passes another priority
  // here must pass it there too. Each call gives the same identifier, "message-1"; a test that
  // routes two distinct messages has to set its own.
  static std::shared_ptr<HVXSendParameters> parameters(int64_t priority = 300) {
    auto p = std::make_shared<HVXSendParameters>();
    p->setDestinations(Strings{"mailto:bob@example.com"});
    p->setAccountUUID(kAccount);
    p->setIdentifier(std::string("message-1"));
    p->setPriority(priority);
    p->setData(hvx::Data{1, 2, 3});
    return p;
  }

  // Runs the router on the queue of the message's priority, then every task and store write
  // that follows, a bounded number of rounds.
  void route(const std::shared_ptr<HVXSendParameters>& p, const std::shared_ptr<HVXDAccountSendMessageContext>& c,
             const hvx::store::router::AttachedFileAccess& access = {}) {
    const platform::Queue queue = ::HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(p->priority());
    // The block holds the parameters, context and file access by value, so they live until the
    // queue gets to it.
    queue.async([this, p, c, access] {
      hvx::store::OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
          p, c, nullptr, nullptr,
          [this](int64_t code, const std::optional<HVXError>& error, bool last) {
            calls_.push_back({code, error ? std::optional<int64_t>(error->code()) : std::nullopt, last});
          },
          access);
    });
    // The results may be read only after this: async() merely queues the block, and the router's
    // own follow-up work is queued in turn.
    engine_.runReady();
  }

  // The stored copies, payloads included, of the messages of the priority for the device (none:
  // for no device), sent or not (they are marked unsent to be read).
  std::vector<HVXSendParameters> stored(const std::optional<std::string>& device = std::nullopt, int64_t priority = 300,
                                        uint32_t dataProtectionClass = kHVXDataProtectionClassD) {
    std::vector<HVXSendParameters> all;
    // This changes the store: each outgoing message of this protection class loses its sent mark,
    // not just those of the priority asked for. A test that checks sent marks must do so before it
    // calls stored(). The engine then runs so that the change is written before the query.
    store(dataProtectionClass)->markAllOutgoingMessagesAsUnsent();
    engine_.runReady();
    auto messages = store(dataProtectionClass)->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
        100, priority, device);
    // A null result counts as no messages, and the limit above means that at most 100 are
    // returned.
    if (messages) {
      for (const auto& message : *messages) all.push_back(message->copySendParameters());
    }
    return all;
  }

  // The codes in the order the completion received them, for comparing a whole sequence at once.
  std::vector<int64_t> codes() const {
    std::vector<int64_t> list;
    for (const Call& call : calls_) list.push_back(call.code);
    return list;
  }

  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<RoomyTunnel> tunnel_ = std::make_shared<RoomyTunnel>();
  std::shared_ptr<SealingHelpers> helpers_ = std::make_shared<SealingHelpers>();
  std::shared_ptr<OneServiceCatalogue> catalogue_ = std::make_shared<OneServiceCatalogue>();
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
  std::shared_ptr<OneAccount> accounts_ = std::make_shared<OneAccount>();
  std::vector<Call> calls_;
};

}  // namespace router_test
