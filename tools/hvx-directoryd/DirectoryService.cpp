#include "tools/hvx-directoryd/DirectoryService.h"

#include <openssl/crypto.h>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/log/QLLog.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

// bag() turns the values into integers with std::stoll, which throws on other text, so each value
// here has to be a decimal number.
constexpr const char* kBagSettings[][2] = {
    {"vc-registration-hbi", "86400"},
    {"vc-temporary-get-dependent-interval", "3600"},
    {"gdr-max-auth-retries", "3"},
    {"gdr-auth-retry-interval-seconds", "60"},
    {"sms-max-retries", "3"},
    {"sms-max-delivery-retries", "3"},
};

// Values a request carried that may not be shown: replaced by "<redacted>" at any depth.
bool isSecretKey(std::string_view key) {
  // The match is on the whole key in its exact spelling, so a new secret field has to be added
  // here before requests carrying it are logged.
  return key == "password" || key == "auth-token" || key == "token" || key == "x-vc-auth-token";
}

// Builds a copy and leaves the request and the answer untouched. {"list": [{"password": "x"}]}
// becomes {"list": [{"password": "<redacted>"}]}, and a secret key's value is replaced whole even
// when it is a dictionary or an array.
Value redacted(const Value& value) {
  if (const ValueDictionary* dictionary = value.dictionaryValue()) {
    ValueDictionary out;
    for (const auto& [key, inner] : *dictionary) out.set(key, isSecretKey(key) ? Value("<redacted>") : redacted(inner));
    return out;
  }
  if (const Value::Array* array = value.arrayValue()) {
    Value::Array out;
    for (const Value& inner : *array) out.push_back(redacted(inner));
    return out;
  }
  return value;
}

}  // namespace

DirectoryService::DirectoryService(DirectoryState& state, const DirectoryAuthority& authority,
                                   const PushAuthority* pushAuthority, std::function<double()> now)
    : state_(state), authority_(authority), pushAuthority_(pushAuthority), now_(std::move(now)) {}

// The one list of requests: handle() dispatches by it, and requestKeys(), isRequestKey() and
// through them bag() read it, so a new row is both served and advertised.
const std::map<std::string, DirectoryService::Handler>& DirectoryService::handlers() {
  static const std::map<std::string, Handler> table{
      {"vc-profile-authenticate", &DirectoryService::profileAuthenticate},
      {"vc-profile-get-default-invitation-context", &DirectoryService::profileDefaultInvitationContext},
      {"vc-profile-validate-invitation-context", &DirectoryService::profileValidateInvitationContext},
      {"vc-profile-validate-handle", &DirectoryService::profileValidateHandle},
      {"vc-profile-link-handle", &DirectoryService::profileLinkHandle},
      {"vc-profile-unlink-handle", &DirectoryService::profileUnlinkHandle},
      {"id-authenticate-ks-id", &DirectoryService::authenticateAccount},
      {"id-authenticate-phone-number", &DirectoryService::authenticatePhoneNumber},
      {"id-register", &DirectoryService::registerDevice},
      {"id-get-handles", &DirectoryService::getHandles},
      {"id-validate-credentials", &DirectoryService::validateCredentials},
      {"id-report-spam", &DirectoryService::report},
      {"id-report-unknown", &DirectoryService::report},
      {"id-get-dependent-registrations", &DirectoryService::getDependentRegistrations},
      {"id-query", &DirectoryService::query},
      {"id-get-admin-token", &DirectoryService::adminAccessToken},
      {"id-get-user-token", &DirectoryService::userAccessTokens},
      {"id-get-consent-token", &DirectoryService::consentTokens},
      {"id-get-service-user-id", &DirectoryService::serviceUserID},
  };
  return table;
}

const std::vector<std::string>& DirectoryService::requestKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [key, handler] : handlers()) out.push_back(key);
    return out;
  }();
  return keys;
}

bool DirectoryService::isRequestKey(const std::string& key) { return handlers().count(key) != 0; }

std::optional<ValueDictionary> DirectoryService::bag(int64_t type, uint16_t port) {
  if (type != 0 && type != 1) return std::nullopt;
  ValueDictionary bag;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (const std::string& key : requestKeys()) bag.set(key, base + key);
  for (const auto& setting : kBagSettings) bag.set(setting[0], static_cast<int64_t>(std::stoll(setting[1])));
  bag.set("ks-vetting-email-from", Value(Value::Array{Value(std::string(kVettingSender))}));
  bag.set("vps-environment-name", "production");
  bag.set("attachment-upload-url", base + "attachments");
  // Comes last so that entries stored in the state under "0" or "1" replace the defaults set
  // above.
  if (const ValueDictionary* extra = dictionaryAt(state_.section("bags"), std::to_string(type))) {
    for (const auto& [key, value] : *extra) bag.set(key, value);
  }
  return bag;
}

