#pragma once

// The paired device's incoming messages over real message stores in a temporary root: a scripted
// paired-device delivery controller that reports messages to its delegate on the queue of their
// priority, a pairing manager with one paired device, services and accounts the test makes, a
// recording daemon for the client events, and fakes for the duplicate bookkeeping and the
// class A layer.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/encryption/fakes/NullEncryptionHelpers.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubCurrentDevice.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace paired_test {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

inline const std::string kTopic = "com.vexlo.private.pairedtest";
inline const std::string kClassATopic = "com.vexlo.private.pairedtest.classa";
// The one device identifier the fakes accept: the pairing manager lists it, and the encryption
// check and the class A layer compare against it. A message from another device is treated as
// unencrypted, and its sealed payload does not open.
inline const std::string kPairedDevice = "5A1B2C3D-0000-4000-8000-00000000AAAA";
inline const std::string kBTUUID = "0F0E0D0C-1111-4222-8333-444455556666";
// Address given to accounts added as registered; `kPhoneLogin` is the login of type 0 accounts,
// whether registered or not.
inline const std::string kRegisteredURI = "mailto:me@example.com";
inline const std::string kPhoneLogin = "+15550100";

// The paired-device delivery controller of the tests: reports what the test scripts to its
// delegate on the daemon queue of the message's priority, and says which of its connections are
// encrypted.
class ScriptedPairedDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  // Kept weakly, so the caller must hold the delegate; the fixture does so in `delegate_`.
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override { delegate_ = std::move(delegate); }
  bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string& deviceID, int64_t,
                                                               int64_t connectionType) const override {
    // All three conditions must hold. Connection type 0, which `message` uses, counts as encrypted
    // for the paired device while `encrypted` is true; type 2 never does.
    return encrypted && deviceID == kPairedDevice && connectionType != 2;
  }

  // One message of the paired device, reported through the callback of its kind.
  void report(const HVXLocalIncomingMessage& m) {
    // The weak pointer and a copy of the message go into the block, because it runs after `report`
    // has returned. The delegate is the one set at the time of the report, even if another is set
    // before the block runs.
    std::weak_ptr<HVXUTunDeliveryControllerDelegate> weak = delegate_;
    ::HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(m.priority).async([weak, m] {
      std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = weak.lock();
      // A report still queued when the delegate is gone is dropped.
      if (!delegate) return;
      // The kind selects the callback, and the callback is what tells the receiver the kind again.
      // The controller argument is null throughout, as PipelineDelegate does not use it.
      switch (m.kind) {
        case HVXLocalIncomingMessage::Kind::protobuf:
          // A missing protobuf is reported as an empty one, so the pipeline sees a present but
          // empty value and not an absent one. The raw payload is not passed on for this kind.
          delegate->deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
              nullptr, m.protobuf.value_or(HVXProtobuf()), m.topic, m.command, m.deviceID, m.btUUID, m.messageID,
              m.wantsAppAck, m.expectsPeerResponse, m.peerResponseIdentifier, m.messageUUID, m.priority,
              m.isCompressed, m.connectionType);
          break;
        case HVXLocalIncomingMessage::Kind::data:
          // A missing payload becomes empty data, so a test cannot use this path to present an
          // absent payload; `dispatch` can do that.
          delegate->deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
              nullptr, m.payload.value_or(Data()), m.topic, m.command, m.deviceID, m.btUUID, m.messageID,
              m.wantsAppAck, m.expectsPeerResponse, m.peerResponseIdentifier, m.messageUUID, m.priority,
              m.isCompressed, m.connectionType);
          break;
        case HVXLocalIncomingMessage::Kind::message:
          // Takes the same arguments as the data callback; the callback itself is the sole sign
          // that the bytes are an encoded message.
          delegate->deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
              nullptr, m.payload.value_or(Data()), m.topic, m.command, m.deviceID, m.btUUID, m.messageID,
              m.wantsAppAck, m.expectsPeerResponse, m.peerResponseIdentifier, m.messageUUID, m.priority,
              m.isCompressed, m.connectionType);
          break;
        case HVXLocalIncomingMessage::Kind::appLevelAck:
          // An acknowledgement has no command, message UUID, payload or flags, so values a test
          // scripts for those fields do not arrive.
          delegate->deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
              nullptr, m.topic, m.deviceID, m.btUUID, m.messageID, m.peerResponseIdentifier, m.priority,
              m.connectionType);
          break;
      }
    });
  }

  // A test clears this to have the connections reported as unencrypted, whatever the device or
  // type.
  bool encrypted = true;

 private:
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
};

