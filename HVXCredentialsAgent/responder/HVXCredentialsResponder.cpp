/*
 * Answers the paired device's requests for credentials, accounts, device information and ID
 * status. install binds a handler to each request command; a handler reads its arguments from the
 * request, asks the stores, and passes the resulting keys to responderAnswer, which sends them to
 * the request's origin. Stores may call back after the handler has returned, so callbacks hold the
 * interface weakly and carry their own copy of the origin. The functions whose names end in
 * ResponseKeys build answers from their arguments alone, without touching the stores or the
 * interface.
 */
#include "HVXCredentialsAgent/responder/HVXCredentialsResponder.h"

#include <string>
#include <utility>
#include <vector>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsDeviceInfoKeys.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace HVXCredentialsResponder {

namespace {

constexpr hvx::LogHandle kResponderLog = OSLogHandleForHVXCategory("HVXCredentialsDaemonHVXInterface");
constexpr hvx::LogHandle kResponderPairingLog = OSLogHandleForHVXCategory("MKPairing");
constexpr hvx::LogHandle kResponderAccountSyncLog = OSLogHandleForHVXCategory("AccountSync");
constexpr hvx::LogHandle kResponderRegistrationLog = OSLogHandleForHVXCategory("Registration");

using Interface = HVXCredentialsDaemonHVXInterface;
using WeakInterface = std::weak_ptr<Interface>;
using Stores = std::shared_ptr<HVXCredentialsStores>;

// A value of a request is taken only when it is of the kind the key holds.
std::optional<std::string> responderString(const hvx::ValueDictionary& request, std::string_view key) {
  const hvx::Value* value = request.find(key);
  if (!value || !value->stringValue()) return std::nullopt;
  // Copies the text, so the result does not depend on the request staying alive.
  return *value->stringValue();
}
// Accepts a boolean or an integer, where 0 is false and any other number true, so 2 reads as true.
// A missing key or a value of another kind reads as false, which makes false the default of every
// flag read this way.
bool responderBool(const hvx::ValueDictionary& request, std::string_view key) {
  const hvx::Value* value = request.find(key);
  if (!value) return false;
  if (std::optional<bool> flag = value->boolValue()) return *flag;
  if (std::optional<int64_t> number = value->int64Value()) return *number != 0;
  return false;
}
std::optional<hvx::Value::Array> responderArray(const hvx::ValueDictionary& request, std::string_view key) {
  const hvx::Value* value = request.find(key);
  if (!value || !value->arrayValue()) return std::nullopt;
  return *value->arrayValue();
}
// Keeps the text elements in their order and drops the others without notice: "a", 7, "b" becomes
// "a", "b". An absent array gives an empty list.
std::vector<std::string> responderStrings(const std::optional<hvx::Value::Array>& array) {
  std::vector<std::string> strings;
  if (!array) return strings;
  for (const hvx::Value& element : *array) {
    if (const std::string* text = element.stringValue()) strings.push_back(*text);
  }
  return strings;
}

// An absent value leaves its key out altogether, so the receiver can tell a missing text from an
// empty one.
void responderSetString(hvx::ValueDictionary& keys, std::string_view key, const std::optional<std::string>& value) {
  if (value) keys.set(std::string(key), hvx::Value(*value));
}

// The keys a fetch and a prompt answer share: the request ID, the account's names and the
// password or token.
template <class Result>
hvx::ValueDictionary responderCredentialKeys(const Result& result) {
  hvx::ValueDictionary keys;
  // The request ID is not an optional like the fields below; being empty is what marks it as
  // absent.
  if (!result.requestID.empty()) keys.set(std::string(HVXRemoteCredentialKeyRequestID), hvx::Value(result.requestID));
  responderSetString(keys, HVXRemoteCredentialKeyUserName, result.username);
  responderSetString(keys, HVXRemoteCredentialKeyService, result.service);
  responderSetString(keys, HVXRemoteCredentialKeyOutServiceID, result.profileID);
  responderSetString(keys, HVXRemoteCredentialKeyOutSelfID, result.selfHandle);
  if (result.passwordOrToken) {
    // From here on the dictionary holds the password or token itself, so it may be logged only
    // through HVXRemoteCredentialLoggableMessage.
    keys.set(std::string(HVXRemoteCredentialKeyPasswordOrToken), hvx::Value(result.passwordOrToken->value()));
  }
  return keys;
}

// If the interface has gone away by the time a store answers, the answer is dropped silently.
void responderAnswer(const WeakInterface& weak, const HVXCredentialRequestOrigin& origin, hvx::ValueDictionary keys) {
  if (std::shared_ptr<Interface> interface = weak.lock()) interface->sendResponse(origin, std::move(keys));
}

// The handlers log their requests through this, so a password or token under its own key stays out
// of the log lines.
hvx::Value responderLoggable(const hvx::ValueDictionary& request) { return HVXRemoteCredentialLoggableMessage(request); }

// 1 and 3: a stored password or token.
void handleFetch(bool password, const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                 const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderLog, password ? "Received fetch password message: %@" : "Received fetch auth token message: %@",
        responderLoggable(request));
  // The profile ID stays optional, so the store can tell none from an empty one. A missing user
  // name or service becomes an empty string, and the fetch goes ahead all the same.
  const std::optional<std::string> profileID = responderString(request, HVXRemoteCredentialKeyProfileID);
  const std::string username = responderString(request, HVXRemoteCredentialKeyUserName).value_or("");
  const std::string service = responderString(request, HVXRemoteCredentialKeyService).value_or("");
  // Captures nothing of the request: both the request and the origin arrive as references that may
  // be gone when the store calls back, so the origin is copied.
  HVXCredentialsStores::FetchDone done = [weak, origin](const PXCredentialFetchResult& result) {
    responderAnswer(weak, origin, fetchResponseKeys(result));
  };
  if (password) {
    stores->fetchPassword(profileID, username, service, std::move(done));
  } else {
    stores->fetchAuthToken(profileID, username, service, std::move(done));
  }
}

