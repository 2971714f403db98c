#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/store/api/IncomingLocalMessageKeys.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The daemon's handling of one message from the paired device once it is decoded: the client
// event its command stands for (or the send on the device's behalf, or the unwrapped server
// message), and the decryption of class-A-protected payloads carried by class-C services.
// halvixd installs it (hvx::Instances); the stored-message replay uses it for the stored
// paired-device messages.
class IncomingLocalMessageDispatch : public hvx::SharedInstance<IncomingLocalMessageDispatch> {
 public:
  virtual ~IncomingLocalMessageDispatch() = default;

  // Dispatches one message: `payload` a dictionary, data or none; `context` the message context
  // of its storage dictionary; `storedGUID` the storage GUID of a replayed message (none for a
  // live one, whose stored copy is then deleted or kept as its command says); `priority` none
  // for a replayed message (its broadcast is queued on the main queue). Main queue (asserted).
  virtual void _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      const std::optional<hvx::Value>& payload, const std::string& topic, int64_t command,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      const std::optional<hvx::ValueDictionary>& context, const std::optional<std::string>& storedGUID,
      std::optional<int64_t> priority, int64_t connectionType) = 0;

  // The plaintext of a class-A-protected payload of the service `topic` from the device with
  // that unique ID; none when this device has no class A key or decryption fails. Any queue.
  virtual std::optional<hvx::Data> _decryptAOverCMessageTopicFromDeviceID(const hvx::Data& payload,
                                                                          const std::string& topic,
                                                                          const std::string& deviceUniqueID) = 0;
};

}  // namespace hvx::store