// The daemon's side of the delivery controller, as the daemon object forwards it.
class PipelineDelegate final : public HVXUTunDeliveryControllerDelegate {
 public:
  explicit PipelineDelegate(std::shared_ptr<hvx::store::HVXDaemonMessaging> pipeline) : pipeline_(std::move(pipeline)) {}
  std::optional<hvx::ValueDictionary> deliveryControllerQueuedIncomingMessageDictionary(
      const HVXUTunDeliveryController&) override {
    return std::nullopt;
  }
  void deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const Data& data, const std::string& topic,
      std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override {
    forward(HVXLocalIncomingMessage::Kind::data, std::nullopt, data, topic, command, deviceID, btUUID, messageID,
            wantsAppAck, expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed,
            connectionType);
  }
  void deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const HVXProtobuf& protobuf, const std::string& topic,
      std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override {
    forward(HVXLocalIncomingMessage::Kind::protobuf, protobuf, std::nullopt, topic, command, deviceID, btUUID,
            messageID, wantsAppAck, expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed,
            connectionType);
  }
  void deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const Data& encoded, const std::string& topic,
      std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override {
    forward(HVXLocalIncomingMessage::Kind::message, std::nullopt, encoded, topic, command, deviceID, btUUID,
            messageID, wantsAppAck, expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed,
            connectionType);
  }
  void deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const std::string& topic,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      std::optional<int64_t> messageID, const std::optional<std::string>& peerResponseIdentifier, int64_t priority,
      int64_t connectionType) override {
    forward(HVXLocalIncomingMessage::Kind::appLevelAck, std::nullopt, std::nullopt, topic, std::nullopt, deviceID,
            btUUID, messageID, false, false, peerResponseIdentifier, std::nullopt, priority, false, connectionType);
  }

 private:
  // The single place where callback arguments become a message again, shared by the four callbacks
  // so that they differ in kind and payload alone.
  void forward(HVXLocalIncomingMessage::Kind kind, std::optional<HVXProtobuf> protobuf, std::optional<Data> payload,
               const std::string& topic, std::optional<int64_t> command, const std::optional<std::string>& deviceID,
               const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
               bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
               const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
               int64_t connectionType) {
    // The braced list is positional and must follow the field order of HVXLocalIncomingMessage.
    // Neighbours of one type, such as the device ID and the Bluetooth UUID or the two booleans,
    // would still compile if swapped.
    pipeline_->deliveryControllerDidReceiveLocalMessage(HVXLocalIncomingMessage{
        kind, std::move(protobuf), std::move(payload), topic, command, deviceID, btUUID, messageID, wantsAppAck,
        expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType});
  }
  std::shared_ptr<hvx::store::HVXDaemonMessaging> pipeline_;
};

