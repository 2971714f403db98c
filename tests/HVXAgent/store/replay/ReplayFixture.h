/*
 * Installs a set of fakes and real stores in the instance registry, so that the code under test
 * finds them where it would find the daemon's own parts. The fixture keeps shared pointers to the
 * same objects, which lets a test change an answer or read a recording at any time. Outgoing
 * messages go from storeOutgoingMessage into a real store, through the processing to the send
 * side, and wait there until the test calls the kept completion; the resulting client events are
 * read back with eventArguments. Incoming ones go from storeIncoming to the recording dispatch.
 * Work is queued on the test engine, so results must be read after it has run.
 */
#pragma once

// The stored-message replay and the stored outgoing processing on the test engine, over real
// message stores in a temporary root and the daemon's priority queues, with neighbours the test
// sets: services by push topic, accounts, the paired device, the class A keys, a paired-device
// dispatch that records what reaches it (and "decrypts" by dropping a leading 0xA0), an account
// send path that keeps each send's completion, and a daemon that records the client events.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/store/api/IncomingLocalMessageDispatch.h"
#include "HVXAgent/store/replay/StoredIncomingReplay.h"
#include "HVXAgent/store/replay/StoredOutgoingProcessing.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"
#include "tests/HVXAgent/store/replay/KeyHelpers.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace replay_test {

using hvx::Value;
using hvx::ValueDictionary;
using Strings = std::vector<std::string>;
// SetUp makes this the only paired device. A stored message is meant for it when its local
// destination carries this same string.
inline const std::string kPaired = "PAIRED-DEVICE-1";

// A service list in one map. Identifier, name and push topic all look up the same key, which holds
// because add() gives a service the same text for identifier and topic.
class Catalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> id) const override { return byTopic(id); }
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override { return byTopic(name); }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override { return byTopic(topic); }
  std::vector<ServicePointer> allServices() const override {
    std::vector<ServicePointer> all;
    // The map is sorted, so services come in the order of their topics, not in the order they were
    // added.
    for (const auto& entry : services) all.push_back(entry.second);
    return all;
  }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  // Empty whatever services were added: an ad hoc type given to add() can be read from the service
  // itself but not found by this search.
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return allServices(); }

  // A service whose identifier and push topic are `topic`.
  ServicePointer add(const std::string& topic, ValueDictionary properties = {}) {
    // Set after the caller's properties, so an identifier or push topic passed in is overwritten;
    // the other properties stay.
    properties.set(std::string(HVXServicePropertyIdentifier), Value(topic));
    properties.set(std::string(HVXServicePropertyPushTopic), Value(topic));
    ServicePointer service = hvx::core::HVXDService::initWithServiceDictionary(properties);
    // Adding a topic again replaces the entry. Accounts made with the earlier service keep that
    // object and no longer match the catalogue's.
    services[topic] = service;
    return service;
  }
  std::map<std::string, ServicePointer> services;

 private:
  ServicePointer byTopic(std::optional<std::string_view> topic) const {
    if (!topic) return nullptr;
    // The map is keyed by std::string with the default comparison, so the view has to be copied
    // into a string for the search.
    auto found = services.find(std::string(*topic));
    return found == services.end() ? nullptr : found->second;
  }
};

// Answers from the list that addAccount fills. An ID that was never added gives null, which is how
// a test plays an account that has since disappeared.
class Accounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == id) return account;
    }
    return nullptr;
  }
  AccountList accountsWithType(int64_t type) const override {
    AccountList found;
    for (const auto& account : list) {
      if (account->accountType() == type) found.push_back(account);
    }
    return found;
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) const override {
    for (const auto& account : list) {
      // Services are compared by pointer, so the account must have been given the very object that
      // the catalogue returned.
      if (account->service() == service && account->accountType() == type) return account;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> list;
};

// Keeps every send of the account entry with its completion.
class KeepingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  // Records the send but never calls the completion, so the message stays in flight until the test
  // ends it with a result of its choice. The will-send callback is ignored.
  void sendMessageWithSendParameters(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters, WillSend,
                                     Completion completion) override {
    // The parameters are copied, so the record shows them as they were at the call even if the
    // shared object changes later.
    sends.push_back({account.uniqueID(), *parameters, std::move(completion)});
  }
  struct Send {
    std::string account;
    HVXSendParameters parameters;
    Completion completion;
  };
  // Pointers into this vector last only until the next send is recorded, since growing it may move
  // the elements.
  std::vector<Send> sends;
};

// The arguments of one dispatch call, without the connection type, which is not kept.
struct Dispatched {
  std::optional<Value> payload;
  std::string topic;
  int64_t command = 0;
  std::optional<std::string> deviceID;
  std::optional<std::string> btUUID;
  std::optional<ValueDictionary> context;
  std::optional<std::string> storedGUID;
  std::optional<int64_t> priority;
};

