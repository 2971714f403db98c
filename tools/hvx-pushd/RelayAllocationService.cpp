/*
 * Answers relay allocation requests with pushes: a session for each recipient, announced to the
 * recipient and to the sender, or a status push to the sender. handle() checks the request,
 * makeSessions() has hvx-relayd make the sessions on a global queue, and answer() runs back on the
 * push server's queue. allocations_ links the two ends of a session's life: answer() records its
 * token, key and expiry, and checkExisting() tests a later request against them. makeSessions()
 * must stay away from that map, since it runs on another queue.
 */
#include "tools/hvx-pushd/RelayAllocationService.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/crypto/Digest.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "tools/hvx-relayd/RelaydAdminClient.h"
#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::pushd {
namespace {

// The relay software version the responses carry ("qswv").
const hvx::Data kRelayAllocationSoftwareVersion{0, 0, 0, 1};

std::string relayAllocationTokenText(const hvx::Data& token) { return hvx::truncatedLoggingStringForBytes(token); }

int relayAllocationHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID text (hyphens skipped); none when it is not one.
std::optional<hvx::Data> relayAllocationUUIDBytes(const std::string& text) {
  hvx::Data bytes;
  // Holds the first digit of a pair, or -1 between pairs. For "3f" it becomes 3, then 3 * 16 + 15
  // = 63 is stored.
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    const int digit = relayAllocationHexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit still pending means an odd count: 33 digits would give 16 bytes and one left over,
  // which the size check alone would let through.
  if (high >= 0 || bytes.size() != 16) return std::nullopt;
  return bytes;
}

}  // namespace

// Works in stages, each answering what it can settle: an unreadable body, then an existing
// allocation whose proof fails, then single recipients. Only the recipients left after that go to
// hvx-relayd.
void RelayAllocationService::handle(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) {
  RelayAllocationReading reading = readRelayAllocationRequest(send.body);
  if (!reading.request) {
    QLLog("Relay allocation request %d from %@ refused with %d: %@", send.id, relayAllocationTokenText(sender),
          reading.status, reading.reason);
    // With no readable recipient a single status without "p" is pushed, so the sender still gets
    // an answer.
    if (reading.recipients.empty()) return pushStatus(server, sender, reading.status, std::nullopt);
    for (const hvx::Data& recipient : reading.recipients) pushStatus(server, sender, reading.status, recipient);
    return;
  }
  RelayAllocationRequest request = std::move(*reading.request);
  if (request.existing) {
    // Zero means the proof holds, and the request then goes on like one without an existing
    // allocation, with a new session for each recipient. Any other value is the status that
    // refuses the whole request.
    if (const int64_t status = checkExisting(*request.existing, server.serverTimeMilliseconds())) {
      QLLog("Relay allocation request %d from %@ refused with %d: the existing allocation's proof does not hold",
            send.id, relayAllocationTokenText(sender), status);
      for (const hvx::Data& recipient : request.recipients) pushStatus(server, sender, status, recipient);
      return;
    }
  }
  // Recipients scripted to fail, or unknown to this server, get their status now.
  std::vector<hvx::Data> allocated;
  // Recipients fare separately here. Of three, one scripted to fail and one unknown, the sender
  // gets two status pushes and the third still gets a session. A scripted status wins over the
  // check for an unknown token.
  for (const hvx::Data& recipient : request.recipients) {
    const PushFaults faults = server.faultsFor(recipient);
    if (faults.relayStatus) {
      QLLog("Relay allocation for %@ answered %d by the admin interface", relayAllocationTokenText(recipient),
            *faults.relayStatus);
      pushStatus(server, sender, *faults.relayStatus, recipient);
    } else if (!server.knowsToken(recipient)) {
      pushStatus(server, sender, RelayAllocationStatus::kBadRequest, recipient);
    } else {
      allocated.push_back(recipient);
    }
  }
  if (allocated.empty()) return;
  QLLog("Relay allocation request %d from %@ for %d recipients", send.id, relayAllocationTokenText(sender),
        static_cast<int64_t>(allocated.size()));

  // The relay server's admin requests block: they are made off the push server's queue, and
  // the answers are pushed from it.
  std::weak_ptr<RelayAllocationService> weakService = weak_from_this();
  // Weak references, so that a waiting request keeps neither object alive; both are locked again
  // on the server's queue because either may be gone by then. weak_from_this() needs the objects
  // to be owned by a shared_ptr, as runPushd makes them.
  std::weak_ptr<PushServer> weakServer = server.weak_from_this();
  platform::Queue queue = server.queue();
  platform::Queue::global().async([weakService, weakServer, queue, sender, request = std::move(request),
                                   allocated = std::move(allocated)] {
    std::shared_ptr<RelayAllocationService> self = weakService.lock();
    if (!self) return;
    std::string error;
    std::optional<std::vector<MadeSession>> sessions = self->makeSessions(allocated, &error);
    queue.async([weakService, weakServer, sender, request, allocated, sessions = std::move(sessions), error] {
      std::shared_ptr<RelayAllocationService> service = weakService.lock();
      std::shared_ptr<PushServer> pushServer = weakServer.lock();
      if (!service || !pushServer) return;
      // One failed session fails all of `allocated`. Recipients answered earlier in handle() are
      // not in that list, so they do not get a second status.
      if (!sessions) {
        QLWarn("Relay sessions could not be made: %@", error);
        for (const hvx::Data& recipient : allocated) {
          service->pushStatus(*pushServer, sender, RelayAllocationStatus::kServerInternalError, recipient);
        }
        return;
      }
      service->answer(*pushServer, sender, request, *sessions);
    });
  });
}