// 5 and 7: a prompt on this device.
void handlePrompt(bool password, const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                  const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderLog, password ? "Received request password message: %@" : "Received request auth token message: %@",
        responderLoggable(request));
  const std::string username = responderString(request, HVXRemoteCredentialKeyUserName).value_or("");
  const std::string service = responderString(request, HVXRemoteCredentialKeyService).value_or("");
  const bool badPassword = responderBool(request, HVXRemoteCredentialKeyBadPassword);
  const bool showForgotPassword = responderBool(request, HVXRemoteCredentialKeyShowForgotPassword);
  // Runs only once the prompt has ended, which may take as long as the person does. Holding the
  // interface weakly means that a prompt left waiting does not keep it alive.
  HVXCredentialsStores::RequestDone done = [weak, origin](const PXCredentialRequestResult& result) {
    responderAnswer(weak, origin, promptResponseKeys(result));
  };
  // The two prompts differ in one argument each: only the password prompt reads the remember flag,
  // and only the token prompt reads a profile ID.
  if (password) {
    stores->requestPassword(username, service, badPassword, showForgotPassword,
                            responderBool(request, HVXRemoteCredentialKeyShouldRememberPassword), std::move(done));
  } else {
    stores->requestAuthToken(responderString(request, HVXRemoteCredentialKeyProfileID), username, service, badPassword,
                             showForgotPassword, std::move(done));
  }
}