// The handler has run in full before a fault is applied, so its changes to the state stand even
// when the client is shown a failure. record() follows the fault and logs the answer as it will be
// sent.
DirectoryAnswer DirectoryService::handle(const DirectoryRequest& request) {
  auto handler = handlers().find(request.bagKey);
  DirectoryAnswer answer = handler == handlers().end() ? DirectoryAnswer{404, ValueDictionary{{"error", "no such request"}}}
                                                       : (this->*handler->second)(request);
  if (answer.httpStatus == 200) applyFault(request, answer);
  record(request, answer);
  return answer;
}

void DirectoryService::applyFault(const DirectoryRequest& request, DirectoryAnswer& answer) {
  std::vector<std::string> users;
  std::vector<std::string> tokens;
  for (const char* header : {"x-vc-profile-id", "x-id-self-uri"}) {
    if (auto value = request.header(header)) users.push_back(*value);
  }
  for (const auto& user : request.signature.users) users.push_back(user.name);
  for (const char* key : {"realm-user-id", "username", "uri"}) {
    if (auto value = Value(request.body).get<std::string>(key)) users.push_back(*value);
  }
  if (request.signature.pushToken) tokens.push_back(hvx::crypto::hexString(*request.signature.pushToken));
  if (auto token = request.base64Header("x-push-token")) tokens.push_back(hvx::crypto::hexString(*token));
  if (auto token = Value(request.body).get<hvx::Data>("push-token")) tokens.push_back(hvx::crypto::hexString(*token));

  std::optional<DirectoryFault> fault = faults_.take(request.bagKey, users, tokens);
  if (!fault) return;
  if (fault->code) answer.body = ValueDictionary{{"status", *fault->code}};
  if (fault->alert && answer.body) answer.body->set("alert", *fault->alert);
  if (fault->emptyBody) answer.body.reset();
  answer.delaySeconds = fault->delaySeconds;
  answer.hold = fault->hold;
  answer.reset = fault->reset;
}

void DirectoryService::record(const DirectoryRequest& request, const DirectoryAnswer& answer) {
  ValueDictionary headers;
  for (const auto& [name, value] : request.headers) headers.set(name, isSecretKey(name) ? std::string("<redacted>") : value);
  const hvx::delivery::RequestSignatureCheck& check = request.signature;
  ValueDictionary verdict{{"valid", check.valid}};
  if (!check.reason.empty()) verdict.set("reason", check.reason);
  if (check.push) verdict.set("push", true);
  Value::Array users;
  for (const auto& user : check.users) users.emplace_back(user.name);
  verdict.set("users", Value(std::move(users)));
  if (check.self) verdict.set("self", check.self->name);
  ValueDictionary entry{{"sequence", static_cast<int64_t>(++sequence_)},
                        {"key", request.bagKey},
                        {"headers", headers},
                        {"body", redacted(Value(request.body))},
                        {"signature", verdict},
                        {"http-status", static_cast<int64_t>(answer.httpStatus)}};
  if (answer.body) entry.set("answer", redacted(Value(*answer.body)));
  if (answer.reset) entry.set("reset", true);
  requests_.emplace_back(std::move(entry));
  while (requests_.size() > kMaxLoggedRequests) requests_.pop_front();
  if (answer.reset) {
    QLLog("%@: connection reset (scripted fault)", request.bagKey);
  } else {
    QLLog("%@: HTTP %d", request.bagKey, static_cast<int64_t>(answer.httpStatus));
  }
}

// ---- shared checks ----

bool DirectoryService::save() {
  std::string error;
  if (state_.save(&error)) return true;
  QLWarn("Cannot save the state: %@", error);
  return false;
}

// What is changed through the returned pointer is not on disk until save() is called.
ValueDictionary* DirectoryService::accountByProfileID(const std::string& profileID) {
  return mutableDictionaryAt(state_.section("accounts"), profileID);
}

// Only the wanted login is lowercased, so the stored "login" must already be in lower case or it
// is not found. The scan visits the accounts in order and returns the first match.
ValueDictionary* DirectoryService::accountByLogin(const std::string& login) {
  const std::string wanted = lowercased(login);
  ValueDictionary& accounts = state_.section("accounts");
  for (size_t i = 0; i < accounts.size(); ++i) {
    ValueDictionary* account = accounts.valueAt(i).mutableDictionary();
    if (account && Value(*account).get<std::string>("login") == wanted) return account;
  }
  return nullptr;
}

