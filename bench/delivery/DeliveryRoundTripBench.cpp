// A signed id-register round trip through the libcurl delivery (build, sign, send on the
// delivery queue, answer decoded, completion on the main queue) against a raw libcurl POST of
// the same bytes to the same loopback responder, interleaved in each iteration and reported as
// a ratio. Signed as the registration center signs it (the push identity and two users, whose
// RSA signatures dominate), and signed by the push identity alone (the transport's own share).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/crypto/RegistrationKeyPair.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/log/Logger.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Engine.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TestCertificates.h"

namespace {

// Times the same registration request sent by CurlMessageDelivery and by a bare curl handle, both
// to one responder held in a shared Fixture. roundTrips first makes one untimed delivery, and
// captureRawRequest loads what the responder received into the raw handle. Only then can rawPost
// run, since the capture is what gives the handle its URL, headers and body. Each iteration then
// does one deliver and one rawPost, adding their times to separate sums.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Fixture {
  Fixture() {
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    responder.answer("id-register", {200, hvx::test::statusDictionaryPlist(0), {}, false, 0, false});
    hvx::delivery::CurlMessageDelivery::Options options;
    // Sends the delivery's URL lookups to the loopback responder. The lambda keeps `this`, so the
    // Fixture must stay in place while the delivery can still call it.
    options.urlForBagKey = [this](const std::string& key) -> std::optional<std::string> { return responder.url(key); };
    options.isAirplaneModeEnabled = [] { return false; };
    delivery = hvx::delivery::CurlMessageDelivery::create(std::move(options));
    raw = curl_easy_init();
  }
  ~Fixture() {
    // The handle goes first because it still points at the header list, which libcurl does not
    // copy.
    curl_easy_cleanup(raw);
    curl_slist_free_all(rawHeaders);
  }

  std::shared_ptr<HVXRegistrationMessage> message(bool withUsers) const {
    auto m = std::make_shared<HVXRegistrationMessage>();
    m->setPushToken(hvx::Data(32, 0x42));
    m->setPushCertificate(push->certificate());
    m->setPushPrivateKey(push->privateKey());
    m->setServices(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"service", hvx::Value("com.vexlo.torvik")}})});
    m->setHardwareVersion("HW1,2");
    m->setOsVersion("Linux,12,A100");
    m->setSoftwareVersion("A100");
    m->setProtocolVersion("1");
    if (withUsers) {
      // The ID must be the one firstCertificate was made for; the same pairing holds for the
      // second user.
      m->addAuthUserIDCertificatePrivateKeyPublicKey("D:1001", firstCertificate, first.privateKey(), first.publicKey());
      m->addAuthUserIDCertificatePrivateKeyPublicKey("P:+41441234567", secondCertificate, second.privateKey(),
                                                     second.publicKey());
    }
    return m;
  }

  // One round trip through the delivery; false when it did not complete.
  bool deliver(const std::shared_ptr<HVXRegistrationMessage>& m) {
    bool done = false;
    // The completion's arguments are ignored, so true means that it ran, not that the registration
    // succeeded.
    m->setCompletionBlock([&](auto&&...) { done = true; });
    delivery->sendMessage(m);
    return platform::Engine::current().runUntil([&] { return done; }, 10);
  }

  // The bytes of the last request the responder received, as a raw POST.
  void captureRawRequest() {
    // back() needs at least one received request, which is why roundTrips delivers once before
    // calling this.
    const hvx::test::LoopbackResponder::Request request = responder.requests().back();
    rawBody = request.body;
    // Both benchmarks share the Fixture, so a list from an earlier capture may still be here.
    curl_slist_free_all(rawHeaders);
    rawHeaders = nullptr;
    for (const auto& [name, value] : request.headers) {
      // libcurl supplies Host, Content-Length and Accept itself, and the address and port entries
      // describe the connection, not the request. The match is exact, so it relies on lower-case
      // names.
      if (name == "host" || name == "content-length" || name == "accept" || name == "remote_addr" ||
          name == "remote_port" || name == "local_addr" || name == "local_port") {
        continue;
      }
      rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
    }
    // An empty value removes the header. Otherwise libcurl may add "Expect: 100-continue" to a
    // larger POST and wait for the reply before sending the body.
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");
    url = responder.url("id-register");
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the bytes, so rawBody must stay unchanged until
    // the next capture. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(raw, CURLOPT_POSTFIELDS, rawBody.data());
    curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rawBody.size()));
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, rawHeaders);
    // discard returns the full byte count because libcurl takes any smaller number as a write
    // error.
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns off proxies, including one set in the environment.
    curl_easy_setopt(raw, CURLOPT_PROXY, "");
  }

  // An HTTP error status still counts as success here; only a failed transfer returns false.
  bool rawPost() { return curl_easy_perform(raw) == CURLE_OK; }

  hvx::test::LoopbackResponder responder;
  std::shared_ptr<const hvx::FakePushIdentity> push = hvx::FakePushIdentity::generate();
  hvx::crypto::RegistrationKeyPair first = hvx::crypto::RegistrationKeyPair::generate().value();
  hvx::crypto::RegistrationKeyPair second = hvx::crypto::RegistrationKeyPair::generate().value();
  // Members are initialized in declaration order, so the key pairs must stay above the
  // certificates made from them.
  hvx::Data firstCertificate = hvx::test::selfSignedCertificate(first.privateKey(), "D:1001");
  hvx::Data secondCertificate = hvx::test::selfSignedCertificate(second.privateKey(), "P:+41441234567");
  std::shared_ptr<hvx::delivery::CurlMessageDelivery> delivery;
  CURL* raw = nullptr;
  curl_slist* rawHeaders = nullptr;
  std::string rawBody;
  std::string url;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the run: the delivery queue outlives main
  return *f;
}

void roundTrips(benchmark::State& state, bool withUsers) {
  Fixture& f = fixture();
  if (!f.responder.started() || !f.deliver(f.message(withUsers))) {
    state.SkipWithError("the responder did not answer");
    return;
  }
  // Repeated for each benchmark, since the body depends on withUsers.
  f.captureRawRequest();
  double deliverySeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    // Made before the clock is read, so filling in the message is not counted as delivery time.
    std::shared_ptr<HVXRegistrationMessage> m = f.message(withUsers);
    double start = platform::Clock::monotonicNow();
    if (!f.deliver(m)) {
      state.SkipWithError("a delivery did not complete");
      return;
    }
    deliverySeconds += platform::Clock::monotonicNow() - start;
    start = platform::Clock::monotonicNow();
    if (!f.rawPost()) {
      state.SkipWithError("the raw POST failed");
      return;
    }
    rawSeconds += platform::Clock::monotonicNow() - start;
  }
  const double n = static_cast<double>(state.iterations());
  // Mean per round trip: 0.6 s over 300 iterations gives 2000 us. The ratio can use the plain sums
  // because n cancels out. The benchmark's own time column covers both halves together, so these
  // counters are the figures to compare.
  state.counters["delivery_us"] = deliverySeconds / n * 1e6;
  state.counters["raw_curl_us"] = rawSeconds / n * 1e6;
  state.counters["ratio"] = deliverySeconds / rawSeconds;
}

void BM_SignedRegisterPushIdentityAndTwoUsers(benchmark::State& state) { roundTrips(state, true); }
BENCHMARK(BM_SignedRegisterPushIdentityAndTwoUsers)->Iterations(300)->UseRealTime();

void BM_SignedRegisterPushIdentityOnly(benchmark::State& state) { roundTrips(state, false); }
BENCHMARK(BM_SignedRegisterPushIdentityOnly)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
