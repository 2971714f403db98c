#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/messages/HVXMessageTypes.h"
#include "platform/value/Value.h"

// The base of every request the daemon sends to the directory server. A message describes one
// request: where its URL is found (the server-bag key), its body and headers, the push commands
// used when it travels as a binary push, its time-out and retry wishes, and how the response
// dictionary is read back into properties. Messages perform no I/O; a PXMessageDelivery sends
// them. A message is shared (std::shared_ptr) and copyable: copy() carries the request and
// response properties of its class and bases. Messages are filled, sent and read on the main
// queue; they have no lock.
class HVXBaseMessage {
 public:
  // Time-out of a message whose class and sender set none, in seconds.
  static constexpr double kDefaultTimeout = 30;

  HVXBaseMessage() = default;
  HVXBaseMessage(const HVXBaseMessage&) = default;
  HVXBaseMessage& operator=(const HVXBaseMessage&) = delete;
  virtual ~HVXBaseMessage() = default;

  // A new message of the same class with the same properties. Never null.
  virtual std::shared_ptr<HVXBaseMessage> copy() const;
  // The class's name, for logs.
  virtual std::string_view className() const { return "HVXBaseMessage"; }

  // ---- Properties every request has ----
  const std::optional<std::string>& topic() const { return topic_; }
  void setTopic(std::optional<std::string> topic) { topic_ = std::move(topic); }
  double timeout() const { return timeout_; }  // seconds
  void setTimeout(double seconds) { timeout_ = seconds; }
  bool wantsResponse() const { return wantsResponse_; }
  void setWantsResponse(bool wants) { wantsResponse_ = wants; }
  // The client identifier of the account.
  const std::optional<std::string>& ksAuthID() const { return ksAuthID_; }
  void setKsAuthID(std::optional<std::string> id) { ksAuthID_ = std::move(id); }
  const std::optional<hvx::Data>& pushToken() const { return pushToken_; }
  void setPushToken(std::optional<hvx::Data> token) { pushToken_ = std::move(token); }
  const std::optional<hvx::Data>& pushCertificate() const { return pushCertificate_; }
  void setPushCertificate(std::optional<hvx::Data> certificate) { pushCertificate_ = std::move(certificate); }
  // The push identity's private key: the message holds a reference, released with the message.
  const hvx::crypto::KeyRef& pushPrivateKey() const { return pushPrivateKey_; }
  void setPushPrivateKey(hvx::crypto::KeyRef key) { pushPrivateKey_ = std::move(key); }
  const std::optional<HVXMessageUserInfo>& userInfo() const { return userInfo_; }
  void setUserInfo(std::optional<HVXMessageUserInfo> info) { userInfo_ = std::move(info); }
  const HVXMessageCompletion& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(HVXMessageCompletion block) { completionBlock_ = std::move(block); }
  // The server's "alert" of the response; its user may also write it.
  const std::optional<hvx::ValueDictionary>& responseAlertInfo() const { return responseAlertInfo_; }
  void setResponseAlertInfo(std::optional<hvx::ValueDictionary> alert) { responseAlertInfo_ = std::move(alert); }

  // ---- What the delivery asks ----
  // The server-bag key under which the request's URL is found; none: the class has none.
  virtual std::optional<std::string> bagKey() const { return std::nullopt; }
  virtual bool wantsBagKey() const { return false; }
  virtual bool wantsHTTPHeaders() const { return false; }
  virtual bool wantsCompressedBody() const { return false; }
  // Whether the message travels as a binary push over the push channel (a push-channel
  // delivery sends it under command()), and whether it is a web-tunnel request, an HTTP request
  // wrapped for the push server to make; both NO here.
  virtual bool wantsBinaryPush() const { return false; }
  virtual bool isWebTunnelMessage() const { return false; }
  // Whether the push form names the message by an integer id (every push send here does).
  virtual bool wantsIntegerUniqueIDs() const { return false; }
  // Push command numbers of the binary push form (0: no push form).
  virtual int64_t command() const { return 0; }
  virtual int64_t responseCommand() const { return 0; }
  // Whether a timed-out send is tried again, and at most how many times.
  virtual bool wantsExtraTimeoutRetry() const { return false; }
  virtual int64_t maxTimeoutRetries() const { return 0; }
  // Whether the HTTP delivery itself sends the request again after a connection failure (a
  // class that retries on its own, or must not be sent twice, says no).
  virtual bool wantsManagedRetries() const { return true; }
  virtual bool wantsSignature() const { return false; }
  virtual bool wantsBodySignature() const { return false; }
  // Whether the body may appear in a log (always through the redactor of MessageRedaction.h).
  virtual bool payloadCanBeLogged() const { return true; }

  // The body keys the message declares as required.
  virtual std::vector<std::string> requiredKeys() const { return {}; }
  // True when the message can be sent. False when something it needs is missing, with the
  // names of what is missing in `missing` (when given). This base checks that every required
  // key is in the body.
  virtual bool hasRequiredKeys(std::vector<std::string>* missing) const;

  // The request body; none: no body of the base's own.
  virtual std::optional<hvx::ValueDictionary> messageBody() const { return std::nullopt; }
  // Extra headers of the HTTP form; none: no headers of the base's own.
  virtual std::optional<HVXHTTPHeaders> additionalMessageHeaders() const { return std::nullopt; }
  // Extra headers of the binary push form (values of any kind); none: no headers.
  virtual std::optional<hvx::ValueDictionary> additionalMessageHeadersForOutgoingPush() const { return std::nullopt; }
  virtual std::optional<hvx::ValueDictionary> nonStandardMessageHeadersForOutgoingPush() const { return std::nullopt; }

  // Reads the server's response dictionary into the response properties. A value of the wrong
  // kind counts as absent (with a warning). This base reads nothing.
  virtual void handleResponseDictionary(const hvx::ValueDictionary& response);

  // "<Class bag key: ... topic: ... timeout: ...>" for logs; prints no body, header or secret.
  std::string description() const;

 private:
  std::optional<std::string> topic_;
  double timeout_ = kDefaultTimeout;
  bool wantsResponse_ = false;
  std::optional<std::string> ksAuthID_;
  std::optional<hvx::Data> pushToken_;
  std::optional<hvx::Data> pushCertificate_;
  hvx::crypto::KeyRef pushPrivateKey_;
  std::optional<HVXMessageUserInfo> userInfo_;
  HVXMessageCompletion completionBlock_;
  std::optional<hvx::ValueDictionary> responseAlertInfo_;
};
