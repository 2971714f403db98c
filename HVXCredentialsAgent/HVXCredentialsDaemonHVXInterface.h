#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialTransport.h"
#include "platform/base/UniqueFunction.h"
#include "platform/client/HVXService.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// A request's result: the response's command, the response and true when it arrived; 0, none
// and false when the request failed. Called exactly once per request, on the main queue.
using HVXCredentialCompletion =
    hvx::UniqueFunction<void(uint32_t command, std::optional<hvx::ValueDictionary> response, bool success)>;

// Where a request of the paired device came from; its answer goes back only to that device.
struct HVXCredentialRequestOrigin {
  uint32_t command = 0;                 // the request's command (odd)
  std::optional<std::string> uniqueID;  // the request's unique ID, copied into the answer
  std::string fromID;                   // the sender ID the message came with
  std::string deviceUniqueID;           // the device that ID names
};

// Serves one request of the paired device (an odd command): reads the decoded request and
// answers it, now or later, with HVXCredentialsDaemonHVXInterface::sendResponse. Main queue.
using HVXCredentialRequestHandler =
    std::function<void(const hvx::ValueDictionary& request, const HVXCredentialRequestOrigin& origin)>;
// Sees one response (an even command) that answers a pending request of this agent, before the
// request's completion gets it (its log line; response 12 hands the device information on).
using HVXCredentialResponseHandler = std::function<void(const hvx::ValueDictionary& response)>;