// 9: the messaging service's accounts.
void handleMessagingAccounts(const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                             const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderLog, "Received fetch Qalmo info message: %@", responderLoggable(request));
  QLLog(kResponderLog, "Fetching All Accounts that support AccountSync: %@", responderLoggable(request));
  const std::string service(HVXServiceNameQalmo);
  // The service name is captured by value, because the callback needs it as the map key and can
  // run after this handler has returned.
  stores->enabledAccounts({service}, [weak, origin, service](std::map<std::string, std::vector<HVXCredentialsStores::Account>> accounts) {
    hvx::Value::Array infos;
    // The map belongs to the callback, so indexing may add to it. A service with no entry reads as
    // an empty list, and the answer then carries an empty array instead of being withheld.
    for (const HVXCredentialsStores::Account& account : accounts[service]) {
      if (account.accountInfo) infos.push_back(hvx::Value(*account.accountInfo));
    }
    hvx::ValueDictionary keys{{std::string(HVXRemoteCredentialKeyQalmoAccountInfo), hvx::Value(std::move(infos))}};
    // Logs a copy; the line after it moves the keys away, so the order of the two matters.
    QLLog(kResponderLog, "Sending Qalmo account info %@", hvx::Value(keys));
    responderAnswer(weak, origin, std::move(keys));
  });
}

// 11: this device's information, on the pairing path; nothing without it.
void handleDeviceInfo(const WeakInterface& weak, const Stores& stores, const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderPairingLog, "Asked to provide my device info to remote device");
  stores->localDeviceInfo([weak, origin](std::optional<hvx::ValueDictionary> info) {
    // None only when the device gave no information. No answer goes out then, not even one that
    // reports a failure.
    std::optional<hvx::ValueDictionary> keys = deviceInfoResponseKeys(info);
    if (!keys) {
      QLLog(kResponderPairingLog, "No device info to send; the request stays unanswered");
      return;
    }
    // The keys are the device's; the log shows which are there, not their bytes.
    std::vector<std::string> present;
    for (const auto& [key, value] : *keys) present.push_back(key);
    QLLog(kResponderPairingLog, "Sending my device info: %@", hvx::Value(hvx::Value::Array(present.begin(), present.end())));
    responderAnswer(weak, origin, std::move(*keys));
  });
}

// 13: an ID-status query run here.
void handleIDQuery(const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                   const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderLog, "Received IDs V2 Query Request message: %@", responderLoggable(request));
  // Both arguments stay optional because absence matters further down: a missing list is logged as
  // an empty value while the query gets an empty vector, and a missing service is not echoed in
  // the answer.
  const std::optional<hvx::Value::Array> ids = responderArray(request, HVXRemoteCredentialKeyIDs);
  const std::optional<std::string> service = responderString(request, HVXRemoteCredentialKeyService);
  QLLog(kResponderLog, "RUNNING REMOTE ID QUERY V2 WITH IDs: %@", ids ? hvx::Value(*ids) : hvx::Value());
  // The statuses come back as the return value, so the answer is built and sent before this
  // handler returns, with no callback involved.
  const std::map<std::string, int64_t> results =
      stores->refreshIDStatus(responderStrings(ids), service.value_or(""), kIDQueryListenerID);
  hvx::ValueDictionary statuses;
  for (const auto& [destination, status] : results) statuses.set(destination, hvx::Value(status));
  QLLog(kResponderLog, "Remote ID Status V2 Query has completed with the following results: %@", hvx::Value(statuses));
  hvx::ValueDictionary keys;
  // Echoes the service only when the request named one, although the query itself was run with an
  // empty string in its place.
  responderSetString(keys, HVXRemoteCredentialKeyService, service);
  // Without statuses the key is left out rather than sent with an empty dictionary. The success
  // flag below is set either way.
  if (!statuses.empty()) keys.set(std::string(HVXRemoteCredentialKeyIdStatusUpdates), hvx::Value(std::move(statuses)));
  keys.set(std::string(HVXRemoteCredentialKeySuccess), hvx::Value(true));
  QLLog(kResponderLog, "Remote IDs Query V2 - Sending results over HVX");
  responderAnswer(weak, origin, std::move(keys));
}

