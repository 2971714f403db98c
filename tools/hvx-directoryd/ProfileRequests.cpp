// The account-profile requests: sign-in with login and password, the invitation context, and
// the validation, linking and unlinking of handles.
#include <openssl/crypto.h>

#include <string_view>

#include "platform/log/QLLog.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

// The stored hash is the text sha256Hex gives for the salt followed directly by the password, so
// the order of the two parts must stay the same wherever hashes are made. An account without a
// salt or a hash matches no password.
bool passwordMatches(const ValueDictionary& account, const std::string& password) {
  const Value all(account);
  std::optional<std::string> salt = all.get<std::string>("password-salt");
  std::optional<std::string> hash = all.get<std::string>("password-hash");
  if (!salt || !hash) return false;
  const std::string given = sha256Hex(*salt + password);
  // The sizes are compared first because CRYPTO_memcmp reads given.size() bytes from both sides.
  // It takes the same time wherever the texts differ, which a plain == does not promise.
  return given.size() == hash->size() && CRYPTO_memcmp(given.data(), hash->data(), given.size()) == 0;
}

}  // namespace

DirectoryAnswer DirectoryService::profileAuthenticate(const DirectoryRequest& request) {
  const Value body(request.body);
  std::optional<std::string> login = body.get<std::string>("username");
  std::optional<std::string> password = body.get<std::string>("password");
  if (!login || !password) return DirectoryAnswer::badRequest("\"username\" and \"password\" must be strings");
  ValueDictionary* account = accountByLogin(*login);
  // An unknown login and a wrong password get the same status, so the answer does not tell whether
  // the login exists. The null test has to stand before the dereference.
  if (!account || !passwordMatches(*account, *password)) return DirectoryAnswer::status(kStatusWrongPassword);
  const std::string token = issueAccountToken(*account);
  // The token goes into an answer only after save() has succeeded; a failed save answers 500
  // without it.
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  const Value all(*account);
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"profile-id", all.get<std::string>("profile-id").value_or("")},
                               {"auth-token", token},
                               {"self-handle", ValueDictionary{{"uri", all.get<std::string>("self-handle").value_or("")}}}}};
}

DirectoryAnswer DirectoryService::profileDefaultInvitationContext(const DirectoryRequest& request) {
  ValueDictionary* account = profileAccount(request);
  if (!account) return DirectoryAnswer::status(kStatusWrongAccountToken);
  const Value all(*account);
  // Each field falls back on its own, so an account with a stored region but no stored number
  // answers its own region and the default number. The stored values are the ones
  // profileValidateInvitationContext sets.
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"region-id", all.get<std::string>("region-id").value_or("R:US")},
                               {"base-phone-number", all.get<std::string>("base-phone-number").value_or("+15555550100")},
                               {"extra", ValueDictionary()},
                               {"validated", static_cast<int64_t>(1)}}};
}

DirectoryAnswer DirectoryService::profileValidateInvitationContext(const DirectoryRequest& request) {
  ValueDictionary* account = profileAccount(request);
  if (!account) return DirectoryAnswer::status(kStatusWrongAccountToken);
  const Value body(request.body);
  std::optional<std::string> region = body.get<std::string>("region-id");
  std::optional<std::string> number = body.get<std::string>("base-phone-number");
  // Both fields are tested before either is stored, so a good region with a bad number leaves the
  // account as it was. The || order also keeps the optionals from being dereferenced while empty.
  if (!region || region->empty() || !number || !isPlausiblePhoneNumber(*number)) {
    return DirectoryAnswer::status(kStatusBadInvitationContext);
  }
  account->set("region-id", *region);
  account->set("base-phone-number", *number);
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"region-id", *region}, {"base-phone-number", *number},
                               {"extra", ValueDictionary()}}};
}

// Ends in one of three vetting statuses: linked, when this account already has the handle; in use,
// when another account has it; or sent, after a new token has been stored for profileLinkHandle to
// check. The outer status is success in all three, so a caller has to read "vetting-status".
DirectoryAnswer DirectoryService::profileValidateHandle(const DirectoryRequest& request) {
  ValueDictionary* account = profileAccount(request);
  if (!account) return DirectoryAnswer::status(kStatusWrongAccountToken);
  std::optional<std::string> uri = Value(request.body).get<std::string>("uri");
  if (!uri || uri->empty()) return DirectoryAnswer::badRequest("\"uri\" must be a string");
  const std::string profileID = Value(*account).get<std::string>("profile-id").value_or("");
  // A handle another account has linked is in use.
  ValueDictionary& accounts = state_.section("accounts");
  // The scan includes the caller's own account, which is how an already linked handle is answered
  // without starting a new vetting. The section is keyed by profile ID, hence the comparison with
  // otherID below.
  for (const auto& [otherID, other] : accounts) {
    const ValueDictionary* handles = other.dictionaryValue() ? dictionaryAt(*other.dictionaryValue(), "handles") : nullptr;
    const Value* status = handles ? handles->find(*uri) : nullptr;
    // Only a linked entry settles the matter. A handle that is merely at kStatusVettingSent, in
    // this account or another, is passed over, so two accounts can be vetting the same handle at
    // once.
    if (!status || status->int64Value() != kStatusHandleLinked) continue;
    const int64_t vetting = otherID == profileID ? kStatusHandleLinked : kStatusHandleInUse;
    return {200, ValueDictionary{{"status", kStatusSuccess}, {"vetting-status", vetting}}};
  }
  const std::string token = randomHex(16);
  // The entry ties the token to one profile and one handle. profileLinkHandle compares both, so
  // the token proves nothing for another account or another URI.
  state_.section("vetting").set(token, ValueDictionary{{"profile-id", profileID}, {"uri", *uri}, {"date", now_()}});
  if (!mutableDictionaryAt(*account, "handles")) account->set("handles", ValueDictionary());
  // The dictionary is looked up again because the line above may just have created it. From here
  // the handle is listed in the account but does not count as linked.
  mutableDictionaryAt(*account, "handles")->set(*uri, kStatusVettingSent);
  // Saving comes before the mail so that a token that has been mailed out is already part of the
  // saved state.
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  constexpr std::string_view kMailScheme = "mailto:";
  // Only "mailto:" handles get a mail, and substr cuts those 7 characters to leave the bare
  // address. A mail that can't be written is logged but does not change the answer, since the
  // token is already stored.
  if (mailDrop_ && uri->starts_with(kMailScheme)) {
    std::string error;
    if (!dropVettingMail(*mailDrop_, uri->substr(kMailScheme.size()), token, &error)) {
      QLWarn("The vetting mail was not written: %@", error);
    }
  }
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"vetting-status", kStatusVettingSent}}};
}

