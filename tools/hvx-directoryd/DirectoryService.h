#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tools/hvx-directoryd/DirectoryAuthority.h"
#include "tools/hvx-directoryd/DirectoryFaults.h"
#include "tools/hvx-directoryd/DirectoryPushSender.h"
#include "tools/hvx-directoryd/DirectoryRequest.h"
#include "tools/hvx-directoryd/DirectoryState.h"
#include "tools/hvx-directoryd/VettingMailDrop.h"

namespace hvx::directoryd {

// What the server sends back for one request: an HTTP status and a property-list dictionary
// (none: an empty body).
struct DirectoryAnswer {
  int httpStatus = 200;
  std::optional<hvx::ValueDictionary> body;
  // Set by a scripted fault: wait this long first, or until released.
  double delaySeconds = 0;
  bool hold = false;
  // Set by a scripted fault: the connection is reset instead of answered.
  bool reset = false;

  static DirectoryAnswer status(int64_t code) { return {200, hvx::ValueDictionary{{"status", code}}}; }
  static DirectoryAnswer badRequest(const std::string& reason) { return {400, hvx::ValueDictionary{{"error", reason}}}; }
};

// The directory server's requests and its admin operations over the state (docs/formats.md,
// "Directory server"). Not locked: the HTTP server calls it under one mutex.
class DirectoryService {
 public:
  static constexpr size_t kMaxLoggedRequests = 1000;
  static constexpr size_t kMaxQueryURIs = 100;

  // `pushAuthority` may be null (no --push-ca). `now` gives seconds since 2001-01-01.
  DirectoryService(DirectoryState& state, const DirectoryAuthority& authority, const PushAuthority* pushAuthority,
                   std::function<double()> now);

  // The request keys the server answers.
  static const std::vector<std::string>& requestKeys();
  static bool isRequestKey(const std::string& key);

  // Bag 0 or 1 with its URLs on `port` and the extra keys given through the admin interface.
  std::optional<hvx::ValueDictionary> bag(int64_t type, uint16_t port);

  // One directory request; records it for the admin interface.
  DirectoryAnswer handle(const DirectoryRequest& request);
  // The carrier endpoint: a signature for {"phone-number", "push-token"}.
  DirectoryAnswer carrierSMS(const hvx::ValueDictionary& body);

  // ---- admin operations; each answers a dictionary or an error ----
  DirectoryAnswer adminStatus(uint16_t port);
  DirectoryAnswer adminAddAccount(const hvx::ValueDictionary& body);
  DirectoryAnswer adminAccounts();
  DirectoryAnswer adminAddHandle(const hvx::ValueDictionary& body);
  DirectoryAnswer adminAddDevice(const hvx::ValueDictionary& body);
  DirectoryAnswer adminRegistrations();
  DirectoryAnswer adminVettingTokens();
  DirectoryAnswer adminRequests(uint64_t since);
  DirectoryAnswer adminSetFault(const hvx::ValueDictionary& body);
  DirectoryAnswer adminFaults();
  DirectoryAnswer adminClearFaults();
  DirectoryAnswer adminSetBagKeys(const hvx::ValueDictionary& body);
  // The registration pushes an operator asks for: re-register (32) and reload the bag (90).
  DirectoryAnswer adminPushReregister(const hvx::ValueDictionary& body);
  DirectoryAnswer adminPushReloadBag(const hvx::ValueDictionary& body);

  // Where the registration pushes of state changes go (--push-server); without one none is made.
  void setPushSink(std::function<void(RegistrationPush)> sink) { pushSink_ = std::move(sink); }
  // Where validate-handle writes the vetting mail of an e-mail handle (--mail-drop); none without.
  void setMailDrop(std::filesystem::path directory) { mailDrop_ = std::move(directory); }

 private:
  using Handler = DirectoryAnswer (DirectoryService::*)(const DirectoryRequest&);
  static const std::map<std::string, Handler>& handlers();

