/*
 * Answers invitation commands sent by one device and passes them on to the devices of the invited
 * peers. The work has three stages: lookUp asks the directory or relay server over HTTP,
 * resultWith builds the answer and stores the resulting pushes in pending_ under the send's id,
 * and handle later takes them out and injects them. So a result has to be made before handle runs
 * for the same id. Command 1 finds its recipients through the directory; the other commands carry
 * their recipients' tokens in the body.
 */
#include "tools/hvx-pushd/InvitationService.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/HexData.h"
#include "tools/common/AdminClient.h"
#include "tools/common/ToolStateDirectory.h"
#include "tools/hvx-relayd/RelaydAdminClient.h"
#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::pushd {
namespace {

constexpr size_t kInvitationServiceTokenBytes = 16;
constexpr size_t kInvitationServiceTransactionBytes = 12;
constexpr int64_t kInvitationServiceTurnRelayType = 1;

std::string invitationServiceTokenText(const hvx::Data& token) { return hvx::truncatedLoggingStringForBytes(token); }

// A device's peer ID: its push token in upper-case hexadecimal.
std::string invitationServicePeerID(const hvx::Data& token) {
  return hvx::crypto::hexString(token, hvx::crypto::HexCase::upper);
}

// Reads the port file and the admin token from the directory server's state directory. Either one
// missing counts as no running server.
std::optional<hvx::tools::AdminClient> invitationServiceDirectory(const std::filesystem::path& state,
                                                                  std::string* error) {
  const std::optional<std::string> portText = hvx::tools::ToolStateDirectory::readSmallFile(state / "port");
  const std::optional<std::string> token = hvx::tools::ToolStateDirectory::readAdminToken(state);
  const std::string prefix = "port=";
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix.
  if (!portText || portText->rfind(prefix, 0) != 0 || !token) {
    *error = state.string() + ": no running hvx-directoryd has written its port and admin token here";
    return std::nullopt;
  }
  const std::string digits = portText->substr(prefix.size());
  // At most five digits reach the conversion, so it can neither throw nor overflow. "99999" passes
  // this test and is refused by the range check after it.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    *error = state.string() + ": unreadable port";
    return std::nullopt;
  }
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) {
    *error = state.string() + ": unreadable port";
    return std::nullopt;
  }
  return hvx::tools::AdminClient(static_cast<uint16_t>(port), *token);
}

// Points into body, so the result is valid only while body lives and is unchanged. Null covers
// both a missing key and a value that is not bytes.
const hvx::Data* invitationServiceBytes(const hvx::ValueDictionary& body, std::string_view key) {
  const hvx::Value* value = body.find(key);
  return value ? value->dataValue() : nullptr;
}

}  // namespace

// Copies everything the sender wrote except the keys that address the recipients, so that no
// device is shown the list of the others. The command is set last and replaces any "c" the sender
// put in.
hvx::ValueDictionary invitationServiceForwardedPush(const hvx::ValueDictionary& body, int64_t command) {
  hvx::ValueDictionary push;
  for (const auto& [key, value] : body) {
    if (key == "peers" || key == "target-id" || key == "target-token" || key == "peer-media" || key == "region")
      continue;
    push.set(key, value);
  }
  push.set("c", hvx::Value(command));
  return push;
}

// Exact, case-sensitive comparison with the known topics, for commands 1 to 8.
bool InvitationService::takes(const std::string& topic, int64_t command) const {
  if (command < 1 || command > 8) return false;
  return std::any_of(std::begin(kTopics), std::end(kTopics), [&](const char* name) { return topic == name; });
}