// 15: an account-sync payload for this device's daemon; answered without waiting for it.
void handleAccountSync(const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                       const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderAccountSyncLog, "Received incoming account sync message %@", responderLoggable(request));
  const hvx::Value* payload = request.find(HVXRemoteCredentialKeySyncPayload);
  // Anything but a dictionary under the payload key is treated like a missing payload.
  if (payload && payload->dictionaryValue()) {
    stores->incomingAccountSyncMessage(*payload->dictionaryValue());
  } else {
    QLLog(kResponderAccountSyncLog, "The account sync message carries no payload; nothing handed on");
  }
  // Reached from both branches, so success here acknowledges the message and does not say that a
  // payload was handed on.
  responderAnswer(weak, origin, {{std::string(HVXRemoteCredentialKeySuccess), hvx::Value(true)}});
}

// 17: the accounts of the services named.
void handleAccountsByService(const WeakInterface& weak, const Stores& stores, const hvx::ValueDictionary& request,
                             const HVXCredentialRequestOrigin& origin) {
  QLLog(kResponderLog, "Received fetch Remote Accounts Message: %@", responderLoggable(request));
  // The array is kept as received, since accountMapResponseKeys walks it again for the answer,
  // while the store gets only its text elements. A missing array counts as empty and is answered
  // with an empty map.
  const hvx::Value::Array serviceTypes = responderArray(request, HVXRemoteCredentialKeyServiceTypes).value_or(hvx::Value::Array{});
  QLLog(kResponderLog, "Fetching All Accounts Passed In: %@", hvx::Value(serviceTypes));
  stores->enabledAccounts(responderStrings(serviceTypes),
                          [weak, origin, serviceTypes](std::map<std::string, std::vector<HVXCredentialsStores::Account>> accounts) {
                            // Built from the requested services as well as the accounts found, so
                            // a service the store returned nothing for still appears in the
                            // answer.
                            hvx::ValueDictionary keys = accountMapResponseKeys(serviceTypes, accounts);
                            QLLog(kResponderRegistrationLog,
                                  "FetchRA - Sending my device AccountInfo For services requested: %@", hvx::Value(keys));
                            responderAnswer(weak, origin, std::move(keys));
                          });
}

}  // namespace

hvx::ValueDictionary fetchResponseKeys(const PXCredentialFetchResult& result) { return responderCredentialKeys(result); }

// Adds the flags to the shared keys whatever their values, false included. A cancelled prompt that
// yields no credentials is therefore still a complete answer, with the cancelled flag set to true.
hvx::ValueDictionary promptResponseKeys(const PXCredentialRequestResult& result) {
  hvx::ValueDictionary keys = responderCredentialKeys(result);
  keys.set(std::string(HVXRemoteCredentialKeyWasCancelled), hvx::Value(result.cancelled));
  keys.set(std::string(HVXRemoteCredentialKeyWasSavedInKeychain), hvx::Value(result.remembered));
  keys.set(std::string(HVXRemoteCredentialKeyForgotPasswordClicked), hvx::Value(result.forgotPassword));
  return keys;
}

std::optional<hvx::ValueDictionary> deviceInfoResponseKeys(const std::optional<hvx::ValueDictionary>& info) {
  if (!info) return std::nullopt;
  hvx::ValueDictionary keys;
  for (const HVXCredentialsDeviceInfoKey& pair : HVXCredentialsDeviceInfoKeys()) {
    // Renames the key and copies the value as it is, whatever its kind. Information that holds
    // only a name gives two keys: the device name and the success flag set below.
    if (const hvx::Value* value = info->find(pair.deviceProperty)) keys.set(std::string(pair.messageKey), *value);
  }
  keys.set(std::string(HVXRemoteCredentialKeySuccess), hvx::Value(true));
  return keys;
}

