#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountMessageDecryption.h"
#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/store/incoming/IncomingMessageDecryptor.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/messaging/UUIDData.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/encryption/controller/EncryptionControllerFixture.h"

namespace hvx::incoming_test {

using controller_test::FullIdentity;
using controller_test::kMe;
using controller_test::publicOf;
using controller_test::kMessaging;
using controller_test::kPeer;
using peers_test::bytes;

inline constexpr const char* kTopic = "com.vexlo.private.torvik";
// The reply's text id is compared with this exactly, although the push carries only the bytes, so
// it has to be a valid UUID written in capitals.
inline constexpr const char* kMessageID = "0123ABCD-0000-4000-8000-00000000BEEF";

class Catalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  std::vector<ServicePointer> services;
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> id) const override {
    for (const ServicePointer& service : services) {
      if (id && service->identifier() == *id) return service;
    }
    return nullptr;
  }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    for (const ServicePointer& service : services) {
      if (topic && service->pushTopic() == *topic) return service;
    }
    return nullptr;
  }
  std::vector<ServicePointer> allServices() const override { return services; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }
};

// Finds accounts in a plain list, by id or by service and alias. Other requests fall to the stub
// base class.
class Accounts final : public hvx::testing::StubAccountController {
 public:
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> all;
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    for (const auto& account : all) {
      if (account->uniqueID() == id) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& service,
                                                             const std::string& alias) const override {
    for (const auto& account : all) {
      // The service argument is compared with the service's identifier, not with its name. An
      // account without a service is skipped before that comparison, which would otherwise
      // dereference null.
      if (account->service() && account->service()->identifier() == service && account->hasAliasURI(alias)) {
        return account;
      }
    }
    return nullptr;
  }
};

// The account's sends (the error replies) answered as failed at once.
class FailingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend send) override {
    // The completion runs inside this call, before sendMessage returns, so the caller must be
    // ready for it at that point.
    if (send.completionBlock) send.completionBlock(2, std::nullopt, true);
  }
};

// The account's decryption through the real encryption controller, with this device's own
// identity; counts the decryptions.
class ControllerDecryption final : public hvx::accounts::AccountMessageDecryption {
 public:
  // Counts attempts, not successes: a failed first try and its retry make 2.
  int decryptions = 0;
  void decryptMessageData(::HVXDAccount&, const Data& data, const std::optional<std::string>& myURI,
                          const std::string& fromURI, const std::optional<Data>& token, int64_t encryptionType,
                          DecryptCompletion completion) override {
    // Counted before the controller is asked, so an attempt still waiting for a lookup is already
    // included. The service passed on is fixed to kMessaging whatever the account's own is, and a
    // missing own URI becomes an empty string.
    ++decryptions;
    ::HVXEncryptionController::sharedInstance()->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
        data, myURI.value_or(""), Value(bytes("my-certificate")), fromURI, token, kMessaging, encryptionType, 200,
        std::move(completion));
  }
};

// The result one completion saw.
struct Outcome {
  // Separates a completion that never ran, 0, from one that ran with an empty result; the result
  // field alone looks the same in both cases.
  int calls = 0;
  std::optional<ValueDictionary> result;
  bool hasPlaintext() const { return result && result->contains("HVXIncomingMessageDecryptedData"); }
  // Empty when there is no result, no plaintext key, or a value under that key that is not data.
  // In the last case hasPlaintext still says true.
  std::optional<Data> plaintext() const {
    const Value* found = result ? result->find("HVXIncomingMessageDecryptedData") : nullptr;
    return found && found->dataValue() ? std::optional<Data>(*found->dataValue()) : std::nullopt;
  }
};