// Walks the directory's registrations down through services and users to URIs and returns a device
// for each match. An empty list alone does not tell "nobody registered" from "directory not
// reachable"; only error does.
std::vector<InvitationService::Device> InvitationService::devicesFor(const std::string& service, const std::string& uri,
                                                                     std::string* error) const {
  std::vector<Device> devices;
  std::optional<hvx::tools::AdminClient> directory = invitationServiceDirectory(directoryState_, error);
  if (!directory) return devices;
  const hvx::tools::AdminClient::Reply reply = directory->get("/admin/registrations");
  if (!reply.ok()) {
    *error = "hvx-directoryd answered " + std::to_string(reply.status);
    return devices;
  }
  const hvx::Value all(reply.body);
  // Missing levels read as empty arrays here and below, so an incomplete registration is passed
  // over and does not stop the search.
  for (const hvx::Value& registration : all.get<hvx::Value::Array>("registrations").value_or(hvx::Value::Array{})) {
    // The admin interface shows bytes as hexadecimal text.
    const std::optional<std::string> tokenText = registration.get<std::string>("push-token");
    // A registration without a usable token is skipped, because no push could be addressed to it.
    const std::optional<hvx::Data> token = tokenText ? PXDataFromHexString(*tokenText) : std::nullopt;
    if (!token || token->empty()) continue;
    for (const hvx::Value& entry : registration.get<hvx::Value::Array>("services").value_or(hvx::Value::Array{})) {
      if (entry.get<std::string>("service") != service) continue;
      for (const hvx::Value& user : entry.get<hvx::Value::Array>("users").value_or(hvx::Value::Array{})) {
        for (const hvx::Value& held : user.get<hvx::Value::Array>("uris").value_or(hvx::Value::Array{})) {
          const std::string* text = held.stringValue();
          // The comparison ignores ASCII case, but the device keeps the spelling of the
          // registration, which is later reported as the canonical id.
          if (!text || !hvx::asciiEqualIgnoringCase(*text, uri)) continue;
          devices.push_back(Device{*token, user.get<std::string>("user-id").value_or(""), *text});
        }
      }
    }
  }
  return devices;
}

// Asks the relay server for a new session and packs its address, port and credentials under the
// short keys a push carries. Nothing is returned unless every part is there.
std::optional<hvx::ValueDictionary> InvitationService::relaySession(std::string* error) const {
  std::optional<hvx::relayd::RelaydAdminClient> admin =
      hvx::relayd::RelaydAdminClient::forStateDirectory(relayState_, error);
  std::optional<hvx::relayd::RelaydStateDirectory::Ports> ports =
      hvx::relayd::RelaydStateDirectory::readPorts(relayState_);
  if (!admin || !ports) {
    // Reading the ports reports no reason of its own, so one is supplied here, without overwriting
    // what the admin client already said.
    if (error->empty()) *error = relayState_.string() + ": no ports written";
    return std::nullopt;
  }
  hvx::Data address(4);
  if (inet_pton(AF_INET, ports->address.c_str(), address.data()) != 1) {
    *error = "hvx-relayd listens on " + ports->address + ", not an IPv4 address";
    return std::nullopt;
  }
  const hvx::tools::AdminClient::Reply reply = admin->post("/admin/turn-sessions", {});
  const hvx::Value* connectionID = reply.body.find("connectionID");
  const hvx::Value* token = reply.body.find("token");
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> transaction =
      hvx::crypto::secureRandomBytes(kInvitationServiceTransactionBytes);
  // These pointers refer into the reply and are tested before use. A successful status alone is
  // not enough, hence the separate wording for an answer that lacks its values.
  if (!reply.ok() || !connectionID || !connectionID->dataValue() || !token || !token->dataValue() ||
      !transaction.ok()) {
    *error = "hvx-relayd did not make a TURN-style session: " +
             (reply.ok() ? std::string("an answer without its values") : reply.error);
    return std::nullopt;
  }
  const int64_t port = ports->udp;
  // Both pairs, "h" with "o" and "H" with "O", get the same address and port.
  return hvx::ValueDictionary{{"t", hvx::Value(kInvitationServiceTurnRelayType)},
                              {"k", *connectionID},
                              {"q", hvx::Value(hvx::Data(transaction.value().begin(), transaction.value().end()))},
                              {"r", *token},
                              {"h", hvx::Value(address)},
                              {"o", hvx::Value(port)},
                              {"H", hvx::Value(address)},
                              {"O", hvx::Value(port)}};
}

// Holds all the blocking HTTP work and touches neither pending_ nor the push server, which is what
// lets resultLater run it away from the server's queue. Commands other than 1 and 2 return empty
// lookups at once.
InvitationService::Lookups InvitationService::lookUp(const platform::PushSendFrame& send) const {
  Lookups lookups;
  if (send.command == 1) {
    const hvx::Value* peers = send.body.find("peers");
    for (const hvx::Value& peer : peers && peers->arrayValue() ? *peers->arrayValue() : hvx::Value::Array{}) {
      const std::optional<std::string> rawID = peer.get<std::string>("raw-id");
      // A peer listed twice is looked up once; answerSend finds the stored result for both
      // entries.
      if (!rawID || lookups.devices.count(*rawID)) continue;
      std::string error;
      lookups.devices[*rawID] = devicesFor(send.topic, *rawID, &error);
      // Failures are kept per peer, so one failed lookup does not hide the devices found for the
      // others.
      if (!error.empty()) lookups.deviceErrors[*rawID] = error;
    }
  } else if (send.command == 2 && !relayState_.empty()) {
    lookups.relay = relaySession(&lookups.relayError);
  }
  return lookups;
}

