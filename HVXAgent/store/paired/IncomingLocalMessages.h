#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/store/paired/LocalIncomingPowerAssertion.h"
#include "HVXAgent/tunneldelivery/api/HVXLocalIncomingMessage.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;

namespace hvx::store {

// The daemon's side of the paired device's messages. Each report of the delivery controller is
// tested for a duplicate (a duplicate is acknowledged at link level and dropped), turned into its
// stored form, kept in the class D store while a class-A-protected message of a class C service
// cannot be decrypted yet, decrypted when its service protects its traffic with class A, and
// dispatched: the command chooses the client event, which is queued for the clients of the
// service under the shared power assertion; 228 is sent on the paired device's behalf and 229
// unwrapped as the server message the paired device received. The stored-message replay hands
// its paired-device records to the dispatch as well.
class IncomingLocalMessages : public std::enable_shared_from_this<IncomingLocalMessages> {
 public:
  static std::shared_ptr<IncomingLocalMessages> create();

  // One report of the delivery controller, on the daemon queue of its priority; the work after
  // the duplicate test moves to the main queue.
  void deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage& message);

  // The stored form (LocalMessageForms.h); none, with a warning, for an empty topic.
  std::optional<hvx::ValueDictionary> _incomingMessageStorageDictionaryForPayloadTopicDeviceIDBtUUIDCommandMessageUUIDSequenceNumberWantsAppAckExpectsPeerResponsePeerResponseIdentifier(
      const std::optional<hvx::Value>& payload, const std::string& topic, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> command,
      const std::optional<std::string>& messageUUID, std::optional<int64_t> sequenceNumber, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier) const;

  // True when the message went to the class D store to wait for the paired device's class A
  // keys and must not be processed now. Main queue.
  bool _shouldStoreBeforeFirstUnlockIncomingLocalMessageFromForTopic(
      const std::optional<hvx::ValueDictionary>& storageDictionary, const std::optional<std::string>& fromID,
      const std::string& topic);

  // The plaintext of a class-A-protected payload of the paired device `deviceID`; none when this
  // device has no class A key or decryption fails.
  std::optional<hvx::Data> _decryptAOverCMessageTopicFromDeviceID(const hvx::Data& payload, const std::string& topic,
                                                                  const std::optional<std::string>& deviceID) const;

  // Turns one message into its client event (or its send, or its unwrapped server message).
  // `payload` a dictionary, data or none; `storedGUID` the stored copy's GUID (none for a live
  // message); `priority` none for a replayed one, whose broadcast is queued on the main queue.
  // Main queue.
  void _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      const std::optional<hvx::Value>& payload, const std::string& topic, std::optional<int64_t> command,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      const std::optional<hvx::ValueDictionary>& context, const std::optional<std::string>& storedGUID,
      std::optional<int64_t> priority, int64_t connectionType);

  const std::shared_ptr<LocalIncomingPowerAssertion>& powerAssertion() const { return powerAssertion_; }

  explicit IncomingLocalMessages(std::shared_ptr<LocalIncomingPowerAssertion> powerAssertion)
      : powerAssertion_(std::move(powerAssertion)) {}

 private:
  void receiveProtobufOrDataOnMain(const HVXLocalIncomingMessage& message,
                                   const std::optional<hvx::ValueDictionary>& storageDictionary);
  void receiveMessageOnMain(const HVXLocalIncomingMessage& message);
  void receiveAppLevelAck(const HVXLocalIncomingMessage& message);
  void acknowledgeAtLinkLevel(const HVXLocalIncomingMessage& message) const;

  const std::shared_ptr<LocalIncomingPowerAssertion> powerAssertion_;
};

// The local identities of a paired-device message of `service`: the to-identifier is the
// service's type-1 account's first URI while it is registered; the from-identifier is that
// account's ID for the Bluetooth UUID, else the paired device's device ID. Main queue.
struct LocalMessageIdentities {
  std::optional<std::string> toIdentifier;
  std::optional<std::string> fromID;
};
LocalMessageIdentities localMessageIdentities(const std::shared_ptr<HVXDService>& service,
                                              const std::optional<std::string>& btUUID);

}  // namespace hvx::store
