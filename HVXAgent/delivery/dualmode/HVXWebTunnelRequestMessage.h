#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/messages/PXHVXMessage.h"

// An HTTP request wrapped for the push server to make ("web tunnel"): it travels as a binary
// push to the server (platform/push/PushWebTunnel.h) carrying the URL, the headers (as its
// push-form headers) and the gzipped body of the request, and the server's answer comes back as
// the HTTP status, a status of its own and the answer's body (docs/formats.md, "Web-tunnel
// requests"). Its fields are plain: filled, sent and read on the main queue.
class HVXWebTunnelRequestMessage : public PXHVXMessage {
 public:
  // `wrapped` is the request being carried; it is not kept.
  explicit HVXWebTunnelRequestMessage(const HVXBaseMessage* wrapped = nullptr);
  HVXWebTunnelRequestMessage(const HVXWebTunnelRequestMessage&) = default;
  static std::shared_ptr<HVXWebTunnelRequestMessage> initWithMessage(const HVXBaseMessage* wrapped) {
    return std::make_shared<HVXWebTunnelRequestMessage>(wrapped);
  }

  // The base's copy and every field but maximumResponseSize.
  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXWebTunnelRequestMessage"; }

  bool wantsBinaryPush() const override { return true; }
  bool wantsCompressedBody() const override { return false; }
  bool isWebTunnelMessage() const override { return true; }
  bool wantsIntegerUniqueIDs() const override { return true; }
  int64_t command() const override;
  int64_t responseCommand() const override;

  // The base's push-form headers with messageHeaders over them.
  std::optional<hvx::ValueDictionary> additionalMessageHeadersForOutgoingPush() const override;
  // Over the base's body: "U", "v", "ua" (when the device gives one), "cT", "u" and "b" (when set).
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // "hs" into responseCode, "s" into responseStatus, "b" into responseBodyData (data) or
  // responseBodyDictionary (a dictionary); another kind of "b" fills neither.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;
  // Logs the headers and keeps nothing.
  void handleResponseHeaders(const hvx::ValueDictionary& headers);

  // ---- fields ----
  const std::string& messageRequestUUID() const { return messageRequestUUID_; }
  void setMessageRequestUUID(std::string uuid) { messageRequestUUID_ = std::move(uuid); }
  const std::optional<std::string>& messageURL() const { return messageURL_; }
  void setMessageURL(std::optional<std::string> url) { messageURL_ = std::move(url); }
  const std::optional<hvx::Data>& messageRequestBodyData() const { return messageRequestBodyData_; }
  void setMessageRequestBodyData(std::optional<hvx::Data> body) { messageRequestBodyData_ = std::move(body); }
  const std::optional<hvx::ValueDictionary>& messageRequestBodyDictionary() const { return messageRequestBodyDictionary_; }
  void setMessageRequestBodyDictionary(std::optional<hvx::ValueDictionary> body) {
    messageRequestBodyDictionary_ = std::move(body);
  }
  const std::optional<hvx::ValueDictionary>& messageHeaders() const { return messageHeaders_; }
  void setMessageHeaders(std::optional<hvx::ValueDictionary> headers) { messageHeaders_ = std::move(headers); }
  const std::optional<int64_t>& maximumResponseSize() const { return maximumResponseSize_; }
  void setMaximumResponseSize(std::optional<int64_t> size) { maximumResponseSize_ = size; }
  const std::optional<hvx::Data>& responseBodyData() const { return responseBodyData_; }
  void setResponseBodyData(std::optional<hvx::Data> body) { responseBodyData_ = std::move(body); }
  const std::optional<hvx::ValueDictionary>& responseBodyDictionary() const { return responseBodyDictionary_; }
  void setResponseBodyDictionary(std::optional<hvx::ValueDictionary> body) { responseBodyDictionary_ = std::move(body); }
  const std::optional<hvx::ValueDictionary>& responseHeaders() const { return responseHeaders_; }
  void setResponseHeaders(std::optional<hvx::ValueDictionary> headers) { responseHeaders_ = std::move(headers); }
  const std::optional<int64_t>& responseCode() const { return responseCode_; }
  void setResponseCode(std::optional<int64_t> code) { responseCode_ = code; }
  const std::optional<int64_t>& responseStatus() const { return responseStatus_; }
  void setResponseStatus(std::optional<int64_t> status) { responseStatus_ = status; }

 private:
  std::string messageRequestUUID_;
  std::optional<std::string> messageURL_;
  std::optional<hvx::Data> messageRequestBodyData_;
  std::optional<hvx::ValueDictionary> messageRequestBodyDictionary_;
  std::optional<hvx::ValueDictionary> messageHeaders_;
  std::optional<int64_t> maximumResponseSize_;
  std::optional<hvx::Data> responseBodyData_;
  std::optional<hvx::ValueDictionary> responseBodyDictionary_;
  std::optional<hvx::ValueDictionary> responseHeaders_;
  std::optional<int64_t> responseCode_;
  std::optional<int64_t> responseStatus_;
};