// The direct form: the caller waits while the other servers are asked. resultLater gives the same
// answer without that wait.
InvitationService::Answer InvitationService::resultFor(PushServer& server, const hvx::Data& sender,
                                                       const platform::PushSendFrame& send) {
  return resultWith(server, sender, send, lookUp(send));
}

// Does the slow lookups on a global queue, then returns to the push server's queue to build the
// answer, so that pending_ and the server are used there. The sender and the send are copied,
// because the caller's references may be gone by then.
void InvitationService::resultLater(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send,
                                    Reply reply) {
  // Weak references let the service and the server be destroyed while a lookup is waiting. If
  // either has gone, the task ends and reply is never called.
  std::weak_ptr<InvitationService> weakService = weak_from_this();
  std::weak_ptr<PushServer> weakServer = server.weak_from_this();
  platform::Queue queue = server.queue();
  platform::Queue::global().async([weakService, weakServer, queue, sender, send, reply = std::move(reply)]() mutable {
    std::shared_ptr<InvitationService> self = weakService.lock();
    if (!self) return;
    Lookups lookups = self->lookUp(send);
    // Gives up the strong reference before the second hop, which takes its own if the service
    // still exists.
    self.reset();
    queue.async([weakService, weakServer, sender, send, lookups = std::move(lookups), reply = std::move(reply)] {
      std::shared_ptr<InvitationService> service = weakService.lock();
      std::shared_ptr<PushServer> pushServer = weakServer.lock();
      if (!service || !pushServer) return;
      reply(service->resultWith(*pushServer, sender, send, lookups));
    });
  });
}

// Builds the normal answer first and then lets an injected result code override it, so the
// response dictionary stays as it was and only the code changes.
InvitationService::Answer InvitationService::resultWith(PushServer& server, const hvx::Data& sender,
                                                        const platform::PushSendFrame& send, const Lookups& lookups) {
  const PushFaults faults = server.faultsFor(sender);
  Answer answer = answerSend(server, sender, send, faults.invitationNoPeers, lookups);
  if (faults.invitationResultCode) {
    QLLog("Invitation command %d from %@ answered %d by the admin interface", send.command,
          invitationServiceTokenText(sender), *faults.invitationResultCode);
    answer.code = *faults.invitationResultCode;
    // With any code but 5020 the recipients are emptied, so handle finds the entry, removes it and
    // pushes nothing. With 5020 the list is kept and the pushes still go out.
    if (answer.code != 5020) pending_[send.id].clear();
  }
  return answer;
}

