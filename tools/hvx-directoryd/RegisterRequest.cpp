// The register request: a device's whole registration, which replaces whatever its push token
// had; with no services, the hard deregistration of the token.
#include <set>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"
#include "tools/hvx-directoryd/RegisterBodyCheck.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

// Lists exactly at a limit are accepted. Together the three limits bound one request to 32 x 16 x
// 64 = 32768 URI entries.
constexpr size_t kMaxServices = 32;
constexpr size_t kMaxUsersPerService = 16;
constexpr size_t kMaxURIsPerUser = 64;

// The users of a stored registration, over every service.
std::set<std::string> registeredUsers(const ValueDictionary& registration) {
  // A set, so a user registered on several services appears once. Users without a string "user-id"
  // are left out.
  std::set<std::string> users;
  const Value* services = registration.find("services");
  for (const Value& service : services && services->arrayValue() ? *services->arrayValue() : Value::Array()) {
    const Value* entries = service.find("users");
    for (const Value& user : entries && entries->arrayValue() ? *entries->arrayValue() : Value::Array()) {
      if (auto id = user.get<std::string>("user-id")) users.insert(*id);
    }
  }
  return users;
}

// The session token the registration gave this user on this service before, if any.
std::optional<hvx::Data> earlierSessionToken(const ValueDictionary* registration, const std::string& service,
                                             const std::string& userID) {
  if (!registration) return std::nullopt;
  const Value* services = registration->find("services");
  for (const Value& entry : services && services->arrayValue() ? *services->arrayValue() : Value::Array()) {
    // "service" is read as an optional, so an entry without one never equals the wanted name and
    // is skipped.
    if (entry.get<std::string>("service") != service) continue;
    const Value* users = entry.find("users");
    for (const Value& user : users && users->arrayValue() ? *users->arrayValue() : Value::Array()) {
      // The first match ends the search, even when it holds no session token; the caller then
      // makes a new one.
      if (user.get<std::string>("user-id") == userID) return user.get<hvx::Data>("session-token");
    }
  }
  return std::nullopt;
}

}  // namespace