// Walks the requested services, not the accounts found: asking for "a" and "b" with accounts only
// under "a" gives the infos of "a" and an empty array for "b". Elements that are not text get no
// entry.
hvx::ValueDictionary accountMapResponseKeys(const hvx::Value::Array& serviceTypes,
                                            const std::map<std::string, std::vector<HVXCredentialsStores::Account>>& accounts) {
  hvx::ValueDictionary map;
  for (const hvx::Value& element : serviceTypes) {
    const std::string* service = element.stringValue();
    if (!service) continue;
    const bool phoneOnly = *service == kPhoneOnlyAccountService;
    hvx::Value::Array infos;
    if (const auto found = accounts.find(*service); found != accounts.end()) {
      for (const HVXCredentialsStores::Account& account : found->second) {
        // Accounts without info are left out for any service; the type matters only for the
        // phone-only one. Given two accounts with info, of types 0 and 1, that service lists just
        // the first, while another service lists both.
        if (!account.accountInfo || (phoneOnly && account.accountType != 0)) continue;
        infos.push_back(hvx::Value(*account.accountInfo));
      }
    }
    map.set(*service, hvx::Value(std::move(infos)));
  }
  return {{std::string(HVXRemoteCredentialKeyAccountMap), hvx::Value(std::move(map))}};
}

// Registers nothing when either argument is null, so the handlers can use the stores without
// checking them.
void install(const std::shared_ptr<HVXCredentialsDaemonHVXInterface>& interface, std::shared_ptr<HVXCredentialsStores> stores) {
  if (!interface || !stores) return;
  // The interface keeps the handlers, so a strong pointer inside them would form a cycle and the
  // interface would never be freed. The stores are held strongly and live at least as long as the
  // handlers.
  const WeakInterface weak = interface;
  using Handler = void (*)(const WeakInterface&, const Stores&, const hvx::ValueDictionary&, const HVXCredentialRequestOrigin&);
  // Captures by reference, which is fine because it is used only within install. The handler it
  // registers outlives this call and so copies the weak pointer, the stores and the function
  // pointer.
  const auto add = [&](uint32_t command, Handler handler) {
    interface->setRequestHandler(command, [weak, stores, handler](const hvx::ValueDictionary& request,
                                                                  const HVXCredentialRequestOrigin& origin) {
      handler(weak, stores, request, origin);
    });
  };
  // A lambda without captures converts to the plain function pointer Handler. It exists to fix the
  // password flag, since one handler serves both the password and the token command.
  add(kHVXRemoteCredentialCommandFetchPassword,
      [](const WeakInterface& w, const Stores& s, const hvx::ValueDictionary& r, const HVXCredentialRequestOrigin& o) {
        handleFetch(true, w, s, r, o);
      });
  add(kHVXRemoteCredentialCommandFetchAuthToken,
      [](const WeakInterface& w, const Stores& s, const hvx::ValueDictionary& r, const HVXCredentialRequestOrigin& o) {
        handleFetch(false, w, s, r, o);
      });
  add(kHVXRemoteCredentialCommandRequestPassword,
      [](const WeakInterface& w, const Stores& s, const hvx::ValueDictionary& r, const HVXCredentialRequestOrigin& o) {
        handlePrompt(true, w, s, r, o);
      });
  add(kHVXRemoteCredentialCommandRequestAuthToken,
      [](const WeakInterface& w, const Stores& s, const hvx::ValueDictionary& r, const HVXCredentialRequestOrigin& o) {
        handlePrompt(false, w, s, r, o);
      });
  // The signature already matches Handler, so no lambda is needed, as with the last three below.
  add(kHVXRemoteCredentialCommandFetchQLPX, handleMessagingAccounts);
  // The lambda drops the request, because handleDeviceInfo reads no arguments from it.
  add(kHVXRemoteCredentialCommandRequestDeviceInfo,
      [](const WeakInterface& w, const Stores& s, const hvx::ValueDictionary&, const HVXCredentialRequestOrigin& o) {
        handleDeviceInfo(w, s, o);
      });
  add(kHVXRemoteCredentialCommandRequestIDStatus, handleIDQuery);
  add(kHVXRemoteCredentialCommandAccountSyncMessage, handleAccountSync);
  add(kHVXRemoteCredentialCommandFetchRA, handleAccountsByService);
}

}  // namespace HVXCredentialsResponder
