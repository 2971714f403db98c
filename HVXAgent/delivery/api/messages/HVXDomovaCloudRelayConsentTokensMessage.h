#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Asks the directory server for consent tokens to accessories ("id-get-consent-token"): the
// accessories, the admin and an expiry (text) go out, the list of consent tokens comes back,
// passed on unread. Everything else is the base's (see
// HVXDomovaCloudRelayAdminAccessTokenMessage). Properties: any thread.
class HVXDomovaCloudRelayConsentTokensMessage : public PXHVXMessage {
 public:
  HVXDomovaCloudRelayConsentTokensMessage() = default;
  HVXDomovaCloudRelayConsentTokensMessage(const HVXDomovaCloudRelayConsentTokensMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXDomovaCloudRelayConsentTokensMessage"; }

  std::optional<std::string> serviceUserID() const { return serviceUserID_.get(); }
  void setServiceUserID(std::optional<std::string> id) { serviceUserID_.set(std::move(id)); }
  std::optional<hvx::Value::Array> accessoryIDs() const { return accessoryIDs_.get(); }
  void setAccessoryIDs(std::optional<hvx::Value::Array> ids) { accessoryIDs_.set(std::move(ids)); }
  std::optional<std::string> adminID() const { return adminID_.get(); }
  void setAdminID(std::optional<std::string> id) { adminID_.set(std::move(id)); }
  std::optional<std::string> expiry() const { return expiry_.get(); }
  void setExpiry(std::optional<std::string> expiry) { expiry_.set(std::move(expiry)); }
  std::optional<hvx::Value::Array> responseConsentTokens() const { return responseConsentTokens_.get(); }
  void setResponseConsentTokens(std::optional<hvx::Value::Array> tokens) { responseConsentTokens_.set(std::move(tokens)); }

  std::optional<std::string> bagKey() const override { return "id-get-consent-token"; }
  // The base's headers, then "x-id-sub-service", "x-service-user-id", "x-protocol-version".
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // "accessory-ids" and "admin-id" (each with the warning when absent), "expiry" only when set.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // "consent-tokens" (a list) when present; the base's reading is not done.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<std::string>> serviceUserID_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> accessoryIDs_;
  hvx::AtomicProperty<std::optional<std::string>> adminID_;
  hvx::AtomicProperty<std::optional<std::string>> expiry_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> responseConsentTokens_;
};
