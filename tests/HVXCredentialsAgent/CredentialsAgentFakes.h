/*
 * Lets tests drive the credentials agent's code with no real service or account stores behind it.
 * A test sets the public answer fields, runs the code, then reads the recorded calls. The port
 * works synchronously: it looks devices up in its list, decodes each accepted message and keeps it
 * with its options. The stores record a call at once, but hand results to completions through the
 * main queue, so the engine has to run before a completion is seen. peerMessage() builds incoming
 * data in the same encoding the port decodes for outgoing messages.
 */
#pragma once

// Fakes for the credentials agent's tests on the test engine: the service port (devices,
// accounts, the messages sent, decoded) and this device's stores (scripted answers, the calls
// made).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsStores.h"
#include "platform/runtime/Queue.h"

namespace hvx::test::credentials {

// A from-ID is "device:" followed by the unique ID, the form deviceForFromID() compares against,
// so each pair has to change together.
inline constexpr const char* kPeerFromID = "device:PEER";
inline constexpr const char* kPeerDeviceID = "PEER";
inline constexpr const char* kOtherFromID = "device:OTHER";
inline constexpr const char* kOtherDeviceID = "OTHER";

// One message handed to the port.
struct SentCredentialMessage {
  // Decoded form of the data; empty when the data could not be decoded.
  hvx::ValueDictionary message;
  std::string destination;
  hvx::ValueDictionary options;
  // The same identifier that was given back to the sender, so a test can refer to this send later.
  std::string identifier;
};

class FakeCredentialsServicePort final : public HVXCredentialsServicePort {
 public:
  FakeCredentialsServicePort() {
    // One device is active and default paired and the other is neither, so a test can tell traffic
    // of the paired device from that of another.
    devicesList = {device(kPeerDeviceID, true, true), device(kOtherDeviceID, false, false)};
  }
  static HVXServiceDevice device(const std::string& id, bool active, bool defaultPaired) {
    HVXServiceDevice made;
    made.uniqueID = id;
    made.isActive = active;
    made.isDefaultPairedDevice = defaultPaired;
    return made;
  }

  bool hasAccounts() const override { return accounts; }
  std::vector<HVXServiceDevice> devices() const override { return devicesList; }
  // Matches the whole prefixed string: "device:PEER" finds PEER, while a bare "PEER" or an
  // unlisted device gives nullopt. The result is a copy, so changing it leaves devicesList as it
  // was.
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override {
    for (const HVXServiceDevice& known : devicesList) {
      if ("device:" + known.uniqueID == fromID) return known;
    }
    return std::nullopt;
  }
  // The unnamed integer argument is neither used nor recorded, so a test cannot check it through
  // this fake.
  bool sendData(const hvx::Data& data, const std::string& destination, int64_t, const hvx::ValueDictionary& options,
                std::string* identifier, std::optional<HVXError>* error) override {
    // A refused send records nothing and leaves the identifier unset, so the next accepted one
    // still takes the next number.
    if (!acceptsSends) {
      if (error) *error = HVXError("com.vexlo.hvx.client", 2);
      return false;
    }
    std::optional<hvx::ValueDictionary> message = HVXRemoteCredentialDecodeMessage(data);
    // Numbered from the count before this send is added: the first is SEND-1, the second SEND-2.
    // Clearing `sent` between steps starts the numbers again at 1.
    const std::string id = "SEND-" + std::to_string(sent.size() + 1);
    sent.push_back({message.value_or(hvx::ValueDictionary{}), destination, options, id});
    if (identifier) *identifier = id;
    return true;
  }

  // The last message sent; an empty one when none was.
  hvx::ValueDictionary lastSent() const { return sent.empty() ? hvx::ValueDictionary{} : sent.back().message; }

