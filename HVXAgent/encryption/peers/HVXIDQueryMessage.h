#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages/PXHVXMessage.h"

// Query weights a caller may put on an ID query (sent as the URL parameter "weight"). The
// daemon's own queries set none.
inline constexpr std::string_view HVXIDQueryMessageWeightFeather = "feather";
inline constexpr std::string_view HVXIDQueryMessageWeightLight = "light";
inline constexpr std::string_view HVXIDQueryMessageWeightHeavy = "heavy";

// The directory request that asks for the devices of a list of URIs ("id-query"): a signed
// POST of {"uris": [...]}, with the service and sub-service as headers; the answer's "results"
// (each URI to {"identities": [device, ...]}) is kept as responseIdentities for the peer-ID
// manager to store. The delivery does not retry it on its own: the manager does. Formats:
// docs/formats.md, "ID query". Main queue, like every message.
class HVXIDQueryMessage : public PXHVXMessage {
 public:
  // Time-out of a new query, in seconds.
  static constexpr double kDefaultQueryTimeout = 20;

  HVXIDQueryMessage() { setTimeout(kDefaultQueryTimeout); }
  HVXIDQueryMessage(const HVXIDQueryMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<HVXIDQueryMessage>(*this); }
  std::string_view className() const override { return "HVXIDQueryMessage"; }

  // The URIs to look up, token prefixes already removed.
  const std::optional<std::vector<std::string>>& uris() const { return uris_; }
  void setURIs(std::optional<std::vector<std::string>> uris) { uris_ = std::move(uris); }
  const std::optional<std::string>& weight() const { return weight_; }
  void setWeight(std::optional<std::string> weight) { weight_ = std::move(weight); }
  // The value under "results" of the last answer, of whatever kind the server sent (the manager
  // checks it is a dictionary); none until an answer carries one.
  const std::optional<hvx::Value>& responseIdentities() const { return responseIdentities_; }
  void setResponseIdentities(std::optional<hvx::Value> identities) { responseIdentities_ = std::move(identities); }

  std::optional<std::string> bagKey() const override { return "id-query"; }
  bool wantsHTTPGet() const { return false; }
  bool wantsManagedRetries() const override { return false; }
  bool wantsBodySignature() const override { return true; }
  // Not when the device wants its queries on the cellular link only.
  bool allowDualDelivery() const override;
  std::optional<std::string> dataUsageBundleIdentifier() const override;
  std::vector<std::string> requiredKeys() const override { return {}; }
  // A self URI and at least one URI; the missing names in that order ("self URI", "uris").
  bool hasRequiredKeys(std::vector<std::string>* missing) const override;

  std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  std::optional<hvx::ValueDictionary> messageBody() const override;
  void handleResponseHeaders(const HVXHTTPHeaders&) {}
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::vector<std::string>> uris_;
  std::optional<std::string> weight_;
  std::optional<hvx::Value> responseIdentities_;
};
