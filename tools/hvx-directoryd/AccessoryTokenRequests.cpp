// The accessory relay token requests: an accessory's admin access token, a user's access
// tokens, consent tokens and the user's service user ID. Tokens are fresh random bytes; the
// server keeps none of them (docs/formats.md, "Accessory relay token requests").
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

// Length of each access token and consent token, counted in raw bytes: the answers carry them as
// data, not as hexadecimal text.
constexpr size_t kRelayTokenBytes = 32;

// The cast drops the fraction of the clock before the sum, so 100.9 and 60 give 160.
int64_t secondsFrom(double now, int64_t seconds) { return static_cast<int64_t>(now) + seconds; }

}  // namespace

// Answers with a new token and an expiry kRelayTokenSeconds after the server's clock. Two requests
// for one accessory get different tokens, since no earlier one is looked up.
DirectoryAnswer DirectoryService::adminAccessToken(const DirectoryRequest& request) {
  // The refusal comes before any look at the body, so a refused request gets that status even when
  // its body is malformed too. The other requests here keep the same order.
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/false, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  std::optional<std::string> accessory = Value(request.body).get<std::string>("accessory-id");
  if (!accessory) return DirectoryAnswer::badRequest("\"accessory-id\" must be a string");
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"accessory-id", *accessory},
                               {"access-token", randomBytes(kRelayTokenBytes)},
                               {"expiry", secondsFrom(now_(), kRelayTokenSeconds)}}};
}

// Gives one token for each entry of "tokens", in the order of the request.
DirectoryAnswer DirectoryService::userAccessTokens(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/false, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  if (!Value(request.body).get<std::string>("user-id")) return DirectoryAnswer::badRequest("\"user-id\" must be a string");
  // A missing "tokens" is accepted and leads to an empty "access-tokens" array; one that is
  // present but not an array is a bad request.
  const Value* requests = request.body.find("tokens");
  if (requests && !requests->arrayValue()) return DirectoryAnswer::badRequest("\"tokens\" must be an array");
  Value::Array tokens;
  if (requests) {
    for (const Value& entry : *requests->arrayValue()) {
      // The entry goes back unchanged, whatever its type, so the client can match each token to
      // what it asked for.
      tokens.emplace_back(ValueDictionary{{"request", entry}, {"access-token", randomBytes(kRelayTokenBytes)}});
    }
  }
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"access-tokens", Value(std::move(tokens))}}};
}

// Makes one consent token per accessory ID, in order; an ID listed twice gets two different
// tokens.
DirectoryAnswer DirectoryService::consentTokens(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/false, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  std::optional<std::vector<std::string>> accessories = stringsAt(request.body, "accessory-ids");
  if (!accessories) return DirectoryAnswer::badRequest("\"accessory-ids\" must be an array of strings");
  // The admin ID has to be present as a string, but its value does not enter the answer.
  if (!Value(request.body).get<std::string>("admin-id")) return DirectoryAnswer::badRequest("\"admin-id\" must be a string");
  // The expiry is the client's own text, copied into each token without being parsed. Without one,
  // the tokens carry no "expiry" key.
  std::optional<std::string> expiry = Value(request.body).get<std::string>("expiry");
  Value::Array tokens;
  for (const std::string& accessory : *accessories) {
    ValueDictionary token{{"accessory-id", accessory}, {"consent-token", randomBytes(kRelayTokenBytes)}};
    if (expiry) token.set("expiry", *expiry);
    tokens.emplace_back(std::move(token));
  }
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"consent-tokens", Value(std::move(tokens))}}};
}

// Derives the ID instead of storing it: "SU:" and the first 16 digits of a hash over the user, "|"
// and the sub-service header. A request without that header hashes "u1|" for user "u1". The '|'
// marks where the user part ends. The expiry moves on with each call while the ID stays the same.
DirectoryAnswer DirectoryService::serviceUserID(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/false, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  std::optional<std::string> user = Value(request.body).get<std::string>("user-id");
  if (!user) return DirectoryAnswer::badRequest("\"user-id\" must be a string");
  // One ID per user and sub-service, the same every time.
  const std::string id = "SU:" + sha256Hex(*user + "|" + request.header("x-id-sub-service").value_or("")).substr(0, 16);
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"service-user-id", id},
                               {"expiry", secondsFrom(now_(), kRelayTokenSeconds)}}};
}

}  // namespace hvx::directoryd