  bool accounts = true;
  bool acceptsSends = true;
  std::vector<HVXServiceDevice> devicesList;
  std::vector<SentCredentialMessage> sent;
};

// A message as the paired device's agent sends it.
inline hvx::Data peerMessage(uint32_t command, const std::optional<std::string>& uniqueID, hvx::ValueDictionary keys = {}) {
  // Set after the caller's keys, so `command` wins over a command already among them. Without a
  // uniqueID that key is left as the caller gave it.
  keys.set(std::string(HVXRemoteCredentialKeyCommand), hvx::Value(static_cast<uint64_t>(command)));
  if (uniqueID) keys.set(std::string(HVXRemoteCredentialKeyUniqueID), hvx::Value(*uniqueID));
  return *HVXRemoteCredentialEncodeMessage(keys);
}

class FakeCredentialsStores final : public HVXCredentialsStores {
 public:
  struct Call {
    std::string what;
    std::optional<std::string> profileID;
    std::string username;
    std::string service;
    // The boolean arguments in the order of the call: badPassword, showForgotPassword and, for
    // requestPassword, shouldRememberPassword. Empty for the two fetches.
    std::vector<bool> flags;
  };

  void fetchPassword(const std::optional<std::string>& profileID, const std::string& username,
                     const std::string& service, FetchDone done) override {
    // Both fetches answer with the same fetchResult; only `what` tells them apart in the record.
    calls.push_back({"fetchPassword", profileID, username, service, {}});
    answerLater(fetchResult, std::move(done));
  }
  void fetchAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                      const std::string& service, FetchDone done) override {
    calls.push_back({"fetchAuthToken", profileID, username, service, {}});
    answerLater(fetchResult, std::move(done));
  }
  void requestPassword(const std::string& username, const std::string& service, bool badPassword,
                       bool showForgotPassword, bool shouldRememberPassword, RequestDone done) override {
    calls.push_back({"requestPassword", std::nullopt, username, service, {badPassword, showForgotPassword, shouldRememberPassword}});
    answerLater(requestResult, std::move(done));
  }
  void requestAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                        const std::string& service, bool badPassword, bool showForgotPassword,
                        RequestDone done) override {
    calls.push_back({"requestAuthToken", profileID, username, service, {badPassword, showForgotPassword}});
    answerLater(requestResult, std::move(done));
  }
  void enabledAccounts(const std::vector<std::string>& services, AccountsDone done) override {
    accountQueries.push_back(services);
    std::map<std::string, std::vector<Account>> answer;
    for (const std::string& service : services) {
      // A service with no scripted accounts is left out of the answer altogether, rather than
      // listed with an empty vector.
      if (auto found = accountsByService.find(service); found != accountsByService.end()) answer[service] = found->second;
    }
    platform::Queue::main().async([answer, done = std::move(done)]() mutable { done(answer); });
  }
  std::map<std::string, int64_t> refreshIDStatus(const std::vector<std::string>& destinations, const std::string& service,
                                                 const std::string& listenerID) override {
    // Unlike the other queries this one returns directly, and gives the whole scripted map
    // whichever destinations were asked for.
    idQueries.push_back({destinations, service, listenerID});
    return idStatuses;
  }
  void localDeviceInfo(DeviceInfoDone done) override {
    platform::Queue::main().async([info = localInfo, done = std::move(done)]() mutable { done(info); });
  }
  void setPairedDeviceInfo(const hvx::ValueDictionary& info) override { pairedDeviceInfos.push_back(info); }
  void incomingAccountSyncMessage(const hvx::ValueDictionary& payload) override { syncPayloads.push_back(payload); }

  struct IDQuery {
    std::vector<std::string> destinations;
    std::string service;
    std::string listenerID;
  };

  PXCredentialFetchResult fetchResult;
  PXCredentialRequestResult requestResult;
  std::map<std::string, std::vector<Account>> accountsByService;
  std::map<std::string, int64_t> idStatuses;
  // While unset, localDeviceInfo() completes with nullopt.
  std::optional<hvx::ValueDictionary> localInfo;

  std::vector<Call> calls;
  std::vector<std::vector<std::string>> accountQueries;
  std::vector<IDQuery> idQueries;
  std::vector<hvx::ValueDictionary> pairedDeviceInfos;
  std::vector<hvx::ValueDictionary> syncPayloads;

 private:
  // Completions come later, on the main queue, as the real stores' do.
  template <class Result, class Done>
  static void answerLater(const Result& result, Done done) {
    // The result is copied at the time of the call, so a test may script the next answer without
    // changing one already queued.
    platform::Queue::main().async([result, done = std::move(done)]() mutable { done(result); });
  }
};

}  // namespace hvx::test::credentials
