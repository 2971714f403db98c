#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Asks the directory server for a user's access tokens to accessories ("id-get-user-token"):
// the user, the user's handle and the accessory requests go out, the list of access tokens
// comes back, passed on unread. Everything else is the base's (see
// HVXDomovaCloudRelayAdminAccessTokenMessage). Properties: any thread.
class HVXDomovaCloudRelayUserAccessTokensMessage : public PXHVXMessage {
 public:
  HVXDomovaCloudRelayUserAccessTokensMessage() = default;
  HVXDomovaCloudRelayUserAccessTokensMessage(const HVXDomovaCloudRelayUserAccessTokensMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXDomovaCloudRelayUserAccessTokensMessage"; }

  std::optional<std::string> serviceUserID() const { return serviceUserID_.get(); }
  void setServiceUserID(std::optional<std::string> id) { serviceUserID_.set(std::move(id)); }
  std::optional<std::string> userID() const { return userID_.get(); }
  void setUserID(std::optional<std::string> id) { userID_.set(std::move(id)); }
  std::optional<std::string> userHandle() const { return userHandle_.get(); }
  void setUserHandle(std::optional<std::string> handle) { userHandle_.set(std::move(handle)); }
  std::optional<hvx::Value::Array> accessoryRequests() const { return accessoryRequests_.get(); }
  void setAccessoryRequests(std::optional<hvx::Value::Array> requests) { accessoryRequests_.set(std::move(requests)); }
  std::optional<hvx::Value::Array> responseAccessTokens() const { return responseAccessTokens_.get(); }
  void setResponseAccessTokens(std::optional<hvx::Value::Array> tokens) { responseAccessTokens_.set(std::move(tokens)); }

  std::optional<std::string> bagKey() const override { return "id-get-user-token"; }
  // The base's headers, then "x-id-sub-service", "x-service-user-id", "x-protocol-version".
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // "user-id" and "user-handle" (each with the warning when absent), "tokens" only when set.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // "access-tokens" (a list) when present; the base's reading is not done.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<std::string>> serviceUserID_;
  hvx::AtomicProperty<std::optional<std::string>> userID_;
  hvx::AtomicProperty<std::optional<std::string>> userHandle_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> accessoryRequests_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> responseAccessTokens_;
};
