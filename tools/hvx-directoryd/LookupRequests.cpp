// The lookups and reports: a user's handles, a credential check, the user's devices on a
// service, the identities of URIs, and the spam and unknown-sender reports.
#include <openssl/crypto.h>

#include "platform/crypto/Hex.h"
#include "platform/strings/Base64Data.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

const Value::Array& arrayOrEmpty(const Value* value) {
  // Static, so the returned reference stays valid after the call. A missing value or one of
  // another kind then loops zero times.
  static const Value::Array empty;
  return value && value->arrayValue() ? *value->arrayValue() : empty;
}

// Calls `visit(registration, service entry, user entry)` for every user of every registration.
template <class Visit>
void eachRegisteredUser(const ValueDictionary& registrations, Visit visit) {
  // One visit per user per service: a registration with two services of two users each gives four
  // visits. The map key goes unused because visitors read the push token from the registration
  // itself.
  for (const auto& [token, registration] : registrations) {
    for (const Value& service : arrayOrEmpty(registration.find("services"))) {
      for (const Value& user : arrayOrEmpty(service.find("users"))) visit(registration, service, user);
    }
  }
}

}  // namespace

DirectoryAnswer DirectoryService::getHandles(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/true, /*needUsers=*/true)) {
    return DirectoryAnswer::status(*refused);
  }
  // refuseSigned was asked for users, so the list has at least one and front() is valid. Only the
  // first signing user is answered for.
  const std::string& userID = request.signature.users.front().name;
  const std::vector<std::string> uris = urisOfUser(userID);
  const ValueDictionary* account = accountByProfileID(userID);
  std::string deviceName;
  if (request.signature.pushToken) {
    // Registrations are keyed by the push token in hexadecimal. A device without a registration
    // still gets its handles, with an empty device name.
    const std::string token = hvx::crypto::hexString(*request.signature.pushToken);
    if (const ValueDictionary* registration = dictionaryAt(state_.section("registrations"), token)) {
      deviceName = Value(*registration).get<std::string>("device-name").value_or("");
    }
  }
  Value::Array handles;
  for (const std::string& uri : uris) {
    handles.emplace_back(ValueDictionary{{"uri", uri}, {"status", kStatusHandleLinked}, {"device-name", deviceName}});
  }
  ValueDictionary answer{{"status", kStatusSuccess}, {"handles", Value(std::move(handles))}};
  // An account stores its self handle. A user without one, such as a phone user, gets the first
  // URI instead, and with no URIs the key is left out.
  if (account) {
    answer.set("self-handle", ValueDictionary{{"uri", Value(*account).get<std::string>("self-handle").value_or("")}});
  } else if (!uris.empty()) {
    answer.set("self-handle", ValueDictionary{{"uri", uris.front()}});
  }
  return {200, std::move(answer)};
}

// A wrong credential isn't an HTTP error: the verdict travels in "status", "message" and "origin"
// of a 200 answer. No user signature is asked for, because the user ID and its proof are in the
// body.
DirectoryAnswer DirectoryService::validateCredentials(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/true, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  std::optional<ValueDictionary> data = Value(request.body).get<ValueDictionary>("authentication-data");
  std::optional<std::string> userID = data ? Value(*data).get<std::string>("user-id") : std::nullopt;
  if (!userID) return DirectoryAnswer::badRequest("\"authentication-data\" needs \"user-id\" (string)");
  bool valid = false;
  // A phone user as the server names it ("P:<number>") or as a device sends it ("tel:<number>").
  const size_t numberAt = userID->rfind("P:", 0) == 0 ? 2 : userID->rfind("tel:", 0) == 0 ? 4 : 0;
  // The offset is the length of the prefix, so "P:+15550100" (2) and "tel:+15550100" (4) both
  // leave "+15550100" for the signature. Zero means the ID has neither prefix and is no phone
  // user.
  const bool phone = numberAt != 0;
  // A text "auth-token" decides alone: when it fails, "sig" isn't tried. With neither proof the
  // result stays invalid.
  if (std::optional<std::string> token = Value(*data).get<std::string>("auth-token")) {
    const ValueDictionary* account = accountByProfileID(*userID);
    valid = account && accountTokenMatches(*account, *token);
  } else if (std::optional<hvx::Data> sig = Value(*data).get<hvx::Data>("sig"); sig && phone) {
    // Dereferencing the push token relies on the needPush check above having passed.
    std::optional<hvx::Data> expected = phoneSignature(userID->substr(numberAt), *request.signature.pushToken);
    valid = expected && expected->size() == sig->size() && CRYPTO_memcmp(expected->data(), sig->data(), sig->size()) == 0;
  }
  // Origin: what the device does next; -1 nothing, 0 identify the number again, 1 sign in again.
  const int64_t origin = valid ? -1 : (phone ? 0 : 1);
  const int64_t status = valid ? kStatusSuccess : kStatusWrongAccountToken;
  return {200, ValueDictionary{{"status", status}, {"user-id", *userID}, {"message", valid ? "valid" : "invalid"},
                               {"origin", origin}}};
}