// The state holds digests, so the token is hashed before comparing. CRYPTO_memcmp reads the same
// number of bytes from both sides, hence the size test before it, and its time does not depend on
// where they differ.
bool DirectoryService::accountTokenMatches(const ValueDictionary& account, const std::string& token) const {
  const std::string digest = sha256Hex(token);
  if (const Value::Array* tokens = Value(account).find("auth-tokens") ? Value(account).find("auth-tokens")->arrayValue()
                                                                      : nullptr) {
    for (const Value& stored : *tokens) {
      const std::string* text = stored.stringValue();
      if (text && text->size() == digest.size() && CRYPTO_memcmp(text->data(), digest.data(), digest.size()) == 0) {
        return true;
      }
    }
  }
  return false;
}

// The caller gets the token's only plain copy; the account keeps its digest. The caller also has
// to save.
std::string DirectoryService::issueAccountToken(ValueDictionary& account) {
  const std::string token = randomHex(16, hvx::crypto::HexCase::upper);
  Value::Array tokens = Value(account).get<Value::Array>("auth-tokens").value_or(Value::Array());
  tokens.emplace_back(sha256Hex(token));
  constexpr size_t kMaxTokens = 16;
  // Keeps the newest 16: adding a seventeenth removes the first, and the client holding that one
  // has to authenticate again.
  if (tokens.size() > kMaxTokens) tokens.erase(tokens.begin(), tokens.end() - kMaxTokens);
  account.set("auth-tokens", Value(std::move(tokens)));
  return token;
}

// Missing headers, an unknown profile and a wrong token all give null, so the caller cannot tell
// them apart.
ValueDictionary* DirectoryService::profileAccount(const DirectoryRequest& request) {
  std::optional<std::string> profileID = request.header("x-vc-profile-id");
  std::optional<std::string> token = request.header("x-vc-auth-token");
  if (!profileID || !token) return nullptr;
  ValueDictionary* account = accountByProfileID(*profileID);
  return account && accountTokenMatches(*account, *token) ? account : nullptr;
}

// Also uses up the nonce: a second call for the same request returns false, so a handler must run
// only one of the checks built on this, and only once.
bool DirectoryService::nonceFresh(const hvx::delivery::RequestSignatureCheck& check) {
  if (!check.nonceDate) return false;
  const double now = now_();
  for (auto it = seenNonces_.begin(); it != seenNonces_.end();) {
    // Entries are kept for twice the window, longer than their date is accepted. With a window of
    // 10 seconds, a nonce dated 100 is accepted until 110 and forgotten after 120, so forgetting
    // it does not make it usable again.
    it = it->second < now - 2 * kNonceWindowSeconds ? seenNonces_.erase(it) : std::next(it);
  }
  if (*check.nonceDate < now - kNonceWindowSeconds || *check.nonceDate > now + kNonceWindowSeconds) return false;
  // The insertion fails for a nonce already in the map, which is how a repeated request is
  // noticed.
  return seenNonces_.emplace(hvx::crypto::hexString(check.nonce), *check.nonceDate).second;
}

// The CA's word alone is not enough: the "issued" section must also name this user and this kind,
// so that an authentication certificate does not pass where a registration certificate is asked
// for.
bool DirectoryService::issuedTo(const hvx::Data& certificate, const std::string& userID, const char* kind) const {
  if (!authority_.issued(certificate)) return false;
  const ValueDictionary* entry = dictionaryAt(const_cast<DirectoryState&>(state_).section("issued"), sha256Hex(certificate));
  return entry && Value(*entry).get<std::string>("user-id") == userID && Value(*entry).get<std::string>("kind") == kind;
}

// Has to be called for each certificate that issuedTo() should later accept, since both use the
// certificate's SHA-256 as the key. The entry still needs save().
void DirectoryService::recordIssued(const hvx::Data& certificate, const std::string& userID, const char* kind) {
  state_.section("issued").set(sha256Hex(certificate),
                               ValueDictionary{{"user-id", userID}, {"kind", kind}, {"date", now_()}});
}

// With a push CA its verdict is final. Without one, the certificate is compared with the one
// stored in the token's registration, and a token with no registration or no stored certificate is
// accepted.
bool DirectoryService::pushIdentityHolds(const hvx::Data& certificate, const hvx::Data& token) {
  if (pushAuthority_) return pushAuthority_->certifies(certificate, token);
  const ValueDictionary* registration = dictionaryAt(state_.section("registrations"), hvx::crypto::hexString(token));
  if (!registration) return true;
  std::optional<hvx::Data> stored = Value(*registration).get<hvx::Data>("push-cert");
  return !stored || *stored == certificate;
}