// Returns 0 when the existing allocation holds, else the status to push. The signature has to be
// the HMAC-SHA256 of the token under the key recorded for it, 32 bytes, which is the length the
// reader demands of "txs".
int64_t RelayAllocationService::checkExisting(const RelayAllocationRequest::Existing& existing, int64_t now) const {
  auto found = allocations_.find(existing.token);
  if (found == allocations_.end()) return RelayAllocationStatus::kBadSessionToken;
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> proof = hvx::crypto::hmacSHA256(found->second.key, existing.token);
  if (!proof || proof.value() != existing.signature) return RelayAllocationStatus::kBadSessionToken;
  // Comes after the proof, so a wrong signature on an expired token is answered kBadSessionToken.
  // An expiry equal to `now` already counts as expired.
  if (found->second.expiresAt <= now) return RelayAllocationStatus::kExpiredSessionToken;
  return 0;
}

// Makes one session per recipient, in their order, all with the same relay address and UDP port.
// It blocks on each request and reads no member but relayState_, which is what lets it run off the
// server's queue. When one session fails, none are returned.
std::optional<std::vector<RelayAllocationService::MadeSession>> RelayAllocationService::makeSessions(
    const std::vector<hvx::Data>& recipients, std::string* error) const {
  std::optional<hvx::relayd::RelaydAdminClient> admin =
      hvx::relayd::RelaydAdminClient::forStateDirectory(relayState_, error);
  std::optional<hvx::relayd::RelaydStateDirectory::Ports> ports =
      hvx::relayd::RelaydStateDirectory::readPorts(relayState_);
  if (!admin || !ports) return std::nullopt;
  hvx::Data address(4);
  if (inet_pton(AF_INET, ports->address.c_str(), address.data()) != 1) {
    *error = "hvx-relayd listens on " + ports->address + ", not an IPv4 address";
    return std::nullopt;
  }
  std::vector<MadeSession> made;
  for (const hvx::Data& recipient : recipients) {
    hvx::tools::AdminClient::Reply reply = admin->post("/admin/sessions", {});
    const hvx::Value* id = reply.body.find("id");
    const hvx::Value* token = reply.body.find("token");
    const hvx::Value* key = reply.body.find("key");
    std::optional<hvx::Data> sessionID = id && id->stringValue() ? relayAllocationUUIDBytes(*id->stringValue()) : std::nullopt;
    // Each value is tested for being there and for its kind before it is dereferenced below; an
    // answer that succeeded but lacks one is a failure too.
    if (!reply.ok() || !sessionID || !token || !token->dataValue() || !key || !key->dataValue()) {
      *error = "hvx-relayd did not make a session: " + (reply.ok() ? std::string("an answer without its values") : reply.error);
      return std::nullopt;
    }
    made.push_back(MadeSession{recipient, *sessionID, *token->dataValue(), *key->dataValue(), address, ports->udp});
  }
  return made;
}