DirectoryAnswer DirectoryService::report(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSelfSigned(request)) return DirectoryAnswer::status(*refused);
  // The lambda puts an empty array in place of a missing or wrongly typed value, so mutableArray()
  // has an array to return. The reference points into the state, so the append below changes what
  // save() writes.
  Value::Array& reports = *[&]() -> Value* {
    if (!state_.root().find("reports") || !state_.root().find("reports")->arrayValue()) {
      state_.root().set("reports", Value(Value::Array()));
    }
    return state_.root().find("reports");
  }()->mutableArray();
  constexpr size_t kMaxReports = 1000;
  reports.emplace_back(ValueDictionary{{"key", request.bagKey}, {"from", request.signature.self->name},
                                       {"body", Value(request.body)}, {"date", now_()}});
  // New reports go to the end, so the first is the oldest. Each call adds one, so removing one
  // holds the limit: report 1001 pushes out report 1.
  if (reports.size() > kMaxReports) reports.erase(reports.begin());
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  ValueDictionary answer{{"status", kStatusSuccess}, {"message", "received"}};
  if (const Value* spam = request.body.find("spam-messages")) answer.set("spam-messages", *spam);
  return {200, std::move(answer)};
}

DirectoryAnswer DirectoryService::getDependentRegistrations(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/true, /*needUsers=*/true)) {
    return DirectoryAnswer::status(*refused);
  }
  const std::string& userID = request.signature.users.front().name;
  std::optional<std::string> wanted = Value(request.body).get<std::string>("service");
  Value::Array devices;
  // A device appears once for each matching service entry, so a user registered there on two
  // services gives two entries with the same push token.
  eachRegisteredUser(state_.section("registrations"), [&](const Value& registration, const Value& service,
                                                          const Value& user) {
    // A user entry without a "user-id" compares unequal and is skipped.
    if (user.get<std::string>("user-id") != userID) return;
    // Without "service" in the body, the user's entries on every service are listed.
    if (wanted && service.get<std::string>("service") != *wanted) return;
    Value::Array identities;
    for (const Value& uri : arrayOrEmpty(user.find("uris"))) identities.emplace_back(ValueDictionary{{"uri", uri}});
    ValueDictionary device{{"push-token", registration.get<hvx::Data>("push-token").value_or(hvx::Data())},
                           {"service", service.get<std::string>("service").value_or("")},
                           {"identities", Value(std::move(identities))}};
    // These keys describe the whole device and come from the registration; the two below come from
    // the service and user entries. Each is left out when absent, while "push-token" is present
    // even if empty.
    for (const char* key : {"device-name", "hardware-version", "private-device-data"}) {
      if (const Value* value = registration.find(key)) device.set(key, *value);
    }
    if (const Value* subServices = service.find("sub-services")) device.set("sub-services", *subServices);
    if (const Value* clientData = user.find("client-data")) device.set("client-data", *clientData);
    devices.emplace_back(std::move(device));
  });
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"registrations", Value(std::move(devices))},
                               {"ttl", kDependentRegistrationsTTLSeconds}}};
}

DirectoryAnswer DirectoryService::query(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSelfSigned(request)) return DirectoryAnswer::status(*refused);
  std::optional<std::vector<std::string>> uris = stringsAt(request.body, "uris");
  if (!uris) return DirectoryAnswer::badRequest("\"uris\" must be an array of strings");
  // Each URI walks all registrations again, so this limit also bounds the work of one query.
  if (uris->size() > kMaxQueryURIs) return DirectoryAnswer::badRequest("too many URIs in one query");
  // The service is taken from a header here, not from the body. Without the header, identities on
  // every service are returned.
  std::optional<std::string> service = request.header("x-id-service");
  ValueDictionary results;
  for (const std::string& uri : *uris) {
    Value::Array identities;
    eachRegisteredUser(state_.section("registrations"), [&](const Value& registration, const Value& entry,
                                                            const Value& user) {
      if (service && entry.get<std::string>("service") != *service) return;
      bool listed = false;
      for (const Value& registered : arrayOrEmpty(user.find("uris"))) {
        // The match is exact, with no change of case or prefix, and entries that aren't strings
        // are passed over.
        if (registered.stringValue() && *registered.stringValue() == uri) listed = true;
      }
      if (!listed) return;
      // One identity per matching user entry, so a URI registered on three devices gives three,
      // each with its own push and session token.
      identities.emplace_back(ValueDictionary{
          {"push-token", registration.get<hvx::Data>("push-token").value_or(hvx::Data())},
          {"client-data", user.get<ValueDictionary>("client-data").value_or(ValueDictionary())},
          {"session-token", user.get<hvx::Data>("session-token").value_or(hvx::Data())},
          {"session-token-expires-seconds", kSessionTokenExpiresSeconds},
          {"session-token-refresh-seconds", kSessionTokenRefreshSeconds}});
    });
    // A URI nobody registered still gets a result with an empty identity list, so the caller can
    // tell it was looked up.
    results.set(uri, ValueDictionary{{"identities", Value(std::move(identities))}});
  }
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"results", results}}};
}

}  // namespace hvx::directoryd
