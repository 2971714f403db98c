#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

class HVXIDQueryMessage;
class QLPowerAssertion;
class QLTimer;

namespace hvx::encryption {

// One request waiting in the peer-ID manager's query queue. Its log form is the dictionary of
// the keys "URIs", "FromIdentity", "FromURI", "FromService", "ForSending" and "forRefresh"
// (docs/formats.md, "ID query"), with the handles and the certificate truncated.
struct PendingPeerQuery {
  std::vector<std::string> URIs;  // as the caller gave them
  Value fromIdentity;             // the sender's registration certificate
  std::string fromURI;
  std::string service;
  bool forSending = false;
  bool forRefresh = false;

  std::string description() const;
};

// One dequeued request from the building of its message to its final report: shared by every
// attempt of that message. Main queue.
struct PeerQuerySet {
  PeerQuerySet();
  ~PeerQuerySet();

  uint64_t id = 0;
  bool allNetworkFailures = true;
  int64_t networkFailureCount = 0;
  bool entirelyOffline = true;
  std::optional<ValueDictionary> uriToError;  // URI -> error in its dictionary form
  int64_t retries = 0;
  int64_t badSignatureRetries = 0;
  std::unique_ptr<QLPowerAssertion> powerAssertion;

  // Fixed at dequeue.
  double startTime = 0;  // monotonic seconds
  std::string loggableURIs;
  std::string fromURI;
  std::string service;
  Value fromIdentity;
  std::string fastDormancyToken;
  std::vector<std::string> requestedURIs;
  std::vector<std::string> urisToQuery;
  bool forSending = false;
  bool hasNonEmail = false;
  bool hasEmail = false;

  std::shared_ptr<HVXIDQueryMessage> message;
  std::shared_ptr<QLTimer> retryTimer;
};

// The retry interval of retry `retry` (1, 2, ...): max(B, min(M, B * (K * r / 15 + 1))) with
// B/K/M 20/10/120 s offline and 5/3/30 s otherwise.
double peerQueryRetryInterval(int64_t retry, bool offline);

}  // namespace hvx::encryption