// Links a handle once its ownership is proven, either by the token profileValidateHandle stored or
// by a signature over a phone number and push token. The signature check of the request comes
// first, before the account is looked up or the body is read.
DirectoryAnswer DirectoryService::profileLinkHandle(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/true, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  ValueDictionary* account = profileAccount(request);
  if (!account) return DirectoryAnswer::status(kStatusWrongAccountToken);
  const Value body(request.body);
  std::optional<std::string> uri = body.get<std::string>("uri");
  std::optional<ValueDictionary> data = body.get<ValueDictionary>("authentication-data");
  if (!uri || uri->empty() || !data) {
    return DirectoryAnswer::badRequest("\"uri\" (string) and \"authentication-data\" (dictionary) are needed");
  }
  const std::string profileID = Value(*account).get<std::string>("profile-id").value_or("");
  bool proven = false;
  ValueDictionary& vetting = state_.section("vetting");
  // A "vetting-token" string decides the branch: when it is present, "sig" is not looked at, even
  // if the token turns out not to match.
  if (std::optional<std::string> token = Value(*data).get<std::string>("vetting-token")) {
    const ValueDictionary* entry = dictionaryAt(vetting, *token);
    // An unknown token gives a null entry and stops here. The fields are optionals, so an entry
    // lacking one of them compares unequal instead of failing.
    proven = entry && Value(*entry).get<std::string>("profile-id") == profileID &&
             Value(*entry).get<std::string>("uri") == *uri;
    // A token works once. It is used up only on a match, so an attempt with the wrong account or
    // URI leaves it usable by the right one.
    if (proven) vetting.erase(*token);
  } else if (std::optional<hvx::Data> sig = Value(*data).get<hvx::Data>("sig")) {
    // A phone number's handle, proven by the carrier's signature for this device's push token.
    const std::string prefix = "tel:";
    // rfind with position 0 tests only the start of the text. Without the "tel:" prefix or a push
    // token nothing is expected, and the proof fails; otherwise the signature is worked out for
    // what follows the 4 characters of the prefix.
    std::optional<hvx::Data> expected = uri->rfind(prefix, 0) == 0 && request.signature.pushToken
                                            ? phoneSignature(uri->substr(prefix.size()), *request.signature.pushToken)
                                            : std::nullopt;
    proven = expected && expected->size() == sig->size() &&
             CRYPTO_memcmp(expected->data(), sig->data(), sig->size()) == 0;
  }
  // A missing or wrong proof is not an error status: the request succeeds and the vetting status
  // stays at sent. Nothing has been changed at this point.
  if (!proven) return {200, ValueDictionary{{"status", kStatusSuccess}, {"vetting-status", kStatusVettingSent}}};
  // The signature path needs no earlier profileValidateHandle call, so the account may not have a
  // handles dictionary yet.
  if (!mutableDictionaryAt(*account, "handles")) account->set("handles", ValueDictionary());
  mutableDictionaryAt(*account, "handles")->set(*uri, kStatusHandleLinked);
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  const std::string mailto = "mailto:";
  // Both pushes follow the save, so no device is told of a link that was not stored. The email
  // push goes out first and only for "mailto:" handles; the handles push follows for each kind.
  if (uri->rfind(mailto, 0) == 0) pushEmailConfirmed(profileID, uri->substr(mailto.size()));
  pushHandlesChanged(profileID);
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"vetting-status", kStatusHandleLinked}}};
}

DirectoryAnswer DirectoryService::profileUnlinkHandle(const DirectoryRequest& request) {
  if (std::optional<int64_t> refused = refuseSigned(request, /*needPush=*/true, /*needUsers=*/false)) {
    return DirectoryAnswer::status(*refused);
  }
  ValueDictionary* account = profileAccount(request);
  if (!account) return DirectoryAnswer::status(kStatusWrongAccountToken);
  std::optional<std::string> uri = Value(request.body).get<std::string>("uri");
  if (!uri || uri->empty()) return DirectoryAnswer::badRequest("\"uri\" must be a string");
  ValueDictionary* handles = mutableDictionaryAt(*account, "handles");
  // erase reports whether the handle was there. It is removed whatever its status, so one still
  // waiting for its vetting can be dropped this way too.
  if (!handles || !handles->erase(*uri)) return DirectoryAnswer::status(kStatusHandleNotLinked);
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  pushHandlesChanged(Value(*account).get<std::string>("profile-id").value_or(""));
  return DirectoryAnswer::status(kStatusSuccess);
}

}  // namespace hvx::directoryd
