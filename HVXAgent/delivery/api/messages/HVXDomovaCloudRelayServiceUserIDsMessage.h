#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Asks the directory server for the user's service user ID ("id-get-service-user-id"): the
// user goes out, the ID and its expiry come back as a list of one dictionary. Everything else
// is the base's (see HVXDomovaCloudRelayAdminAccessTokenMessage). Properties: any thread.
class HVXDomovaCloudRelayServiceUserIDsMessage : public PXHVXMessage {
 public:
  HVXDomovaCloudRelayServiceUserIDsMessage() = default;
  HVXDomovaCloudRelayServiceUserIDsMessage(const HVXDomovaCloudRelayServiceUserIDsMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXDomovaCloudRelayServiceUserIDsMessage"; }

  std::optional<std::string> userID() const { return userID_.get(); }
  void setUserID(std::optional<std::string> id) { userID_.set(std::move(id)); }
  std::optional<hvx::Value::Array> responseServiceUserIDs() const { return responseServiceUserIDs_.get(); }
  void setResponseServiceUserIDs(std::optional<hvx::Value::Array> ids) { responseServiceUserIDs_.set(std::move(ids)); }

  std::optional<std::string> bagKey() const override { return "id-get-service-user-id"; }
  // The base's headers, then "x-protocol-version" and "x-id-sub-service" (no service user ID).
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // "user-id", with the warning when absent.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // The base's reading first; then, when "service-user-id" (text) is there, a list of one
  // dictionary {"service-user-id", "expiry" (a number, when present)}; without it the
  // property stays as it was.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<std::string>> userID_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> responseServiceUserIDs_;
};