// After the shared checks the request takes one of two paths: an empty service list drops the
// token's registration, anything else builds a full replacement. The replacement is gathered in
// local values and put into the registrations only at the end, so a refusal halfway through the
// services leaves the stored registration as it was.
DirectoryAnswer DirectoryService::registerDevice(const DirectoryRequest& request) {
  const Value body(request.body);
  std::optional<Value::Array> services = body.get<Value::Array>("services");
  if (!services) return DirectoryAnswer::badRequest("\"services\" must be an array");
  if (services->size() > kMaxServices) return DirectoryAnswer::badRequest("too many services");
  // The body's shape is settled before the signature, so a malformed body gets a bad request even
  // when it is also badly signed. The loops below rely on this check for the form of the client
  // data.
  if (std::optional<std::string> problem = registerBodyProblem(body)) return DirectoryAnswer::badRequest(*problem);
  const hvx::delivery::RequestSignatureCheck& check = request.signature;
  // The code below dereferences push and pushToken freely because of these tests. The nonce is
  // looked at last, only for a request whose signature and push identity have already passed.
  if (!check.valid || !check.push || !check.pushToken || check.pushToken->empty() || !nonceFresh(check)) {
    return DirectoryAnswer::status(kStatusBadSignature);
  }
  const hvx::Data& token = *check.pushToken;
  const std::string tokenHex = hvx::crypto::hexString(token);
  ValueDictionary& registrations = state_.section("registrations");
  const ValueDictionary* existing = dictionaryAt(registrations, tokenHex);
  // The pairs are collected now because the erase or set further down takes the old registration
  // away, and pushDevicesChanged needs both sides to compare.
  const ServiceUsers before = serviceUsersOf(existing);

  if (services->empty()) {
    // The hard deregistration: only the token's push identity or one of its registered users
    // may drop its registrations.
    if (!existing) return {200, ValueDictionary{{"status", kStatusSuccess}, {"services", Value::Array()}}};
    const std::optional<hvx::Data> storedCertificate = Value(*existing).get<hvx::Data>("push-cert");
    // With a push authority, it decides whether the certificate goes with the token. Without one,
    // the certificate must be byte for byte the one stored when the token registered.
    bool allowed = pushAuthority_ ? pushAuthority_->certifies(check.push->certificate, token)
                                  : storedCertificate && *storedCertificate == check.push->certificate;
    const std::set<std::string> users = registeredUsers(*existing);
    for (const auto& user : check.users) {
      // One signer is enough, but the name must be registered under this token and the certificate
      // must be an authentication certificate issued to that same name. Signers that fail either
      // test are ignored here, not refused.
      if (users.count(user.name) && issuedTo(user.certificate, user.name, kAuthenticationCertificate)) allowed = true;
    }
    if (!allowed) return DirectoryAnswer::status(kStatusNotAuthorized);
    // After this, a repeat of the request finds no registration and is still answered with
    // success, so a device may retry.
    registrations.erase(tokenHex);
    if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
    // With an empty set afterwards, each pair the token had counts as changed.
    pushDevicesChanged(token, before, {});
    return {200, ValueDictionary{{"status", kStatusSuccess}, {"services", Value::Array()}}};
  }

  if (!pushIdentityHolds(check.push->certificate, token)) return DirectoryAnswer::status(kStatusBadPushToken);
  // The map holds pointers into check.users, which belong to the request and outlive this call. If
  // a name signs twice, the later entry is the one kept.
  std::map<std::string, const hvx::delivery::CheckedRequestSigner*> signers;
  for (const auto& user : check.users) {
    // Stricter than the deregistration above: a single signer without a proper authentication
    // certificate refuses the whole request, even if no service names that user.
    if (!issuedTo(user.certificate, user.name, kAuthenticationCertificate)) {
      return DirectoryAnswer::status(kStatusUnknownCertificate);
    }
    signers[user.name] = &user;
  }

  Value::Array storedServices;
  Value::Array answeredServices;
  // One certificate per user for the whole request. A user listed under three services is issued
  // one at the first and gets the same one in all three answers.
  std::map<std::string, hvx::Data> registrationCertificates;
  for (const Value& service : *services) {
    std::optional<std::string> name = service.get<std::string>("service");
    std::optional<Value::Array> users = service.get<Value::Array>("users");
    if (!name || name->empty() || !users) {
      return DirectoryAnswer::badRequest("each service needs \"service\" (string) and \"users\" (array)");
    }
    if (users->size() > kMaxUsersPerService) return DirectoryAnswer::badRequest("too many users in a service");
    Value::Array storedUsers;
    Value::Array answeredUsers;
    for (const Value& user : *users) {
      std::optional<std::string> userID = user.get<std::string>("user-id");
      if (!userID) return DirectoryAnswer::badRequest("each user needs \"user-id\" (string)");
      auto signer = signers.find(*userID);
      // A device can register only users who signed this request; the certificate issued below is
      // for the public key of that signer.
      if (signer == signers.end()) return DirectoryAnswer::status(kStatusUnknownCertificate);
      if (!registrationCertificates.count(*userID)) {
        std::optional<hvx::Data> issued =
            authority_.issue(certificatePublicKey(signer->second->certificate), *userID);
        if (!issued) return {500, ValueDictionary{{"error", "no certificate could be issued"}}};
        recordIssued(*issued, *userID, kRegistrationCertificate);
        registrationCertificates[*userID] = *issued;
      }
      const std::vector<std::string> owned = urisOfUser(*userID);
      Value::Array answeredURIs;
      Value::Array storedURIs;
      const Value* uris = user.find("uris");
      // A named empty array gives the reference below something to bind to, so the URI list is
      // used in place and not copied.
      const Value::Array noURIs;
      const Value::Array& given = uris && uris->arrayValue() ? *uris->arrayValue() : noURIs;
      if (given.size() > kMaxURIsPerUser) return DirectoryAnswer::badRequest("too many URIs for a user");
      for (const Value& entry : given) {
        std::optional<std::string> uri = entry.get<std::string>("uri");
        // An entry without a string "uri" is dropped from both the stored list and the answer, so
        // the answer can be shorter than the list that was sent. It still counts towards the
        // limit.
        if (!uri) continue;
        // A URI the user does not own does not fail the request. It is answered with
        // kStatusNotAuthorized and left out of the stored list: with A owned and B not, the answer
        // lists both and the registration keeps only A.
        const bool mine = std::find(owned.begin(), owned.end(), *uri) != owned.end();
        answeredURIs.emplace_back(ValueDictionary{{"uri", *uri}, {"status", mine ? kStatusSuccess : kStatusNotAuthorized}});
        if (mine) storedURIs.emplace_back(*uri);
      }
      // A device that registers again keeps its session token for the same user and service; only
      // a new pair gets 32 fresh random bytes. The old registration can still be read here because
      // it is replaced after the loop.
      std::optional<hvx::Data> session = earlierSessionToken(existing, *name, *userID);
      if (!session) session = randomBytes(32);
      ValueDictionary stored{{"user-id", *userID}, {"uris", Value(std::move(storedURIs))}, {"session-token", *session}};
      if (const Value* clientData = user.find("client-data"); clientData && clientData->dictionaryValue()) {
        stored.set("client-data", *clientData);
      }
      storedUsers.emplace_back(std::move(stored));
      answeredUsers.emplace_back(ValueDictionary{{"user-id", *userID},
                                                 {"status", kStatusSuccess},
                                                 {"cert", registrationCertificates[*userID]},
                                                 {"uris", Value(std::move(answeredURIs))},
                                                 {"next-hbi", kNextHeartbeatSeconds}});
    }
    ValueDictionary storedService{{"service", *name}, {"users", Value(std::move(storedUsers))}};
    if (const Value* subServices = service.find("sub-services"); subServices && subServices->arrayValue()) {
      storedService.set("sub-services", *subServices);
    }
    storedServices.emplace_back(std::move(storedService));
    answeredServices.emplace_back(
        ValueDictionary{{"service", *name}, {"status", kStatusSuccess}, {"users", Value(std::move(answeredUsers))}});
  }

  // Nothing is merged from the old registration except the session tokens carried over above, so a
  // service left out of the request is gone afterwards.
  ValueDictionary registration{{"push-token", token}, {"push-cert", check.push->certificate},
                               {"services", Value(std::move(storedServices))}, {"date", now_()}};
  for (const char* key : {"device-name", "hardware-version", "os-version", "software-version", "language"}) {
    // A field that is missing or not a string is left out without an error, and its earlier value
    // is lost with the old registration.
    if (auto text = body.get<std::string>(key)) registration.set(key, *text);
  }
  if (auto data = body.get<ValueDictionary>("private-device-data")) registration.set("private-device-data", *data);
  registrations.set(tokenHex, std::move(registration));
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  // The registration was moved into the section, so it is looked up again there to get the new
  // pairs. The push waits for the save, so other devices hear only of stored changes.
  pushDevicesChanged(token, before, serviceUsersOf(dictionaryAt(registrations, tokenHex)));
  return {200, ValueDictionary{{"status", kStatusSuccess},
                               {"services", Value(std::move(answeredServices))},
                               {"next-hbi", kNextHeartbeatSeconds}}};
}

}  // namespace hvx::directoryd