class RecordingDispatch final : public hvx::store::IncomingLocalMessageDispatch {
 public:
  void _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      const std::optional<Value>& payload, const std::string& topic, int64_t command,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      const std::optional<ValueDictionary>& context, const std::optional<std::string>& storedGUID,
      std::optional<int64_t> priority, int64_t) override {
    // Written only when a test has supplied a list. Sharing one list between several recorders
    // shows how their calls interleave.
    if (order) order->push_back("local " + storedGUID.value_or(""));
    calls.push_back({payload, topic, command, deviceID, btUUID, context, storedGUID, priority});
  }
  std::optional<hvx::Data> _decryptAOverCMessageTopicFromDeviceID(const hvx::Data& payload, const std::string&,
                                                                  const std::string& device) override {
    // Noted before the payload is looked at, so failed attempts are listed too.
    decryptedFor.push_back(device);
    // The empty check must come first, as payload[0] needs a byte to read. The bytes A0 01 02 open
    // to 01 02, the bytes 01 02 give nullopt, and a lone A0 opens to empty data, which is a
    // success and not a failure.
    if (payload.empty() || payload[0] != 0xA0) return std::nullopt;
    return hvx::Data(payload.begin() + 1, payload.end());
  }
  std::vector<Dispatched> calls;
  Strings decryptedFor;
  Strings* order = nullptr;
};

// The class-A-sealed form of bytes, as the dispatch's fake opens them.
inline hvx::Data sealed(hvx::Data plain) {
  plain.insert(plain.begin(), 0xA0);
  return plain;
}

class ReplayFixture : public hvx::test::MessageStoreFixture {
 protected:
  // The base goes first because it prepares the stores and the monitor installed next. The
  // priority queues are the real controller; the other neighbours installed here are the fixture's
  // fakes.
  void SetUp() override {
    MessageStoreFixture::SetUp();
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(
        hvx::core::HVXDaemonPriorityQueueController::create());
    pairing_->setPairedDevices({kPaired}, kPaired);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(tunnel_);
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(helpers_);
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<hvx::store::IncomingLocalMessageDispatch>(dispatch_);
  }

  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& id, const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = service;
    account->accountTypeValue = type;
    // Accounts start out registered and ready to send. A test that needs one still registering
    // changes the returned object, which is the same one the controller hands out.
    account->fields.flags.isRegistrationActive = true;
    accounts_->list.push_back(account);
    return account;
  }

  // Stores an incoming record and gives its storage GUID.
  std::string storeIncoming(const ValueDictionary& message, const std::string& topic, bool isLocal,
                            uint32_t dataProtectionClass = kHVXDataProtectionClassD,
                            const std::optional<std::string>& fromID = std::nullopt) {
    // Shared with the completion block, which runs from the engine and must still have a string to
    // write to.
    auto guid = std::make_shared<std::string>();
    store(dataProtectionClass)
        ->storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
            message, topic, fromID, isLocal, [guid](const std::string& used, bool, bool) { *guid = used; });
    // Without this run the completion would not have been called, and the GUID would come back
    // empty.
    engine_.runReady();
    return *guid;
  }

  int64_t incomingRows(uint32_t dataProtectionClass = kHVXDataProtectionClassD) {
    // Lets pending writes reach the file before it is counted, without running the main queue, so
    // that counting does not push on the work under test.
    runStoreQueuesOnly();
    return hvx::test::countOnFile(databasePath(dataProtectionClass), "SELECT COUNT(*) FROM incoming_message");
  }
  // The condition is put into the SQL as it stands; the default of 1 is true for every row.
  int64_t outgoingRows(uint32_t dataProtectionClass = kHVXDataProtectionClassD, const std::string& where = "1") {
    return rows(dataProtectionClass, where);
  }

  // Stores an unsent outgoing message of the account and gives its GUID.
  std::string storeOutgoingMessage(const std::string& account, int64_t priority,
                                   const std::optional<std::string>& device, const std::string& identifier,
                                   uint32_t dataProtectionClass = kHVXDataProtectionClassD) {
    // The names follow from the arguments: account "local" with identifier "l300" gives the GUID
    // "guid-l300", the alternate callback ID "alt-l300" and the main account "main-local". Tests
    // tell by the prefix which of them an update carries.
    HVXSendParameters p = minimalParameters(account);
    p.setPriority(priority);
    p.setIdentifier(identifier);
    p.setAlternateCallbackID("alt-" + identifier);
    p.setMainAccountUUID("main-" + account);
    if (device) p.setLocalDestinationDeviceUUID(*device);
    std::optional<Stored> stored = storeOutgoing(store(dataProtectionClass), p, "guid-" + identifier);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. A failed store therefore gives an empty GUID.
    EXPECT_TRUE(stored && stored->stored);
    return stored ? stored->guid : std::string();
  }

  // Runs queued tasks and store writes that are due now.
  void settle() {
    // The clock does not move, so timers set for later stay pending.
    engine_.runReady();
  }

  // The client events of one selector, as their argument lists.
  std::vector<Value::Array> eventArguments(const std::string& selector) const {
    std::vector<Value::Array> found;
    for (const auto& event : daemon_->events()) {
      if (event.selector != selector) continue;
      // An event without an argument list counts as an empty one, so it still shows up in the
      // number of events found.
      found.push_back(event.message.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array()));
    }
    return found;
  }

  // Made with the fixture object, before SetUp, and gtest builds a new fixture for each test, so
  // no recording carries over.
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<hvx::test::FakeUTunDeliveryController> tunnel_ = std::make_shared<hvx::test::FakeUTunDeliveryController>();
  std::shared_ptr<KeyHelpers> helpers_ = std::make_shared<KeyHelpers>();
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<KeepingSendSide> sendSide_ = std::make_shared<KeepingSendSide>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<RecordingDispatch> dispatch_ = std::make_shared<RecordingDispatch>();
};

}  // namespace replay_test
