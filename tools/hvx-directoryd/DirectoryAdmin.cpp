// The admin operations of the directory server: accounts, handles and fake devices, and what
// the server holds and received.
#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/strings/HexData.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

// Upper bounds on what the admin calls may add; reaching one is answered with 409.
constexpr size_t kMaxAccounts = 10000;
constexpr size_t kMaxRegistrations = 10000;

// Ends an operation that changed the state: `body` is sent only when the save succeeded, otherwise
// it is dropped for a 500.
DirectoryAnswer saved(bool ok, ValueDictionary body) {
  if (!ok) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  return {200, std::move(body)};
}

// A copy of a stored value fit for showing: data as lower-case hexadecimal at any depth.
Value shown(const Value& value) {
  // The bytes become a string value here; the two cases below rebuild their container and recurse,
  // so the stored value itself is never altered.
  if (const hvx::Data* data = value.dataValue()) return hvx::crypto::hexString(*data);
  if (const ValueDictionary* dictionary = value.dictionaryValue()) {
    ValueDictionary out;
    for (const auto& [key, inner] : *dictionary) out.set(key, shown(inner));
    return out;
  }
  if (const Value::Array* array = value.arrayValue()) {
    Value::Array out;
    for (const Value& inner : *array) out.push_back(shown(inner));
    return out;
  }
  return value;
}

}  // namespace

// "requests" is the running sequence number, the same value adminRequests returns as "last", and
// not the number of entries held in requests_. "push-ca" tells only whether a push authority is
// present.
DirectoryAnswer DirectoryService::adminStatus(uint16_t port) {
  return {200, ValueDictionary{{"port", static_cast<int64_t>(port)},
                               {"accounts", static_cast<int64_t>(state_.section("accounts").size())},
                               {"registrations", static_cast<int64_t>(state_.section("registrations").size())},
                               {"requests", static_cast<int64_t>(sequence_)},
                               {"push-ca", pushAuthority_ != nullptr},
                               {"time", now_()}}};
}

// Checks the input, a taken login and the account limit before it changes anything, then draws a
// number, builds the account, issues its token and saves. The answer carries the token, so the new
// account can be used without a separate login.
DirectoryAnswer DirectoryService::adminAddAccount(const ValueDictionary& body) {
  const Value all(body);
  std::optional<std::string> login = all.get<std::string>("login");
  std::optional<std::string> password = all.get<std::string>("password");
  if (!login || login->empty() || !password || password->empty()) {
    return DirectoryAnswer::badRequest("an account needs \"login\" and \"password\" (strings)");
  }
  if (accountByLogin(*login)) return {409, ValueDictionary{{"error", "an account of that login exists"}}};
  ValueDictionary& accounts = state_.section("accounts");
  if (accounts.size() >= kMaxAccounts) return {409, ValueDictionary{{"error", "the server holds the most accounts it may"}}};
  // With no counter stored yet, the first account gets 1000001, thus the profile ID "D:1000001",
  // and the counter is left at 1000002. It moves on before the account is built, so the next
  // account cannot draw the same number.
  int64_t ksid = Value(state_.root()).get<int64_t>("next-ksid").value_or(1000001);
  state_.root().set("next-ksid", ksid + 1);
  const std::string profileID = "D:" + std::to_string(ksid);
  const std::string salt = randomHex(16);
  // The login is lower-cased here and in the stored account: "Ann" gives the self handle
  // "mailto:ann".
  const std::string selfHandle = "mailto:" + lowercased(*login);
  ValueDictionary handles{{selfHandle, kStatusHandleLinked}};
  // A missing or malformed "handles" adds nothing beyond the self handle. Handles are dictionary
  // keys, so a URI given twice is kept once.
  for (const std::string& uri : stringsAt(body, "handles").value_or(std::vector<std::string>())) {
    handles.set(uri, kStatusHandleLinked);
  }
  // The password is kept only as a hash of the salt text followed by the password. Code that
  // checks a login has to join the two in the same order.
  ValueDictionary account{{"login", lowercased(*login)},
                          {"profile-id", profileID},
                          {"password-salt", salt},
                          {"password-hash", sha256Hex(salt + *password)},
                          {"self-handle", selfHandle},
                          {"handles", handles}};
  for (const char* key : {"region-id", "base-phone-number"}) {
    if (auto text = all.get<std::string>(key)) account.set(key, *text);
  }
  // The token has to be issued first, because the next line moves the account's contents into the
  // state.
  const std::string token = issueAccountToken(account);
  accounts.set(profileID, std::move(account));
  return saved(save(), ValueDictionary{{"profile-id", profileID}, {"auth-token", token}, {"self-handle", selfHandle}});
}