// The decryptor over the real encryption controller (EncryptionControllerFixture): one service
// on kTopic, one account "A1" on it with the alias kMe, a recording daemon for the error
// replies.
class IncomingFixture : public controller_test::EncryptionControllerFixture {
 protected:
  // The base fixture goes first. The rest is in order of dependence: the service, the account that
  // refers to it, the installed instances and finally the decryptor.
  void SetUp() override {
    EncryptionControllerFixture::SetUp();
    ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), Value(kMessaging)},
                               {std::string(HVXServicePropertyPushTopic), Value(kTopic)}};
    catalogue->services.push_back(hvx::core::HVXDService::initWithServiceDictionary(properties));
    Instances::installForTesting<::HVXDServiceController>(catalogue);
    account->uniqueIDValue = "A1";
    // The service must be in the catalogue by now, since front() on an empty vector is undefined.
    account->serviceValue = catalogue->services.front();
    account->urisValue = {kMe};
    accounts->all.push_back(account);
    Instances::installForTesting<::HVXDAccountController>(accounts);
    Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide);
    Instances::installForTesting<hvx::accounts::AccountMessageDecryption>(decryption);
    Instances::installForTesting<::HVXDaemon>(daemon);
    decryptor = std::make_shared<hvx::store::IncomingMessageDecryptor>();
  }
  // The decryptor is released while the base fixture's environment still exists.
  void TearDown() override {
    decryptor.reset();
    EncryptionControllerFixture::TearDown();
  }

  // A push payload from kPeer's device "token-B" to kMe.
  ValueDictionary pushFromPeer(const Data& payload) {
    // The sender's handle is not part of the payload; it travels as the separate fromURI argument.
    // "tP" names the recipient, whose account is looked up, and "t" the sending device.
    return ValueDictionary{{"P", Value(payload)},
                           {"E", Value("pair")},
                           {"tP", Value(kMe)},
                           {"t", Value(bytes("token-B"))},
                           {std::string(HVXUUIDKey), Value(*HVXGetUUIDData(kMessageID))}};
  }
  // The completion holds a reference, so the Outcome must outlive each pending retry or reply. A
  // later call overwrites the result but still raises the count.
  hvx::store::IncomingMessageDecryption::Completion recordInto(Outcome& outcome) {
    return [&outcome](const std::optional<ValueDictionary>& result) {
      ++outcome.calls;
      outcome.result = result;
    };
  }
  // Runs what is ready but does not move the clock, so a retry due in 2.0 s is still pending on
  // return.
  void decrypt(Outcome& outcome, const ValueDictionary& message, const std::string& fromURI = kPeer,
               bool allowRetry = true) {
    decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
        message, std::nullopt, std::string(kTopic), fromURI, allowRetry, recordInto(outcome));
    engine.runReady();
  }
  // A lookup the forgotten sender's retry started finds the directory's answer.
  void answerLookups() {
    // The directory is filled first, since the answers come from it. An answer can lead to a
    // further lookup, hence the loop; the last run is needed when no lookup was pending at all.
    directoryAnswers();
    while (peers->answerNextQuery(true)) engine.runReady();
    engine.runReady();
  }
  // Ends the recorded error reply's send with `code`.
  void finishReply(size_t index, int64_t code = 0) {
    // The copy keeps the completion alive while it runs. The index follows the order in which the
    // replies were recorded.
    std::vector<hvx::testing::RecordingDaemon::ErrorMessage> replies = daemon->errorMessages();
    ASSERT_LT(index, replies.size());
    // The completion is held indirectly, so both the holder and the callable inside it are
    // checked. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(replies[index].completion && *replies[index].completion);
    (*replies[index].completion)(code, std::nullopt, true);
    engine.runReady();
  }

  // GoogleTest creates a new fixture object for each test, so these parts and their counters start
  // fresh every time.
  std::shared_ptr<Catalogue> catalogue = std::make_shared<Catalogue>();
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  std::shared_ptr<hvx::testing::FakeAccount> account = std::make_shared<hvx::testing::FakeAccount>();
  std::shared_ptr<FailingSendSide> sendSide = std::make_shared<FailingSendSide>();
  std::shared_ptr<ControllerDecryption> decryption = std::make_shared<ControllerDecryption>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<hvx::store::IncomingMessageDecryptor> decryptor;
};

}  // namespace hvx::incoming_test