// Returns the status to refuse with, or none when the request passes. An invalid signature is
// turned away before nonceFresh() runs and so does not use up its nonce, while a refusal further
// down does.
std::optional<int64_t> DirectoryService::refuseSigned(const DirectoryRequest& request, bool needPush, bool needUsers) {
  const hvx::delivery::RequestSignatureCheck& check = request.signature;
  if (!check.valid || !nonceFresh(check)) return kStatusBadSignature;
  if (needPush) {
    if (!check.push || !check.pushToken || check.pushToken->empty()) return kStatusBadSignature;
    if (!pushIdentityHolds(check.push->certificate, *check.pushToken)) return kStatusBadPushToken;
  }
  if (needUsers && check.users.empty()) return kStatusBadSignature;
  // Runs even when needUsers is false: users are then optional, but those who did sign must hold
  // an authentication certificate issued to them.
  for (const auto& user : check.users) {
    if (!issuedTo(user.certificate, user.name, kAuthenticationCertificate)) return kStatusUnknownCertificate;
  }
  return std::nullopt;
}

// The certificate is the starting point: its "issued" entry gives the user, and the signing URI
// must be among the URIs that user has now. A handle unlinked since then is therefore refused with
// kStatusNotAuthorized although its certificate is still on record.
std::optional<int64_t> DirectoryService::refuseSelfSigned(const DirectoryRequest& request) {
  const hvx::delivery::RequestSignatureCheck& check = request.signature;
  if (!check.valid || !check.self || !nonceFresh(check)) return kStatusBadSignature;
  const ValueDictionary* entry = dictionaryAt(state_.section("issued"), sha256Hex(check.self->certificate));
  std::optional<std::string> userID = entry ? Value(*entry).get<std::string>("user-id") : std::nullopt;
  if (!userID || !issuedTo(check.self->certificate, *userID, kRegistrationCertificate)) return kStatusUnknownCertificate;
  for (const std::string& uri : urisOfUser(*userID)) {
    if (uri == check.self->name) return std::nullopt;
  }
  return kStatusNotAuthorized;
}

std::vector<std::string> DirectoryService::urisOfUser(const std::string& userID) {
  std::vector<std::string> uris;
  // A phone user's ID carries the number itself, so no account is needed: "P:+15550100" gives
  // "tel:+15550100".
  if (userID.rfind("P:", 0) == 0) {
    uris.push_back("tel:" + userID.substr(2));
    return uris;
  }
  // Other IDs are profile IDs. An unknown one gives an empty list, which makes refuseSelfSigned()
  // refuse.
  const ValueDictionary* account = accountByProfileID(userID);
  if (!account) return uris;
  if (auto self = Value(*account).get<std::string>("self-handle")) uris.push_back(*self);
  if (const ValueDictionary* handles = dictionaryAt(*account, "handles")) {
    for (const auto& [uri, status] : *handles) {
      if (status.int64Value() == kStatusHandleLinked && uri != uris.front()) uris.push_back(uri);
    }
  }
  return uris;
}

// Made on first use and kept in the state, because signatures handed out earlier would not match
// under another key.
hvx::Data DirectoryService::carrierKey() {
  if (auto key = Value(state_.root()).get<hvx::Data>("carrier-key")) return *key;
  auto bytes = hvx::crypto::secureRandomBytes(32);
  hvx::Data key = bytes ? *bytes : hvx::Data();
  state_.root().set("carrier-key", key);
  save();
  return key;
}

// An HMAC-SHA256 over the number's characters followed by the token's bytes. Whatever checks the
// signature has to join them in the same order.
std::optional<hvx::Data> DirectoryService::phoneSignature(const std::string& number, const hvx::Data& token) {
  hvx::Data message(number.begin(), number.end());
  message.insert(message.end(), token.begin(), token.end());
  auto mac = hvx::crypto::hmacSHA256(carrierKey(), message);
  if (!mac) return std::nullopt;
  return *mac;
}

// Plays the carrier's part without sending a message: the signature that ties the number to the
// push token comes back in the answer. Bad input is the caller's error, while a failed HMAC is
// answered with 500.
DirectoryAnswer DirectoryService::carrierSMS(const ValueDictionary& body) {
  const Value all(body);
  std::optional<std::string> number = all.get<std::string>("phone-number");
  std::optional<hvx::Data> token = all.get<hvx::Data>("push-token");
  if (!number || !isPlausiblePhoneNumber(*number) || !token || token->empty()) {
    return DirectoryAnswer::badRequest("a carrier request needs \"phone-number\" (+ and 4 to 20 digits) and \"push-token\" (data)");
  }
  std::optional<hvx::Data> signature = phoneSignature(*number, *token);
  if (!signature) return {500, ValueDictionary{{"error", "no signature could be made"}}};
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"phone-number", *number}, {"signature", *signature}}};
}

}  // namespace hvx::directoryd
