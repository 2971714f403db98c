#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/messages/HVXBaseMessage.h"
#include "platform/value/Value.h"

// Sends messages and reports each one's answer. Two kinds: the HTTP kind sends directory
// requests; the push-channel kind (VPNSMessageDeliveryClass) sends push messages (HVXMessage)
// over the push connection. For every sendMessage the delivery calls the message's completion
// exactly once, on the main queue, never inside sendMessage: with the answer (after handing a
// response dictionary to handleResponseDictionary), with an error of PXMessageDeliveryError.h
// (or URLLoadingError.h, or the push connection's VPSError.h) when the message lacks its required
// keys, when the send fails, or when the delivery is invalidated or destroyed first. At most
// maxConcurrentMessages are in flight; the rest wait in the order they were sent. Every
// operation runs on the main queue.
class PXMessageDelivery {
 public:
  // Makes a new delivery of a class.
  using DeliveryClass = std::function<std::shared_ptr<PXMessageDelivery>()>;

  virtual ~PXMessageDelivery() = default;

  // The class of the process's HTTP deliveries: the installed one, or one that completes every
  // message with PXMessageDeliveryErrorUnavailable while no transport is installed. Any thread.
  static DeliveryClass HTTPMessageDeliveryClass();
  // Installs the HTTP delivery class (the transport at start-up, a test its recording
  // delivery); null restores the default. Any thread.
  static void setHTTPMessageDeliveryClass(DeliveryClass deliveryClass);
  // A new delivery of HTTPMessageDeliveryClass(). Never null.
  static std::shared_ptr<PXMessageDelivery> newHTTPMessageDelivery();

  // The same for the push-channel kind: the installed class (halvixd's over its push
  // connection), or one that fails every message with PXMessageDeliveryErrorUnavailable.
  static DeliveryClass VPNSMessageDeliveryClass();
  static void setVPNSMessageDeliveryClass(DeliveryClass deliveryClass);
  static std::shared_ptr<PXMessageDelivery> newVPNSMessageDelivery();

  // Takes the message for sending; the completion reports the outcome. A null message is
  // ignored with a warning.
  virtual void sendMessage(std::shared_ptr<HVXBaseMessage> message) = 0;
  // Stops the work in hand: every message not yet completed completes with
  // PXMessageDeliveryErrorInvalidated. The delivery stays usable: a later sendMessage is sent
  // as usual.
  virtual void invalidate() = 0;
  // The message being sent now, or null.
  virtual std::shared_ptr<HVXBaseMessage> currentMessage() const = 0;
  // The messages taken and not yet completed, in the order they were sent.
  virtual std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const = 0;
  // Every message held: the same list as queuedMessages.
  std::vector<std::shared_ptr<HVXBaseMessage>> allMessages() const { return queuedMessages(); }
  // The messages held and not yet sent, in the order they were sent: queuedMessages without
  // those in flight. This base takes only currentMessage as in flight; a kind that sends several
  // at once answers for itself.
  virtual std::vector<std::shared_ptr<HVXBaseMessage>> unsentMessages() const;

  // The largest body the channel carries, in bytes of its encoding, and the largest for senders
  // that may send large messages; 0 for a kind with no limit of its own (HTTP).
  virtual int64_t maxMessageSize() const { return 0; }
  virtual int64_t maxLargeMessageSize() const { return 0; }

  // Signs `message` as the HTTP delivery signs it (RequestSignature.h, docs/formats.md,
  // "Signature headers") over its bag key, `queryString` (as sent, without "?") and `body` (the
  // bytes the signatures cover; empty for none), and puts every signature header into
  // `headers` as text (binary values in base64). `useDataSignatures` is accepted for callers
  // that pass it; this library has one form of signature. True when the headers are in (also
  // for a message that wants no signature or has no signer, which adds none); false when a key
  // cannot sign or no nonce could be made, `headers` unchanged then. Any thread.
  static bool _signMessageUseDataSignaturesBodyQueryStringIntoDictionary(const HVXBaseMessage& message,
                                                                         bool useDataSignatures,
                                                                         std::span<const uint8_t> body,
                                                                         const std::string& queryString,
                                                                         hvx::ValueDictionary& headers);

  // Settings the transport applies to every request.
  const std::string& userAgent() const { return userAgent_; }
  void setUserAgent(std::string agent) { userAgent_ = std::move(agent); }
  const std::optional<int64_t>& protocolVersion() const { return protocolVersion_; }
  void setProtocolVersion(std::optional<int64_t> version) { protocolVersion_ = version; }
  bool retryInAirplaneMode() const { return retryInAirplaneMode_; }
  void setRetryInAirplaneMode(bool retry) { retryInAirplaneMode_ = retry; }
  bool logToRegistration() const { return logToRegistration_; }
  void setLogToRegistration(bool log) { logToRegistration_ = log; }
  // At most this many messages in flight at once (at least 1).
  int64_t maxConcurrentMessages() const { return maxConcurrentMessages_; }
  void setMaxConcurrentMessages(int64_t count) { maxConcurrentMessages_ = count < 1 ? 1 : count; }

 private:
  std::string userAgent_;
  std::optional<int64_t> protocolVersion_;
  bool retryInAirplaneMode_ = false;
  bool logToRegistration_ = false;
  int64_t maxConcurrentMessages_ = 1;
};
