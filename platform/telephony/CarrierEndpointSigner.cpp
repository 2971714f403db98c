/*
 * Sends each signing request to a configured HTTP endpoint and turns the reply into a signature or
 * a failure text. A request is checked and encoded on the main queue, started on the signer's
 * serial queue, and its result comes back to the main queue to be judged. Until then its
 * completion waits in a map under a number, which the transfer carries instead of the completion
 * itself. That map is what lets the destructor answer requests whose transfers have not reported.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/delivery/CurlTransfers.h"
#include "platform/delivery/RequestURL.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/runtime/Queue.h"
#include "platform/telephony/CarrierSigner.h"
#include "platform/value/ValueDictionary.h"

namespace platform {
namespace {

constexpr double kCarrierTimeoutSeconds = 30;

// The transfers run on their own serial queue; every answer is handed to the main queue.
class CarrierEndpointSigner final : public CarrierSigner, public std::enable_shared_from_this<CarrierEndpointSigner> {
 public:
  explicit CarrierEndpointSigner(std::optional<std::string> url) : url_(std::move(url)) {
    queue_ = Queue::serial("com.vexlo.telephony.carrier", QualityOfService::Utility, "TelephonyCarrier");
    transfers_ = hvx::delivery::CurlTransfers::create(queue_);
  }
  ~CarrierEndpointSigner() override {
    // Results arriving later find their weak pointer expired and are dropped, so these completions
    // are not run a second time.
    for (auto& [id, completion] : pending_) completion(Answer{std::nullopt, "the telephony service went away"});
    // Moves the signer's reference into a block on the transfers' queue, so it is released there,
    // after the start blocks queued before it.
    if (transfers_) queue_.async([transfers = std::move(transfers_)] {});
  }

  void sign(const std::string& phoneNumber, const hvx::Data& pushToken, Completion completion) override {
    Queue::main().assertCurrent();
    if (!url_) return fail(std::move(completion), "no carrier endpoint is configured (CarrierURL)");
    if (!transfers_) return fail(std::move(completion), "libcurl refused a multi handle");
    hvx::delivery::TransferRequest request;
    request.url = *url_;
    switch (hvx::delivery::classifyRequestURL(request.url)) {
      case hvx::delivery::RequestURLSecurity::https:
        break;
      case hvx::delivery::RequestURLSecurity::loopbackHTTP:
        // Plain http goes out with this flag set; a result marked refusedAddress becomes its own
        // failure in answerOf.
        request.loopbackOnly = true;
        break;
      case hvx::delivery::RequestURLSecurity::refused:
        return fail(std::move(completion), "the carrier endpoint is neither https nor http to loopback");
    }
    hvx::PlistEncodeResult body = hvx::BinaryPlistWriter::encode(hvx::Value(
        hvx::ValueDictionary{{"phone-number", hvx::Value(phoneNumber)}, {"push-token", hvx::Value(pushToken)}}));
    if (!body) return fail(std::move(completion), "the request does not encode");
    request.body = std::move(*body.bytes);
    // In a libcurl header list a name with nothing after the colon removes that header, so no
    // "Expect: 100-continue" is sent.
    request.headerLines = {"Content-Type: application/x-vexlo-plist", "Expect:"};
    request.timeoutSeconds = kCarrierTimeoutSeconds;

    const uint64_t id = nextID_++;
    // From here on the request is answered by finish or by the destructor; the early returns above
    // use fail and never enter the map.
    pending_.emplace(id, std::move(completion));
    // Weak, so a running transfer does not keep the signer alive and hold back its destructor.
    std::weak_ptr<CarrierEndpointSigner> weak = weak_from_this();
    queue_.async([transfers = transfers_, id, request = std::move(request), weak, number = phoneNumber]() mutable {
      transfers->start(id, std::move(request), [id, weak, number](hvx::delivery::TransferResult result) {
        Queue::main().async([id, weak, number, result = std::move(result)] {
          if (auto signer = weak.lock()) signer->finish(id, answerOf(result, number));
        });
      });
    });
  }

 private:
  // Posts the completion instead of calling it, so the caller never sees it run inside sign. It
  // uses nothing of the signer and still runs if the signer is gone by then.
  static void fail(Completion completion, std::string why) {
    Queue::main().async([completion = std::move(completion), why = std::move(why)]() mutable {
      completion(Answer{std::nullopt, why});
    });
  }

  static Answer answerOf(const hvx::delivery::TransferResult& result, const std::string& number) {
    if (result.timedOut) return {std::nullopt, "the carrier did not answer in time"};
    if (result.refusedAddress) return {std::nullopt, "the carrier endpoint is not a loopback address"};
    if (result.code != CURLE_OK) return {std::nullopt, "the carrier could not be reached: " + result.errorText};
    if (result.httpStatus != 200) return {std::nullopt, "the carrier answered HTTP " + std::to_string(result.httpStatus)};
    hvx::PlistDictionaryResult answer = hvx::decodeBinaryPlistDictionary(result.body);
    if (!answer) return {std::nullopt, "the carrier's answer is not a property-list dictionary"};
    const hvx::Value all(*answer.dictionary);
    // An empty optional compares unequal to 0, so a missing status fails just like a status of 1.
    if (all.get<int64_t>("status") != 0) return {std::nullopt, "the carrier's answer has no status 0"};
    if (all.get<std::string>("phone-number") != number) return {std::nullopt, "the carrier signed another number"};
    std::optional<hvx::Data> signature = all.get<hvx::Data>("signature");
    if (!signature || signature->empty()) return {std::nullopt, "the carrier's answer has no signature"};
    return {std::move(signature), {}};
  }

  void finish(uint64_t id, Answer answer) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    Completion completion = std::move(found->second);
    // Erased before the call: the completion may call sign again, which adds to this map.
    pending_.erase(found);
    completion(std::move(answer));
  }

  const std::optional<std::string> url_;
  Queue queue_;
  std::shared_ptr<hvx::delivery::CurlTransfers> transfers_;
  std::map<uint64_t, Completion> pending_;
  uint64_t nextID_ = 1;
};

}  // namespace

// The signer must be owned by a shared_ptr, since sign relies on weak_from_this; otherwise the
// weak pointer would be empty and results would be dropped.
std::shared_ptr<CarrierSigner> makeCarrierEndpointSigner(std::optional<std::string> url) {
  return std::make_shared<CarrierEndpointSigner>(std::move(url));
}

}  // namespace platform