// The duplicate bookkeeping: the GUIDs the test marks as seen are duplicates; records the tests
// and the link-level acknowledgements.
class FakeGUIDs final : public hvx::store::IncomingMessageGUIDs {
 public:
  // One link-level acknowledgement with the values it was called with, so a test can compare the
  // sequence number and GUID with those of the message it sent.
  struct Ack {
    uint32_t sequenceNumber;
    std::string deviceID;
    int64_t priority;
    int64_t connectionType;
    std::string guid;
  };
  // Checking does not mark a GUID as seen, so sending the same message twice is no duplicate
  // unless the test puts its GUID in a set beforehand.
  bool _checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool local,
                                                       const std::optional<std::string>&, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the answer is worked out, so checks with an empty GUID appear here too,
    // although they are never duplicates.
    checks.push_back({guid, local});
    // The local flag picks the set: a GUID placed in `seenRemote` does not make a local message a
    // duplicate.
    return !guid.empty() && (local ? seenLocal : seenRemote).count(guid) > 0;
  }
  // Ignored on purpose of the sets below: what counts as seen is decided by the test and not by
  // the code it runs.
  void _addIncomingGUIDsWithGuidIsLocalHasLock(const std::string&, bool, bool) override {}
  void _ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(uint32_t sequenceNumber,
                                                                          const std::string& deviceID, int64_t priority,
                                                                          int64_t connectionType,
                                                                          const std::string& guid) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.push_back({sequenceNumber, deviceID, priority, connectionType, guid});
  }
  // Guards the sets and both records. It is public so that a test can hold it while reading them
  // if other threads may still be calling.
  std::mutex mutex;
  std::set<std::string> seenLocal;
  std::set<std::string> seenRemote;
  // Each entry is the GUID and whether it was checked as local, in call order.
  std::vector<std::pair<std::string, bool>> checks;
  std::vector<Ack> acks;
};

// The class A layer: keys are there when the test says; a payload "sealed:" + plaintext opens.
class FakeClassALayer final : public hvx::test::NullEncryptionHelpers {
 public:
  // Strips the prefix when the payload is acceptable: "sealed:hi" is nine bytes, the prefix seven,
  // and "hi" is returned. A payload of just "sealed:" opens to empty data, which is a success and
  // differs from the absent result of a failure.
  std::optional<Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const Data& payload, const std::string&, uint32_t dataProtectionClass, const std::string& deviceUniqueID,
      int64_t, int64_t, int64_t* error) override {
    static const std::string kPrefix = "sealed:";
    // The data protection class must be 1 and the device the paired one. The size is compared
    // before `std::equal`, which would otherwise read past the end of a payload shorter than the
    // prefix.
    if (dataProtectionClass != 1 || deviceUniqueID != kPairedDevice || payload.size() < kPrefix.size() ||
        !std::equal(kPrefix.begin(), kPrefix.end(), payload.begin())) {
      // The error is written on failure alone and only through a non-null pointer; on success the
      // caller's value is left as it was.
      if (error) *error = 200;
      return std::nullopt;
    }
    return Data(payload.begin() + kPrefix.size(), payload.end());
  }
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t,
                                                                                 const std::string&) override {
    // Gives one answer for all services and devices. It does not affect decryption above, so a
    // test can vary key availability and payload validity separately.
    return keysAvailable;
  }
  bool keysAvailable = true;
};

// A current device that has a class A key, with fixed bytes so that runs are repeatable.
class ClassADevice final : public hvx::testing::StubCurrentDevice {
 public:
  std::optional<Bytes> encryptionClassAKey() override { return Bytes{1, 2, 3}; }
};

class Catalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  std::vector<ServicePointer> services;
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return nullptr; }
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

