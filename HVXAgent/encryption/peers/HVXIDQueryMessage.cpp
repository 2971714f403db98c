/*
 * Builds the parts of an ID query and keeps its answer. The URIs form the body, the weight goes
 * into the URL, and service and sub-service travel as headers, the last two on top of what the
 * base message supplies. hasRequiredKeys tells whether the query can be sent, and
 * handleResponseDictionary stores the results unchecked for the reader to verify.
 */
#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"

#include <memory>
#include <utility>

#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/VZConstants.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kMessagingLog = OSLogHandleForHVXCategory("Messaging");

}  // namespace

bool HVXIDQueryMessage::allowDualDelivery() const {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Without a device object dual delivery stays allowed.
  return !(device && device->wantsForcedCelluarQueries());
}

std::optional<std::string> HVXIDQueryMessage::dataUsageBundleIdentifier() const {
  return std::string(kVZTextAppBundleIdentifier);
}

bool HVXIDQueryMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
  std::vector<std::string> absent;
  if (!selfURI()) {
    QLWarn("Missing self identity");
    absent.emplace_back("self URI");
  }
  if (!uris_ || uris_->empty()) {
    QLWarn("Missing uris");
    absent.emplace_back("uris");
  }
  // The caller's list is written only when something is absent, so it keeps its old content on
  // success; judge by the return value.
  if (missing && !absent.empty()) *missing = absent;
  return absent.empty();
}

std::optional<HVXQueryStringParameters> HVXIDQueryMessage::additionalQueryStringParameters() const {
  HVXQueryStringParameters parameters = PXHVXMessage::additionalQueryStringParameters().value_or(HVXQueryStringParameters{});
  if (weight_) parameters.emplace_back("weight", *weight_);
  return parameters;
}

std::optional<HVXHTTPHeaders> HVXIDQueryMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = PXHVXMessage::additionalMessageHeaders().value_or(HVXHTTPHeaders{});
  if (service()) headers["x-id-service"] = *service();
  if (subService()) headers["x-id-sub-service"] = *subService();
  return headers;
}

std::optional<hvx::ValueDictionary> HVXIDQueryMessage::messageBody() const {
  hvx::ValueDictionary body;
  // Unset URIs give an empty body with a warning, not none. An empty list is still written as
  // "uris": [], and hasRequiredKeys is what rejects both cases.
  if (uris_) {
    hvx::Value::Array list;
    list.reserve(uris_->size());
    for (const std::string& uri : *uris_) list.emplace_back(uri);
    body.set("uris", hvx::Value(std::move(list)));
  } else {
    QLWarn("Warning, missing %@ to add to %s", "uris", "dictionary");
  }
  return body;
}

void HVXIDQueryMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  PXHVXMessage::handleResponseDictionary(response);
  const hvx::Value* results = response.find("results");
  // The answer holds tokens: only its shape is logged.
  QLLog(kMessagingLog, "Received ID query response (%llu results)",
        static_cast<unsigned long long>(results && results->dictionaryValue() ? results->dictionaryValue()->size() : 0));
  // An answer without "results" leaves the earlier value in place. A value that is no dictionary
  // is kept too, though the log line counts it as 0 results.
  if (results) responseIdentities_ = *results;
}