DirectoryAnswer DirectoryService::adminAccounts() {
  Value::Array out;
  for (const auto& [profileID, account] : state_.section("accounts")) {
    ValueDictionary shownAccount{{"profile-id", profileID}};
    // Only the fields named here are copied, which keeps the password salt and hash out of the
    // answer. A new account field stays hidden until it is added to this list.
    for (const char* key : {"login", "self-handle", "handles", "region-id", "base-phone-number"}) {
      if (const Value* value = account.find(key)) shownAccount.set(key, *value);
    }
    out.emplace_back(std::move(shownAccount));
  }
  return {200, ValueDictionary{{"accounts", Value(std::move(out))}}};
}

// Adds a handle to an account, or changes the status of one it already has, since the URI is the
// key. Without a "status" the handle counts as linked.
DirectoryAnswer DirectoryService::adminAddHandle(const ValueDictionary& body) {
  const Value all(body);
  std::optional<std::string> profileID = all.get<std::string>("profile-id");
  std::optional<std::string> uri = all.get<std::string>("uri");
  // A missing profile ID and an unknown one both end as null, so the single test below covers the
  // two cases.
  ValueDictionary* account = profileID ? accountByProfileID(*profileID) : nullptr;
  if (!account || !uri || uri->empty()) return DirectoryAnswer::badRequest("a handle needs a known \"profile-id\" and \"uri\"");
  // Makes sure the dictionary exists, because the next line uses the pointer to it without a
  // check.
  if (!mutableDictionaryAt(*account, "handles")) account->set("handles", ValueDictionary());
  mutableDictionaryAt(*account, "handles")->set(*uri, all.get<int64_t>("status").value_or(kStatusHandleLinked));
  // Devices are told only after the save succeeded, so no push announces a change that was not
  // stored.
  if (!save()) return saved(false, {});
  pushHandlesChanged(*profileID);
  return saved(true, ValueDictionary{{"profile-id", *profileID}, {"uri", *uri}});
}

// Stores a fake device under its push token, with one service and one user in it, and then
// announces the change. Adding the same token again replaces the whole registration, including its
// session token, instead of merging the two.
DirectoryAnswer DirectoryService::adminAddDevice(const ValueDictionary& body) {
  const Value all(body);
  std::optional<hvx::Data> token = all.get<std::string>("push-token") ? PXDataFromHexString(*all.get<std::string>("push-token"))
                                                                      : std::nullopt;
  std::optional<std::string> userID = all.get<std::string>("user-id");
  std::optional<std::string> service = all.get<std::string>("service");
  std::optional<std::vector<std::string>> uris = stringsAt(body, "uris");
  if (!token || token->empty() || !userID || userID->empty() || !service || service->empty() || !uris) {
    return DirectoryAnswer::badRequest(
        "a device needs \"push-token\" (hexadecimal), \"user-id\", \"service\" (strings) and \"uris\" (array of strings)");
  }
  ValueDictionary& registrations = state_.section("registrations");
  // Encoding the decoded bytes gives the key one lower-case spelling, so the letter case used in
  // the request cannot lead to a second entry for the same token.
  const std::string tokenHex = hvx::crypto::hexString(*token);
  // The limit holds for new tokens only: with 10000 registrations stored, a known one can still be
  // replaced.
  if (!registrations.contains(tokenHex) && registrations.size() >= kMaxRegistrations) {
    return {409, ValueDictionary{{"error", "the server holds the most registrations it may"}}};
  }
  const hvx::Data session = randomBytes(32);
  Value::Array uriValues;
  for (const std::string& uri : *uris) uriValues.emplace_back(uri);
  ValueDictionary user{{"user-id", *userID}, {"uris", Value(std::move(uriValues))}, {"session-token", session},
                       {"client-data", all.get<ValueDictionary>("client-data").value_or(ValueDictionary())}};
  ValueDictionary entry{{"service", *service}, {"users", Value(Value::Array{Value(std::move(user))})}};
  if (auto subServices = all.get<Value::Array>("sub-services")) entry.set("sub-services", *subServices);
  // Optional parts fall back to an empty dictionary or "Fake device", so these keys are present in
  // each fake registration. "fake" marks it as made by an admin call.
  ValueDictionary registration{{"push-token", *token},
                               {"services", Value(Value::Array{Value(std::move(entry))})},
                               {"device-name", all.get<std::string>("device-name").value_or("Fake device")},
                               {"private-device-data", all.get<ValueDictionary>("private-device-data").value_or(ValueDictionary())},
                               {"date", now_()},
                               {"fake", true}};
  // This has to be read before the set below overwrites the entry: pushDevicesChanged gets both
  // the old and the new services and users. The new ones are read back from the state, since
  // `registration` has been moved away.
  const ServiceUsers before = serviceUsersOf(dictionaryAt(registrations, tokenHex));
  registrations.set(tokenHex, std::move(registration));
  if (!save()) return saved(false, {});
  pushDevicesChanged(*token, before, serviceUsersOf(dictionaryAt(registrations, tokenHex)));
  return saved(true, ValueDictionary{{"push-token", tokenHex}, {"session-token", hvx::crypto::hexString(session)}});
}