// The credentials agent's side of the service "com.vexlo.private.ferrix.hvxcredentials": sends a
// message on the active-device or the pairing path, holds messages while the service has no
// account and flushes them once it has one, keeps each request's completion under its unique ID
// in insertion order until its response, its failure or its time-out, and dispatches what the
// paired device sends by command to the registered handlers. Only the active paired device is
// served (command 11: the default paired device), and a response is taken only for a pending
// request of its command. Everything runs on the main queue.
class HVXCredentialsDaemonHVXInterface : public HVXServiceDelegate,
                                         public std::enable_shared_from_this<HVXCredentialsDaemonHVXInterface> {
 public:
  // Held messages beyond this many fail the oldest first.
  static constexpr size_t kMaxHeldMessages = 64;
  // A pending request fails this long after its message's time-out has passed unanswered.
  static constexpr double kResponseTimeoutMargin = 60;

  // The process's interface on the real service, created at the first call; it stays for life.
  static std::shared_ptr<HVXCredentialsDaemonHVXInterface> sharedInstance();
  // An interface on `port` (tests pass a fake; sharedInstance passes the real service's).
  static std::shared_ptr<HVXCredentialsDaemonHVXInterface> create(std::shared_ptr<HVXCredentialsServicePort> port);
  // Fails every pending request (its completion with no response and false) and cancels the
  // time-outs.
  ~HVXCredentialsDaemonHVXInterface() override;

  HVXCredentialsDaemonHVXInterface(const HVXCredentialsDaemonHVXInterface&) = delete;
  HVXCredentialsDaemonHVXInterface& operator=(const HVXCredentialsDaemonHVXInterface&) = delete;

  bool isLocalDevicePresent() const { return true; }

  // ---- the requester ----

  // Sends request `command` (an odd command) with `keys` (the per-command keys; the command and a
  // new unique ID are added here) on the command's path with its transport options. The
  // completion is recorded under the unique ID first; it then runs exactly once: with the
  // response, or failed at once (not a request command, no active device, the service refuses
  // the send, the message cannot be encoded), or failed later (a held message dropped, evicted or
  // refused at its flush; a reported delivery failure under a forced identifier; the time-out).
  // Returns the unique ID.
  std::string sendRequest(uint32_t command, hvx::ValueDictionary keys, HVXCredentialCompletion completion);

  // ---- the responder ----

  // Answers `origin`'s request with `keys` (the response's keys; the response command and the
  // request's unique ID are set here), held or sent on the response's path. The answer goes only
  // while the device that asked is still the target of that path (the active paired device; for
  // response 12 the default paired device); otherwise, or when the send fails, it is dropped
  // with a log line and false is returned. True when sent or held.
  bool sendResponse(const HVXCredentialRequestOrigin& origin, hvx::ValueDictionary keys);

  // The handler of request `command` (odd) or of response `command` (even); a later call replaces
  // it, an empty function removes it. A request without a handler is dropped (logged).
  void setRequestHandler(uint32_t command, HVXCredentialRequestHandler handler);
  void setResponseHandler(uint32_t command, HVXCredentialResponseHandler handler);

  // The device a request of `command` from `fromID` may be served for: the sender's device when
  // it is the active paired device (command 11: the default paired device); none otherwise.
  std::optional<HVXServiceDevice> servableSender(uint32_t command, const std::string& fromID) const;

  // ---- what the service reports (its delegate operations forward here) ----

  // A message of the paired device: decoded (compressed or not), checked and dispatched.
  void incomingDataFromID(const hvx::Data& data, const std::string& fromID);
  // The outcome of an accepted send; a failure fails the pending request of that identifier.
  void didSendWithSuccess(const std::string& identifier, bool success, const std::optional<HVXError>& error);
  // Another paired device became active: held messages are dropped (held requests fail), the
  // acknowledgement is called; pending requests stay.
  void didSwitchActivePairedDevice(const std::string& deviceID, const std::function<void()>& acknowledge);
  // The service's active accounts changed: held messages are sent when there are accounts, else
  // dropped (held requests fail).
  void activeAccountsChanged(bool hasAccounts);

  // HVXServiceDelegate.
  void serviceAccountIncomingDataFromIDContext(HVXService& service, const hvx::client::HVXServiceAccount& account,
                                               const hvx::Data& data, const std::string& fromID,
                                               const hvx::ValueDictionary& context) override;
  void serviceAccountIdentifierDidSendWithSuccessError(HVXService& service,
                                                       const hvx::client::HVXServiceAccount& account,
                                                       const std::string& identifier, bool success,
                                                       const std::optional<HVXError>& error) override;
  void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(HVXService& service, const std::string& deviceID,
                                                              std::function<void()> acknowledge) override;
  void serviceActiveAccountsChanged(HVXService& service,
                                    const std::vector<hvx::client::HVXServiceAccount>& accounts) override;

  // ---- state, for logs and tests ----

  // The pending unique IDs in insertion order, and their description names.
  std::vector<std::string> pendingUniqueIDs() const;
  std::optional<std::string> pendingDescription(const std::string& uniqueID) const;
  size_t heldCount() const { return held_.size(); }

  explicit HVXCredentialsDaemonHVXInterface(std::shared_ptr<HVXCredentialsServicePort> port);

 private:
  struct PendingEntry {
    uint32_t command = 0;  // the request's
    std::string description;
    HVXCredentialCompletion completion;
  };
  struct HeldMessage {
    hvx::ValueDictionary message;
    HVXRemoteCredentialTransport transport;
    std::optional<std::string> forcedIdentifier;
    std::optional<std::string> pendingUniqueID;  // a request's: failed when the record goes unsent
    std::optional<std::string> answersDeviceUniqueID;  // a response's: sent only while this device is the target
  };
  // Sends at once on the transport's path; false when nothing was sent.
  bool sendMessage(const hvx::ValueDictionary& message, const HVXRemoteCredentialTransport& transport,
                   const std::optional<std::string>& forcedIdentifier);
  // Holds the record while the service has no account; true when held.
  bool holdIfNecessary(HeldMessage record);
  // The device a path reaches now: the first active device, or the default paired device.
  std::optional<HVXServiceDevice> targetDevice(HVXRemoteCredentialPath path) const;
  // Calls and removes the pending entry's completion; nothing for an ID not pending.
  void completePending(const std::string& uniqueID, uint32_t command, std::optional<hvx::ValueDictionary> response,
                       bool success);
  void failHeld(HeldMessage& record, const char* why);
  void dispatchRequest(uint32_t command, const hvx::ValueDictionary& message, const std::string& fromID);
  void dispatchResponse(uint32_t command, const hvx::ValueDictionary& message, const std::string& fromID);
  void armTimeout(const std::string& uniqueID, double seconds);

  const std::shared_ptr<HVXCredentialsServicePort> port_;
  std::shared_ptr<HVXService> service_;  // the real service, when sharedInstance made it
  // Insertion-ordered; few entries, so a vector.
  std::vector<std::pair<std::string, PendingEntry>> pending_;
  std::vector<HeldMessage> held_;
  std::map<uint32_t, HVXCredentialRequestHandler> requestHandlers_;
  std::map<uint32_t, HVXCredentialResponseHandler> responseHandlers_;
};
