#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/RequestSignature.h"
#include "platform/runtime/Queue.h"

namespace platform {
class Timer;
}

namespace hvx::delivery {

class CurlTransfers;
struct AttemptOutcome;

// The HTTP delivery of the running daemon: each message is a POST to the URL its bag key names,
// its body the binary property list of messageBody (gzipped when it wants a compressed body),
// signed for its push identity, its users and its own ID certificate (RequestSignature.h).
// Messages leave in the order they were sent, at most maxConcurrentMessages at once; the
// transfers run on libcurl's multi interface on the delivery queue. Formats, error codes and
// retry values: docs/formats.md, "HTTP message delivery".
//
// Every sendMessage completes exactly once, on the main queue, never inside sendMessage (see
// PXMessageDelivery). Every operation runs on the main queue.
class CurlMessageDelivery : public PXMessageDelivery, public std::enable_shared_from_this<CurlMessageDelivery> {
 public:
  // The URL under a bag key, or none.
  using URLLookup = std::function<std::optional<std::string>(const std::string& bagKey)>;

  struct Options {
    // Default: the directory server's bag (type 0), else the messaging service's (type 1).
    URLLookup urlForBagKey;
    // Default: QLMobileNetworkManager's shared instance (off when there is none).
    std::function<bool()> isAirplaneModeEnabled;
    // Default: deliveryQueue().
    platform::Queue queue;
  };

  // Seconds before each managed retry of a connection failure; their count is the number of
  // managed retries.
  static constexpr double kManagedRetryDelays[] = {2, 8};

  // A delivery with the default options. Never null.
  static std::shared_ptr<CurlMessageDelivery> create();
  static std::shared_ptr<CurlMessageDelivery> create(Options options);

  // The one serial queue of every delivery's transfers ("com.vexlo.halvix.http-delivery").
  static platform::Queue deliveryQueue();

  // Completes what is outstanding with PXMessageDeliveryErrorInvalidated.
  ~CurlMessageDelivery() override;

  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  // Completes every outstanding message with PXMessageDeliveryErrorInvalidated and stops its
  // transfer; the delivery stays usable and later messages are sent as usual.
  void invalidate() override;
  // The oldest message in flight, or null.
  std::shared_ptr<HVXBaseMessage> currentMessage() const override;
  // The messages in flight and waiting, in the order they were sent.
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override;

  // Sockets the transfers opened so far. Any thread.
  size_t socketsOpenedForTesting() const;

  explicit CurlMessageDelivery(Options options);  // use create()

 private:
  // A request as the main queue builds it; signed on the delivery queue before each attempt.
  struct PreparedRequest {
    std::string url;
    std::string bagKey;
    std::string queryString;
    bool loopbackOnly = false;
    std::vector<std::string> fixedHeaderLines;
    HVXHTTPHeaders headers;
    hvx::Data body;
    std::optional<RequestSigners> signers;
    double timeout = 0;
  };

  struct Outstanding {
    uint64_t id = 0;
    std::shared_ptr<HVXBaseMessage> message;
    bool started = false;
    std::optional<PreparedRequest> request;
    uint64_t attempt = 0;   // attempts made so far
    uint64_t transferID = 0;  // of the attempt in flight, 0 for none
    int64_t timeoutRetries = 0;
    size_t managedRetries = 0;
    std::shared_ptr<platform::Timer> retryTimer;
  };

  // Starts waiting messages while fewer than maxConcurrentMessages are in flight.
  void pump();
  // Builds the request of a message; the error that completes it instead.
  std::optional<HVXError> prepare(Outstanding& entry) const;
  void sendAttempt(Outstanding& entry);
  void attemptEnded(uint64_t id, uint64_t attempt, AttemptOutcome outcome);
  void retryNow(uint64_t id, uint64_t attempt);
  void complete(uint64_t id, std::optional<HVXError> error, std::optional<hvx::ValueDictionary> response);
  void failOutstanding();
  Outstanding* find(uint64_t id);
  bool wantsManagedRetry(const HVXBaseMessage& message, const Outstanding& entry) const;

  Options options_;
  std::shared_ptr<CurlTransfers> transfers_;
  std::deque<Outstanding> outstanding_;
  uint64_t nextID_ = 1;
  uint64_t nextTransferID_ = 1;
  bool pumping_ = false;
};

}  // namespace hvx::delivery
