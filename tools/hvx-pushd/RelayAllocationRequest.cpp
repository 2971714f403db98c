/*
 * Checks the body of a relay allocation request and turns it into a RelayAllocationRequest, or
 * into a status with its reason. The recipients are gathered before the first check because each
 * refusal carries them, which lets the caller answer for every one that could be read. Among the
 * required keys a missing one is reported ahead of one of the wrong kind. No state is kept between
 * calls.
 */
#include "tools/hvx-pushd/RelayAllocationRequest.h"

#include <algorithm>

namespace hvx::pushd {
namespace {

RelayAllocationReading relayRequestRefused(int64_t status, std::string reason, std::vector<hvx::Data> recipients) {
  RelayAllocationReading reading;
  reading.status = status;
  reading.reason = std::move(reason);
  reading.recipients = std::move(recipients);
  return reading;
}

// Null stands alike for a key that is absent, a value that is not data and a wrong length. A
// caller that has to tell "missing" from "malformed" checks contains() itself.
const hvx::Data* relayRequestData(const hvx::ValueDictionary& body, const char* key, std::optional<size_t> length) {
  const hvx::Value* value = body.find(key);
  const hvx::Data* bytes = value ? value->dataValue() : nullptr;
  if (!bytes || (length && bytes->size() != *length)) return nullptr;
  return bytes;
}

}  // namespace

RelayAllocationReading readRelayAllocationRequest(const hvx::ValueDictionary& body) {
  // The recipients first: even a refused request is answered to each one that can be read.
  std::vector<hvx::Data> recipients;
  bool recipientsRead = false;
  if (const hvx::Value* targets = body.find("dtl")) {
    if (const hvx::Value::Array* entries = targets->arrayValue()) {
      // One bad entry makes this false for good, yet the loop goes on for the rest. Entries with
      // tokens A, none, A, B give recipients {A, B} and a refusal that can be answered for both.
      recipientsRead = !entries->empty();
      for (const hvx::Value& entry : *entries) {
        const hvx::Value* token = entry.dictionaryValue() ? entry.find("t") : nullptr;
        const hvx::Data* bytes = token ? token->dataValue() : nullptr;
        if (!bytes || bytes->empty()) {
          recipientsRead = false;
          continue;
        }
        if (std::find(recipients.begin(), recipients.end(), *bytes) == recipients.end()) recipients.push_back(*bytes);
      }
    }
  }
  // The order decides which key is named when several are missing: without "qids" and "qv" the
  // reason names "qids". Past this loop, find() on these keys is not null, which the kind checks
  // below rely on when they dereference.
  for (const char* key : {"U", "qids", "dtl", "qv", "txpv", "sP", "qai"}) {
    if (!body.contains(key)) {
      return relayRequestRefused(RelayAllocationStatus::kMissingRequiredKey, std::string("no \"") + key + "\"",
                                 recipients);
    }
  }
  const hvx::Data* requestID = relayRequestData(body, "U", 16);
  const hvx::Data* sessionID = relayRequestData(body, "qids", 16);
  const hvx::Value* version = body.find("qv");
  const hvx::Value* relayVersion = body.find("txpv");
  const hvx::Value* sender = body.find("sP");
  const hvx::Value* app = body.find("qai");
  if (!requestID || !sessionID) {
    return relayRequestRefused(RelayAllocationStatus::kBadRequest, "\"U\" and \"qids\" must be 16 bytes", recipients);
  }
  if (!recipientsRead) {
    return relayRequestRefused(RelayAllocationStatus::kBadRequest,
                               "\"dtl\" must be a non-empty array of dictionaries with data \"t\"", recipients);
  }
  // "qv", "txpv" and "sP" are checked for their kind only; of these four values just "qai" goes
  // into the request.
  if (!version->int64Value() || !relayVersion->int64Value() || !sender->stringValue() || !app->stringValue()) {
    return relayRequestRefused(RelayAllocationStatus::kBadRequest,
                               "\"qv\" and \"txpv\" must be integers, \"sP\" and \"qai\" strings", recipients);
  }

  RelayAllocationRequest request{*requestID, *sessionID, recipients, *app->stringValue(), std::nullopt};
  // Counts keys that are there, whatever their kind. 0 is a request without an existing
  // allocation, 1 or 2 a missing key, 3 goes on to the kind check. All three with a 5-byte "txip"
  // is therefore kBadRequest, not kMissingRequiredKey.
  const int present = static_cast<int>(body.contains("txip")) + static_cast<int>(body.contains("txst")) +
                      static_cast<int>(body.contains("txs"));
  if (present != 0) {
    const hvx::Data* address = relayRequestData(body, "txip", 4);
    // No length is asked of "txst", so even empty data passes here.
    const hvx::Data* token = relayRequestData(body, "txst", std::nullopt);
    const hvx::Data* signature = relayRequestData(body, "txs", 32);
    if (present != 3) {
      return relayRequestRefused(RelayAllocationStatus::kMissingRequiredKey,
                                 "an existing allocation needs \"txip\", \"txst\" and \"txs\"", recipients);
    }
    if (!address || !token || !signature) {
      return relayRequestRefused(RelayAllocationStatus::kBadRequest,
                                 "\"txip\" must be 4 bytes, \"txst\" data and \"txs\" 32 bytes", recipients);
    }
    request.existing = RelayAllocationRequest::Existing{*address, *token, *signature};
  }
  RelayAllocationReading reading;
  reading.request = std::move(request);
  reading.recipients = std::move(recipients);
  return reading;
}

}  // namespace hvx::pushd
