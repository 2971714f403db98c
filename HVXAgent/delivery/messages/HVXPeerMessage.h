#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/HVXMessage.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

// The message that carries a send from the sending account to one destination over the push
// connection, and the template of the fan-out chunks that carry it to many (HVXPeerAggregateMessage).
// It names no command of its own: it travels under the HVXCommandKey of its additional
// dictionary. Body keys: docs/formats.md, "Push messages". Its own properties may be read and
// written from any queue; the inherited ones belong to the main queue, as every message's.
class HVXPeerMessage : public HVXMessage {
 public:
  // Timeout of a message that is not high priority.
  static constexpr double kNormalPriorityTimeout = 1200;

  // wantsResponse YES.
  HVXPeerMessage();
  HVXPeerMessage(const HVXPeerMessage&) = default;
  // As above with highPriority; a message that is not high priority gets kNormalPriorityTimeout.
  static std::shared_ptr<HVXPeerMessage> initWithHighPriority(bool highPriority);

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXPeerMessage"; }
  // The base's keys, then "sP", "t", "sT".
  std::vector<std::string> requiredKeys() const override;
  std::optional<hvx::ValueDictionary> messageBody() const override;

  // Push priority; none means the push default (10).
  std::optional<int64_t> priority() const { return priority_.get(); }
  void setPriority(std::optional<int64_t> priority) { priority_.set(priority); }
  std::optional<std::string> encryptionType() const { return encryptionType_.get(); }
  void setEncryptionType(std::optional<std::string> type) { encryptionType_.set(std::move(type)); }
  std::optional<hvx::Data> encryptedData() const { return encryptedData_.get(); }
  void setEncryptedData(std::optional<hvx::Data> data) { encryptedData_.set(std::move(data)); }
  std::optional<hvx::Data> targetToken() const { return targetToken_.get(); }
  void setTargetToken(std::optional<hvx::Data> token) { targetToken_.set(std::move(token)); }
  std::optional<std::string> targetPeerID() const { return targetPeerID_.get(); }
  void setTargetPeerID(std::optional<std::string> uri) { targetPeerID_.set(std::move(uri)); }
  std::optional<std::string> sourcePeerID() const { return sourcePeerID_.get(); }
  void setSourcePeerID(std::optional<std::string> uri) { sourcePeerID_.set(std::move(uri)); }
  std::optional<hvx::Data> targetSessionToken() const { return targetSessionToken_.get(); }
  void setTargetSessionToken(std::optional<hvx::Data> token) { targetSessionToken_.set(std::move(token)); }
  // A UUID in its 36-character text form.
  std::optional<std::string> messageID() const { return messageID_.get(); }
  void setMessageID(std::optional<std::string> id) { messageID_.set(std::move(id)); }
  std::optional<hvx::ValueDictionary> additionalDictionary() const { return additionalDictionary_.get(); }
  void setAdditionalDictionary(std::optional<hvx::ValueDictionary> entries) {
    additionalDictionary_.set(std::move(entries));
  }
  std::optional<hvx::Date> expirationDate() const { return expirationDate_.get(); }
  void setExpirationDate(std::optional<hvx::Date> date) { expirationDate_.set(date); }
  // Sent with an expiration of 0, whatever the expiration date.
  bool fireAndForget() const { return fireAndForget_.get(); }
  void setFireAndForget(bool value) { fireAndForget_.set(value); }

 private:
  hvx::AtomicProperty<std::optional<int64_t>> priority_;
  hvx::AtomicProperty<std::optional<std::string>> encryptionType_;
  hvx::AtomicProperty<std::optional<hvx::Data>> encryptedData_;
  hvx::AtomicProperty<std::optional<hvx::Data>> targetToken_;
  hvx::AtomicProperty<std::optional<std::string>> targetPeerID_;
  hvx::AtomicProperty<std::optional<std::string>> sourcePeerID_;
  hvx::AtomicProperty<std::optional<hvx::Data>> targetSessionToken_;
  hvx::AtomicProperty<std::optional<std::string>> messageID_;
  hvx::AtomicProperty<std::optional<hvx::ValueDictionary>> additionalDictionary_;
  hvx::AtomicProperty<std::optional<hvx::Date>> expirationDate_;
  hvx::AtomicProperty<bool> fireAndForget_;
};

// A peer message to an accessory reached without a push token: it carries the accessory's
// access token under "hT".
class HVXPeerAccessoryMessage : public HVXPeerMessage {
 public:
  HVXPeerAccessoryMessage() = default;
  HVXPeerAccessoryMessage(const HVXPeerAccessoryMessage&) = default;
  static std::shared_ptr<HVXPeerAccessoryMessage> initWithHighPriority(bool highPriority);

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXPeerAccessoryMessage"; }
  // Exactly "sP" and "hT": no token is required, whatever the bases ask.
  std::vector<std::string> requiredKeys() const override { return {"sP", "hT"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;

  std::optional<hvx::Data> accessToken() const { return accessToken_.get(); }
  void setAccessToken(std::optional<hvx::Data> token) { accessToken_.set(std::move(token)); }

 private:
  hvx::AtomicProperty<std::optional<hvx::Data>> accessToken_;
};