// Finds accounts by service and type among those the test added.
class Accounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) const override {
    for (const auto& account : list) {
      // The service is compared by pointer, so an account must be added with the very object that
      // `addService` returned and the catalogue hands out. An equal service built separately would
      // not match.
      if (account->serviceValue == service && account->accountTypeValue == type) return account;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> list;
};


// One event the clients were sent.
struct ClientEvent {
  // Selector, arguments and audience are copied out of the daemon's record, so the event stays
  // valid while more are recorded.
  std::string selector;
  Value::Array arguments;
  hvx::testing::RecordingDaemon::Audience audience;
  // The reference points into this event. `events()` returns its list by value, so keep that list
  // in a variable before holding on to an argument.
  const Value& argument(size_t i) const { return arguments.at(i); }
};

class PairedFixture : public hvx::test::MessageStoreFixture {
 protected:
  // Installs the doubles, then connects pipeline, delegate and controller, then adds services and
  // accounts. The last step can follow the creation of the pipeline because the catalogue and
  // account lists are read at each lookup.
  void SetUp() override {
    MessageStoreFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<hvx::store::IncomingMessageGUIDs>(guids_);
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(classA_);
    hvx::Instances::installForTesting<::HVXCurrentDevice>(device_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(controller_);
    pairing_->setPairedDevices({kPairedDevice}, kPairedDevice);
    pipeline_ = hvx::store::HVXDaemonMessaging::create();
    delegate_ = std::make_shared<PipelineDelegate>(pipeline_);
    // From here on a `report` reaches the pipeline; one made before a delegate is set finds none
    // and is dropped.
    controller_->setDelegate(delegate_);
    // Two services: a plain one with data protection class 2, and one flagged for class A
    // protected traffic with class 0.
    service_ = addService(kTopic, 2, false);
    classAService_ = addService(kClassATopic, 0, true);
    // The plain service has a registered type 1 account and an unregistered type 0 account with
    // the phone login, so tests can tell which of the two is chosen. The class A service has just
    // a type 1 account.
    addAccount(service_, 1, "type-1", true);
    addAccount(service_, 0, "phone");
    addAccount(classAService_, 1, "class-a-type-1", true);
  }
  void TearDown() override {
    pipeline_.reset();
    MessageStoreFixture::TearDown();
  }

  // Builds a service from a property dictionary, as a definition would, and makes it findable by
  // adding it to the catalogue.
  std::shared_ptr<HVXDService> addService(const std::string& topic, int64_t dataProtectionClass, bool classA,
                                          const std::optional<std::string>& superService = std::nullopt) {
    ValueDictionary properties;
    // The identifier differs from the topic, for example "com.vexlo.private.pairedtest.service",
    // so code that confuses the two shows up in a test.
    properties.set(std::string(HVXServicePropertyIdentifier), Value(topic + ".service"));
    properties.set(std::string(HVXServicePropertyPushTopic), Value(topic));
    properties.set(std::string(HVXServicePropertyDataProtectionClass), Value(dataProtectionClass));
    // Optional properties are left out when not wanted, which exercises the service's handling of
    // a missing property rather than a false one.
    if (classA) properties.set(std::string(HVXServicePropertyClassAProtectedTraffic), Value(true));
    if (superService) properties.set(std::string(HVXServicePropertySuperService), Value(*superService));
    std::shared_ptr<HVXDService> service = hvx::core::HVXDService::initWithServiceDictionary(properties);
    catalogue_->services.push_back(service);
    return service;
  }
  // Adds the account to the list and returns it, so a test can change it further; lookups see such
  // changes, as both share the object.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::shared_ptr<HVXDService>& service, int64_t type,
                                                        const std::string& id, bool registered = false) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = service;
    account->accountTypeValue = type;
    // Type 0 accounts get a login and no address from this line; an address comes from being
    // registered.
    if (type == 0) account->loginIDValue = kPhoneLogin;
    if (registered) {
      // Status and address are set together. An account added without `registered` keeps the
      // fake's own defaults for both.
      account->registrationStatusValue = 5;
      account->urisValue = {kRegisteredURI};
    }
    accounts_->list.push_back(account);
    return account;
  }

  // A live message of the paired device on `topic`.
  static HVXLocalIncomingMessage message(HVXLocalIncomingMessage::Kind kind, int64_t command,
                                         std::optional<Data> payload, const std::string& uuid,
                                         const std::string& topic = kTopic, int64_t priority = 300) {
    // Fills in what a live message from the paired device needs. The protobuf, the response
    // identifier and the flags keep their defaults, so a test of the protobuf kind must set
    // `m.protobuf` itself, or `report` sends an empty one.
    HVXLocalIncomingMessage m;
    m.kind = kind;
    m.payload = std::move(payload);
    m.topic = topic;
    m.command = command;
    m.deviceID = kPairedDevice;
    m.btUUID = kBTUUID;
    m.messageID = 41;
    // This is what the duplicate check is keyed on in tests; give the same text to
    // `guids_->seenLocal` to have the message treated as a repeat.
    m.messageUUID = uuid;
    m.priority = priority;
    m.connectionType = 0;
    return m;
  }
  // For messages whose payload is an encoded dictionary. The result is dereferenced unchecked, so
  // the dictionary must be one that can be encoded.
  static Data encoded(const ValueDictionary& dictionary) { return *QJEncodeDictionary(dictionary); }
  // Raw bytes of the text without encoding: `bytes("sealed:hi")` is a payload that FakeClassALayer
  // opens to "hi".
  static Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

