/*
 * Describes a request whose only input of its own is a handle's URI; the profile ID, token and
 * push identity are set through the base. It declares no response field and no handler, so the
 * answer yields just what the inherited handling takes from it.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

// Removes a handle from the account ("vc-profile-unlink-handle"), signed with the push
// identity. Main queue.
class HVXProfileUnlinkHandleMessage : public HVXProfileMessage {
 public:
  HVXProfileUnlinkHandleMessage() = default;
  HVXProfileUnlinkHandleMessage(const HVXProfileUnlinkHandleMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileUnlinkHandleMessage"; }

  const std::optional<std::string>& URI() const { return URI_; }
  void setURI(std::optional<std::string> uri) { URI_ = std::move(uri); }

  std::optional<std::string> bagKey() const override { return "vc-profile-unlink-handle"; }
  bool wantsSignature() const override { return true; }
  bool wantsBodySignature() const override { return true; }
  // Checked by the inherited hasRequiredKeys() after the token and profile ID, so it must name the
  // key messageBody() writes.
  std::vector<std::string> requiredKeys() const override { return {"uri"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override { return profileHeadersWithPushToken(); }

 private:
  std::optional<std::string> URI_;
};