// Lists the registrations with their data, such as push and session tokens, turned into
// hexadecimal text.
DirectoryAnswer DirectoryService::adminRegistrations() {
  Value::Array out;
  for (const auto& [token, registration] : state_.section("registrations")) {
    ValueDictionary entry = registration.dictionaryValue() ? *registration.dictionaryValue() : ValueDictionary();
    // Works on a copy, so the certificate is left out of the answer but stays in the state.
    entry.erase("push-cert");
    out.push_back(shown(Value(std::move(entry))));
  }
  return {200, ValueDictionary{{"registrations", Value(std::move(out))}}};
}

// The token is the key of its section and not looked for inside the entry, so it is added to each
// copy for the caller to see.
DirectoryAnswer DirectoryService::adminVettingTokens() {
  Value::Array out;
  for (const auto& [token, entry] : state_.section("vetting")) {
    ValueDictionary shownEntry = entry.dictionaryValue() ? *entry.dictionaryValue() : ValueDictionary();
    shownEntry.set("vetting-token", token);
    out.emplace_back(std::move(shownEntry));
  }
  return {200, ValueDictionary{{"vetting", Value(std::move(out))}}};
}

// Returns entries numbered above `since`: with 5, the first one is 6. Passing the "last" of one
// answer as the next `since` lists only what came after it.
DirectoryAnswer DirectoryService::adminRequests(uint64_t since) {
  Value::Array out;
  for (const Value& entry : requests_) {
    if (entry.get<int64_t>("sequence").value_or(0) > static_cast<int64_t>(since)) out.push_back(shown(entry));
  }
  return {200, ValueDictionary{{"requests", Value(std::move(out))}, {"last", static_cast<int64_t>(sequence_)}}};
}

DirectoryAnswer DirectoryService::adminSetFault(const ValueDictionary& body) {
  std::string error;
  std::optional<DirectoryFault> fault = DirectoryFault::fromDictionary(body, &error);
  if (!fault) return DirectoryAnswer::badRequest(error);
  // The answer is taken before the fault is moved into the list, and it shows the fault as parsed
  // instead of echoing the request.
  const ValueDictionary shownFault = fault->dictionary();
  if (!faults_.set(std::move(*fault))) return {409, ValueDictionary{{"error", "the server holds the most faults it may"}}};
  return {200, shownFault};
}

DirectoryAnswer DirectoryService::adminFaults() { return {200, ValueDictionary{{"faults", Value(faults_.list())}}}; }

DirectoryAnswer DirectoryService::adminClearFaults() {
  faults_.clear();
  return {200, ValueDictionary()};
}

// Merges the keys into the extras stored for that bag. With a=1 and b=2 stored, posting b=3 leaves
// a=1 and b=3; a key that is not posted stays, so this call cannot remove one.
DirectoryAnswer DirectoryService::adminSetBagKeys(const ValueDictionary& body) {
  const Value all(body);
  std::optional<int64_t> type = all.get<int64_t>("bag");
  std::optional<ValueDictionary> keys = all.get<ValueDictionary>("keys");
  if (!type || (*type != 0 && *type != 1) || !keys) {
    return DirectoryAnswer::badRequest("extra bag keys need \"bag\" (0 or 1) and \"keys\" (a dictionary)");
  }
  ValueDictionary& bags = state_.section("bags");
  // Starts from a copy of the stored extras, or from an empty dictionary when the bag has none or
  // the entry is not a dictionary.
  ValueDictionary extra = bags.find(std::to_string(*type)) && bags.find(std::to_string(*type))->dictionaryValue()
                              ? *bags.find(std::to_string(*type))->dictionaryValue()
                              : ValueDictionary();
  for (const auto& [key, value] : *keys) extra.set(key, value);
  bags.set(std::to_string(*type), extra);
  return saved(save(), ValueDictionary{{"keys", extra}});
}

}  // namespace hvx::directoryd