// Records each session and pushes its response to both sides. With two recipients the sender gets
// two responses, each with its own session and a "qal" of one entry, while each recipient gets
// only its own.
void RelayAllocationService::answer(PushServer& server, const hvx::Data& sender, const RelayAllocationRequest& request,
                                    const std::vector<MadeSession>& sessions) {
  const int64_t now = server.serverTimeMilliseconds();
  // Computed once, so all sessions of a request expire together. It is in milliseconds of the
  // server's clock, the same clock handle() passes to checkExisting().
  const int64_t expiry = now + kLifetimeMilliseconds;
  for (const MadeSession& session : sessions) {
    // Recorded before the pushes and whatever the faults say, so a token that reaches a client can
    // already be proved in a later request.
    allocations_[session.token] = Allocation{session.key, expiry};
    const PushFaults faults = server.faultsFor(session.recipient);
    const int copies = faults.relayDuplicateResponse ? 2 : 1;
    hvx::ValueDictionary response{{"c", kAllocateCommand},
                                  {"U", request.requestID},
                                  {"qids", request.sessionID},
                                  {"txsi", session.sessionID},
                                  {"txst", session.token},
                                  {"txsk", session.key},
                                  {"txip", session.address},
                                  {"txp", session.port},
                                  {"qe", expiry},
                                  {"qai", request.appID},
                                  {"qswv", kRelayAllocationSoftwareVersion}};
    hvx::ValueDictionary toRecipient = response;
    // The two sides differ in how they name each other: the recipient finds the sender's token in
    // "t", the sender finds the recipient's in "qal".
    toRecipient.set("t", sender);
    pushTo(server, session.recipient, toRecipient, copies);
    // Only the sender's response is withheld, since the recipient's was pushed just above; the
    // loop then goes on to the next session.
    if (faults.relayWithholdResponse) {
      QLLog("Relay allocation response for %@ withheld by the admin interface", relayAllocationTokenText(session.recipient));
      continue;
    }
    hvx::ValueDictionary toSender = response;
    if (!faults.relayWithoutStatusList) {
      toSender.set("qal", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"t", session.recipient}})}));
    }
    pushTo(server, sender, toSender, copies);
  }
}

// The push goes to the sender; `recipient` only names, in "p", whom the status is about, and "p"
// is left out when there is none.
void RelayAllocationService::pushStatus(PushServer& server, const hvx::Data& sender, int64_t status,
                                        const std::optional<hvx::Data>& recipient) const {
  hvx::ValueDictionary message{{"c", kStatusCommand}, {"s", status}};
  if (recipient) message.set("p", hvx::ValueDictionary{{"t", *recipient}});
  pushTo(server, sender, message, 1);
}

// Injects the message once per copy. A push that is not stored is logged and the next copy still
// tried; callers are not told, so one lost push does not stop the answers to others.
void RelayAllocationService::pushTo(PushServer& server, const hvx::Data& token, const hvx::ValueDictionary& message,
                                    int copies) const {
  for (int copy = 0; copy < copies; ++copy) {
    int64_t id = 0;
    const PushServer::InjectOutcome outcome = server.injectPush(token, kTopic, message, &id);
    if (outcome != PushServer::InjectOutcome::stored) {
      QLWarn("A relay service push for %@ was not stored", relayAllocationTokenText(token));
    }
  }
}

}  // namespace hvx::pushd