  // Dispatches one message as the replay or the callbacks do, and runs what it queued.
  void dispatch(const std::optional<Value>& payload, int64_t command,
                const std::optional<std::string>& storedGUID = std::nullopt, std::optional<int64_t> priority = 300,
                const std::string& topic = kTopic) {
    // The context carries fixed values, so a test can look for "MSG-1", 17 and "ANSWERED-1" in the
    // resulting events and acknowledgements.
    ValueDictionary context;
    context.set("HVXMessageContextOutgoingResponseIdentifier", Value("MSG-1"));
    context.set("HVXMessageContextSequenceNumber", Value(int64_t{17}));
    context.set("HVXMessageContextIncomingResponseIdentifier", Value("ANSWERED-1"));
    // Goes straight to the local message processing, so the payload may be absent or of another
    // type than the callbacks allow. Without `storedGUID` the message is treated as live; with one
    // it stands for a stored record being replayed.
    pipeline_->incomingLocalMessages()
        ->_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
            payload, topic, command, kPairedDevice, kBTUUID, context, storedGUID, priority, 0);
    engine_.runReady();
  }

  // Returns the full list recorded so far on each call and not just the new events, so a test that
  // acts twice must count from the earlier size.
  std::vector<ClientEvent> events() const {
    std::vector<ClientEvent> out;
    for (const auto& event : daemon_->events()) {
      ClientEvent e;
      e.selector = event.selector;
      e.audience = event.audience;
      // An event without arguments is kept with an empty list, so indices match the daemon's own
      // record.
      e.arguments = event.message.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array());
      out.push_back(std::move(e));
    }
    return out;
  }

  // Stores an incoming record in the class D store and gives its GUID.
  std::string storeRecord() {
    // The completion writes into this local through a reference, so the engine must run before the
    // function returns. If the store never reports back, the GUID stays empty, which a caller can
    // test for.
    std::string guid;
    ValueDictionary stored;
    stored.set("HVXIncomingLocalMessageService", Value(kTopic));
    // Stored as local and from `kBTUUID`, matching the identity that `dispatch` uses; the returned
    // GUID can then be given to `dispatch` as its `storedGUID`.
    store(kHVXDataProtectionClassD)->storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
        stored, kTopic, kBTUUID, true, [&guid](const std::string& g, bool, bool) { guid = g; });
    engine_.runReady();
    return guid;
  }
  size_t storedLocalRecords() {
    // Lets pending stores and deletions finish first, so the count reflects what the last action
    // did. The query stops at 100 records, so a larger number would read as 100.
    engine_.runReady();
    return ::HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(100, 1).size();
  }

  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<FakeGUIDs> guids_ = std::make_shared<FakeGUIDs>();
  std::shared_ptr<FakeClassALayer> classA_ = std::make_shared<FakeClassALayer>();
  std::shared_ptr<ClassADevice> device_ = std::make_shared<ClassADevice>();
  std::shared_ptr<ScriptedPairedDeliveryController> controller_ = std::make_shared<ScriptedPairedDeliveryController>();
  std::shared_ptr<hvx::store::HVXDaemonMessaging> pipeline_;
  std::shared_ptr<PipelineDelegate> delegate_;
  std::shared_ptr<HVXDService> service_;
  std::shared_ptr<HVXDService> classAService_;
};

}  // namespace paired_test