// Stores the pushes for this send in pending_ and returns the answer for the sender; nothing is
// sent yet. The first half serves the commands between devices that already know each other's
// tokens, the second half the initiating command 1.
InvitationService::Answer InvitationService::answerSend(PushServer& server, const hvx::Data& sender,
                                                        const platform::PushSendFrame& send, bool reachNoPeer,
                                                        const Lookups& lookups) {
  const hvx::ValueDictionary& body = send.body;
  std::vector<Recipient> recipients;
  Answer answer;
  if (send.command != 1) {
    // The one peer device a message names, or the peer list's devices.
    hvx::ValueDictionary push = invitationServiceForwardedPush(body, send.command);
    // Set after the copy, so an "I" from the body is replaced by the peer ID of the actual sender.
    push.set("I", hvx::Value(invitationServicePeerID(sender)));
    // The named device and the peer list are combined. Tokens are not checked here; an unknown one
    // shows up as a push that is not stored in handle.
    std::vector<hvx::Data> targets;
    if (const hvx::Data* target = invitationServiceBytes(body, "target-token")) targets.push_back(*target);
    if (const hvx::Value* peers = body.find("peers"); peers && peers->arrayValue()) {
      for (const hvx::Value& peer : *peers->arrayValue()) {
        if (std::optional<hvx::Data> token = peer.get<hvx::Data>("push-token")) targets.push_back(*token);
      }
    }
    if (send.command == 2 && !relayState_.empty()) {
      if (lookups.relay) {
        // Merged before the recipients copy the push, so each of them gets the same relay values
        // that the sender gets in the response.
        for (const auto& [key, value] : *lookups.relay) push.set(key, value);
        answer.response = *lookups.relay;
      } else {
        // The accept is still passed on, only without relay values.
        QLWarn("The accept from %@ gets no relay session: %@", invitationServiceTokenText(sender), lookups.relayError);
      }
    }
    for (const hvx::Data& target : targets) recipients.push_back(Recipient{target, push});
    QLLog("Invitation command %d from %@ on %@ for %d devices", send.command, invitationServiceTokenText(sender),
          send.topic, static_cast<int64_t>(recipients.size()));
    pending_[send.id] = std::move(recipients);
    return answer;
  }

  hvx::Data sessionToken;
  // A session token given by the sender is reused; an absent or empty one is replaced by 16 random
  // bytes.
  if (const hvx::Data* given = invitationServiceBytes(body, "s"); given && !given->empty()) {
    sessionToken = *given;
  } else {
    hvx::crypto::CryptoResult<hvx::crypto::Bytes> random = hvx::crypto::secureRandomBytes(kInvitationServiceTokenBytes);
    if (!random.ok()) {
      QLWarn("No random bytes for an invitation's session token");
      // Returns before pending_ is written, so this send adds no pushes for handle.
      answer.code = 5004;
      return answer;
    }
    sessionToken.assign(random.value().begin(), random.value().end());
  }
  hvx::Value::Array canonicalized;
  const hvx::ValueDictionary base = invitationServiceForwardedPush(body, 1);
  // Remembered because "I" is overwritten with the sender's peer ID below; the original value
  // travels on as "W".
  const std::string* senderURI = body.find("I") ? body.find("I")->stringValue() : nullptr;
  const hvx::Value* peers = body.find("peers");
  for (const hvx::Value& peer : peers && peers->arrayValue() ? *peers->arrayValue() : hvx::Value::Array{}) {
    const std::optional<std::string> rawID = peer.get<std::string>("raw-id");
    if (!rawID) continue;
    auto looked = lookups.devices.find(*rawID);
    auto failed = lookups.deviceErrors.find(*rawID);
    const std::string error = failed == lookups.deviceErrors.end() ? std::string() : failed->second;
    // A peer without a lookup result is treated as one with no devices and adds nothing to either
    // list.
    for (const Device& device : looked == lookups.devices.end() ? std::vector<Device>{} : looked->second) {
      const bool reachable = !reachNoPeer && server.knowsToken(device.token);
      // Every device found is reported to the sender, with status 0 if it can be reached and 1 if
      // not. With three devices of which one is unknown to the server, the answer lists three and
      // two get a push.
      canonicalized.push_back(hvx::Value(hvx::ValueDictionary{{"id", hvx::Value(invitationServicePeerID(device.token))},
                                                              {"push-token", hvx::Value(device.token)},
                                                              {"canonical-id", hvx::Value(device.uri)},
                                                              {"status", hvx::Value(reachable ? 0 : 1)},
                                                              {"protocol-flags", hvx::Value(0)}}));
      if (!reachable) continue;
      // Each device gets its own copy, since "i" holds the user id of the device being addressed.
      hvx::ValueDictionary push = base;
      push.set("s", hvx::Value(sessionToken));
      push.set("i", hvx::Value(device.userID));
      push.set("I", hvx::Value(invitationServicePeerID(sender)));
      if (senderURI) push.set("W", hvx::Value(*senderURI));
      push.set("J", hvx::Value(invitationServicePeerID(sender)));
      recipients.push_back(Recipient{device.token, std::move(push)});
    }
    if (!error.empty()) QLWarn("Invitation peers of %@: %@", QLTruncatedLoggingStringForString(*rawID), error);
  }
  QLLog("Invitation initiate from %@ on %@: %d peers, %d reached", invitationServiceTokenText(sender), send.topic,
        static_cast<int64_t>(canonicalized.size()), static_cast<int64_t>(recipients.size()));
  answer.response = hvx::ValueDictionary{{"s", hvx::Value(sessionToken)},
                                         {"canonicalizedPeers", hvx::Value(std::move(canonicalized))}};
  pending_[send.id] = std::move(recipients);
  return answer;
}

// Sends what the result stage stored under this id. An id without an entry is ignored.
void InvitationService::handle(PushServer& server, const hvx::Data&, const platform::PushSendFrame& send) {
  auto found = pending_.find(send.id);
  if (found == pending_.end()) return;
  std::vector<Recipient> recipients = std::move(found->second);
  // Removed before anything is injected, so a second call for the same id sends nothing twice.
  pending_.erase(found);
  for (Recipient& recipient : recipients) {
    int64_t id = 0;
    const PushServer::InjectOutcome outcome =
        server.injectPush(recipient.token, send.topic, std::move(recipient.push), &id);
    // One push that cannot be stored is only logged; the remaining recipients still get theirs,
    // and the sender's answer does not change.
    if (outcome != PushServer::InjectOutcome::stored) {
      QLWarn("Invitation push %d for %@ not stored", send.command, invitationServiceTokenText(recipient.token));
    }
  }
}

}  // namespace hvx::pushd