  // ---- the requests ----
  DirectoryAnswer profileAuthenticate(const DirectoryRequest& request);
  DirectoryAnswer profileDefaultInvitationContext(const DirectoryRequest& request);
  DirectoryAnswer profileValidateInvitationContext(const DirectoryRequest& request);
  DirectoryAnswer profileValidateHandle(const DirectoryRequest& request);
  DirectoryAnswer profileLinkHandle(const DirectoryRequest& request);
  DirectoryAnswer profileUnlinkHandle(const DirectoryRequest& request);
  DirectoryAnswer authenticateAccount(const DirectoryRequest& request);
  DirectoryAnswer authenticatePhoneNumber(const DirectoryRequest& request);
  DirectoryAnswer registerDevice(const DirectoryRequest& request);
  DirectoryAnswer getHandles(const DirectoryRequest& request);
  DirectoryAnswer validateCredentials(const DirectoryRequest& request);
  DirectoryAnswer report(const DirectoryRequest& request);
  DirectoryAnswer getDependentRegistrations(const DirectoryRequest& request);
  DirectoryAnswer query(const DirectoryRequest& request);
  DirectoryAnswer adminAccessToken(const DirectoryRequest& request);
  DirectoryAnswer userAccessTokens(const DirectoryRequest& request);
  DirectoryAnswer consentTokens(const DirectoryRequest& request);
  DirectoryAnswer serviceUserID(const DirectoryRequest& request);

  // ---- checks shared by the requests ----
  // The account whose profile ID and token the profile headers carry; null when they do not match.
  hvx::ValueDictionary* profileAccount(const DirectoryRequest& request);
  hvx::ValueDictionary* accountByProfileID(const std::string& profileID);
  hvx::ValueDictionary* accountByLogin(const std::string& login);
  bool accountTokenMatches(const hvx::ValueDictionary& account, const std::string& token) const;
  std::string issueAccountToken(hvx::ValueDictionary& account);
  // A signed request's nonce is fresh and not seen before (and is remembered).
  bool nonceFresh(const hvx::delivery::RequestSignatureCheck& check);
  // The result code refusing a signed request, none when it passes: a valid signature with a
  // fresh nonce; with `needPush`, a push signer whose certificate belongs to the token; with
  // `needUsers`, at least one user, each with a certificate this server issued to that user.
  std::optional<int64_t> refuseSigned(const DirectoryRequest& request, bool needPush, bool needUsers);
  // The push certificate belongs to the push token: the push CA says so, or (without one) it is
  // the certificate the token registered with, or the token has no registration yet.
  bool pushIdentityHolds(const hvx::Data& certificate, const hvx::Data& token);
  bool issuedTo(const hvx::Data& certificate, const std::string& userID, const char* kind) const;
  void recordIssued(const hvx::Data& certificate, const std::string& userID, const char* kind);
  // The URIs a user may register: an account's linked handles and self handle, a phone user's number.
  std::vector<std::string> urisOfUser(const std::string& userID);
  // The self signer of a lookup or report: its registration certificate and URI; none refuses.
  std::optional<int64_t> refuseSelfSigned(const DirectoryRequest& request);
  hvx::Data carrierKey();
  std::optional<hvx::Data> phoneSignature(const std::string& number, const hvx::Data& token);
  bool save();

  // ---- registration pushes ----
  using ServiceUsers = std::set<std::pair<std::string, std::string>>;  // (service, user ID)
  static ServiceUsers serviceUsersOf(const hvx::ValueDictionary* registration);
  // 34 to the other devices of each user that `token` gained or lost on a service.
  void pushDevicesChanged(const hvx::Data& token, const ServiceUsers& before, const ServiceUsers& after);
  // 66 (and for a confirmed e-mail address 64) to the devices of the profile.
  void pushHandlesChanged(const std::string& profileID);
  void pushEmailConfirmed(const std::string& profileID, const std::string& email);
  // Sends `message` to every registered device but `except` that has `userID` on `service`
  // (none: any); how many it went to.
  int64_t pushToDevices(const std::optional<std::string>& userID, const std::optional<std::string>& service,
                        const std::optional<hvx::Data>& except, const hvx::ValueDictionary& message);
  DirectoryAnswer adminPush(const hvx::ValueDictionary& body, hvx::ValueDictionary message);

  // ---- the record of requests and the faults ----
  void record(const DirectoryRequest& request, const DirectoryAnswer& answer);
  void applyFault(const DirectoryRequest& request, DirectoryAnswer& answer);

  DirectoryState& state_;
  const DirectoryAuthority& authority_;
  const PushAuthority* pushAuthority_;
  std::function<double()> now_;
  DirectoryFaults faults_;
  std::map<std::string, double> seenNonces_;  // nonce (hex) to its date
  std::deque<hvx::Value> requests_;
  uint64_t sequence_ = 0;
  std::function<void(RegistrationPush)> pushSink_;
  std::optional<std::filesystem::path> mailDrop_;
};

}  // namespace hvx::directoryd
