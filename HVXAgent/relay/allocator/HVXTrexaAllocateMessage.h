#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages/HVXMessage.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relay {

// The relay allocation request (command 200 on kHVXTrexaPushTopic) and, parsed with
// initWithDictionary, each allocation response the server pushes. Keys: docs/formats.md,
// "Relay allocation". Main queue.
class HVXTrexaAllocateMessage : public ::HVXMessage {
 public:
  // A request with a fresh request ID, on the relay topic, high priority.
  HVXTrexaAllocateMessage();
  // A parsed response: every key of the expected type (and, for IDs and addresses, length) is
  // kept; any other is logged and left unset. Never fails.
  static std::shared_ptr<HVXTrexaAllocateMessage> initWithDictionary(const hvx::ValueDictionary& payload);

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXTrexaAllocateMessage"; }

  int64_t command() const override { return 200; }
  int64_t responseCommand() const override { return 200; }
  bool wantsBinaryPush() const override { return true; }
  bool wantsIntegerUniqueIDs() const override { return true; }
  bool wantsBagKey() const override { return false; }
  bool wantsHTTPHeaders() const override { return false; }
  bool wantsCompressedBody() const override { return false; }
  bool wantsVPSRetries() const { return true; }
  // Responses arrive as separate pushes, handled by the allocator.
  void handleResponseDictionary(const hvx::ValueDictionary&) override {}
  // Relay tokens and keys travel in the body.
  bool payloadCanBeLogged() const override { return false; }

  std::vector<std::string> requiredKeys() const override;
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // The payload size that metrics report.
  uint64_t requestLength() const;
  std::string description() const;

  std::optional<hvx::Data> requestID;
  std::optional<std::string> requestIDStr;
  std::optional<hvx::Data> HVXSessionID;
  std::optional<std::string> senderURI;
  std::optional<hvx::Value::Array> recipients;
  std::optional<std::string> appID;
  std::optional<int64_t> allocateProtocolVersion;
  std::optional<int64_t> relayProtocolVersion;
  std::optional<int64_t> provider;
  std::optional<bool> isSharedSession;
  std::optional<std::string> testOptions;
  std::optional<hvx::Data> existingRelayIP;
  std::optional<hvx::Data> existingRelaySessionToken;
  std::optional<hvx::Data> existingRelaySignature;
  std::optional<hvx::Data> senderExternalIP;
  std::optional<hvx::Data> relayIP;
  std::optional<int64_t> relayPort;
  std::optional<hvx::Data> relaySessionToken;
  std::optional<hvx::Data> relaySessionKey;
  std::optional<hvx::Data> relaySessionID;
  std::optional<double> relayExpiryTimeStamp;
  std::optional<hvx::Data> inferredExternalIP;
  std::optional<hvx::Data> relaySoftwareVersion;
  std::optional<int64_t> errorCode;
  std::optional<std::string> errorMessage;
  std::optional<std::string> protocol;

 private:
  struct ParseTag {};
  explicit HVXTrexaAllocateMessage(ParseTag) {}
};

}  // namespace hvx::relay
