#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Asks the directory server for an accessory's admin access token ("id-get-admin-token"). The
// sender fills the base's signing identity, push token and sub-service (the relay service),
// then the service user ID, the accessory and its pairing token; the answer gives the
// accessory's ID, its admin access token and the token's expiry. Everything else (time-out,
// retries, signing) is the base's. The class's own properties may be read and written from any
// thread. Formats: docs/formats.md, "Accessory relay token requests".
class HVXDomovaCloudRelayAdminAccessTokenMessage : public PXHVXMessage {
 public:
  HVXDomovaCloudRelayAdminAccessTokenMessage() = default;
  HVXDomovaCloudRelayAdminAccessTokenMessage(const HVXDomovaCloudRelayAdminAccessTokenMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXDomovaCloudRelayAdminAccessTokenMessage"; }

  std::optional<std::string> serviceUserID() const { return serviceUserID_.get(); }
  void setServiceUserID(std::optional<std::string> id) { serviceUserID_.set(std::move(id)); }
  std::optional<std::string> accessoryID() const { return accessoryID_.get(); }
  void setAccessoryID(std::optional<std::string> id) { accessoryID_.set(std::move(id)); }
  std::optional<hvx::Data> pairingToken() const { return pairingToken_.get(); }
  void setPairingToken(std::optional<hvx::Data> token) { pairingToken_.set(std::move(token)); }
  std::optional<std::string> responseAccessoryID() const { return responseAccessoryID_.get(); }
  void setResponseAccessoryID(std::optional<std::string> id) { responseAccessoryID_.set(std::move(id)); }
  std::optional<hvx::Data> responseAdminAcccessToken() const { return responseAdminAcccessToken_.get(); }
  void setResponseAdminAcccessToken(std::optional<hvx::Data> token) { responseAdminAcccessToken_.set(std::move(token)); }
  std::optional<int64_t> responseExpiry() const { return responseExpiry_.get(); }
  void setResponseExpiry(std::optional<int64_t> expiry) { responseExpiry_.set(expiry); }

  std::optional<std::string> bagKey() const override { return "id-get-admin-token"; }
  // The base's headers, then "x-id-sub-service", "x-service-user-id", "x-protocol-version".
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // "accessory-id" and "pairing-token", each left out with the warning when absent.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // "accessory-id" (text), "access-token" (data) and "expiry" (number); an absent key leaves
  // its property as it was. The base's reading is not done.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<std::string>> serviceUserID_;
  hvx::AtomicProperty<std::optional<std::string>> accessoryID_;
  hvx::AtomicProperty<std::optional<hvx::Data>> pairingToken_;
  hvx::AtomicProperty<std::optional<std::string>> responseAccessoryID_;
  hvx::AtomicProperty<std::optional<hvx::Data>> responseAdminAcccessToken_;
  hvx::AtomicProperty<std::optional<int64_t>> responseExpiry_;
};
