// The libcurl delivery on the test engine against a loopback responder the test starts: the
// request it sends, and every way an answer can fail, each completing once on the main queue.
#include "platform/delivery/CurlMessageDelivery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/gzip/Gzip.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/instances/Instances.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "tests/platform/delivery/CurlDeliveryTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvxtest {
namespace {

using hvx::delivery::CurlMessageDelivery;
using hvx::test::LoopbackResponder;

// Bounds real waiting for socket work. Time-outs and retry delays follow the test clock instead,
// which moves through engine_.advance().
constexpr double kRealSeconds = 10;

// The string is a byte container here, since a binary property list may hold zero bytes. The
// encoder's result is dereferenced unchecked, so pass only values it can encode.
std::string plistText(const hvx::Value& value) {
  hvx::Data bytes = *hvx::BinaryPlistWriter::encode(value).bytes;
  return std::string(bytes.begin(), bytes.end());
}

// Bytes that do not decode, or decode to something other than a dictionary, give an empty
// dictionary. Comparing that with a non-empty body then fails the test instead of crashing it.
hvx::ValueDictionary decodeDictionary(const std::string& bytes) {
  hvx::PlistDecodeResult decoded =
      hvx::BinaryPlistReader::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded || !decoded.value->dictionaryValue()) return {};
  return *decoded.value->dictionaryValue();
}

// A port on 127.0.0.1 that nothing listens on.
int unusedPort() {
  // The zero port in the address asks the kernel to choose a free one, and getsockname() reads the
  // choice back. The socket is closed without ever listening, so a connection there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Joins a test engine, a loopback responder and a delivery. A test builds a message with
// message(), passes it to send(), runs the engine until its Outcome records a completion, then
// checks the Outcome and the requests the responder saw. An Outcome is filled in through a
// reference, so it must outlive the completion of its message.
class CurlMessageDeliveryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so the bodies can rely on the
  // responder, the identity and delivery_.
  void SetUp() override {
    ASSERT_TRUE(responder_.started());
    ASSERT_TRUE(pushIdentity_);
    delivery_ = makeDelivery();
  }

  // The transfers end on the delivery queue, closing their connections before the responder
  // stops (which would otherwise wait out its keep-alive).
  void TearDown() override {
    delivery_.reset();
    engine_.runReady();
  }

  std::shared_ptr<CurlMessageDelivery> makeDelivery() {
    CurlMessageDelivery::Options options;
    // Both lambdas read the fixture when called, so a test can change urls_ or airplaneMode_ after
    // the delivery exists. An entry in urls_ wins; any other key becomes the responder's URL for
    // that same name, which is why answers are registered under bag keys.
    options.urlForBagKey = [this](const std::string& key) -> std::optional<std::string> {
      auto found = urls_.find(key);
      if (found != urls_.end()) return found->second;
      return responder_.url(key);
    };
    options.isAirplaneModeEnabled = [this] { return airplaneMode_; };
    return CurlMessageDelivery::create(std::move(options));
  }

  // Signed by the push identity, so that every request carries a nonce.
  std::shared_ptr<ScriptedMessage> message(Outcome& outcome) {
    auto m = std::make_shared<ScriptedMessage>();
    m->setPushCertificate(pushIdentity_->certificate());
    m->setPushPrivateKey(pushIdentity_->privateKey());
    recordCompletion(m, outcome, sending_);
    return m;
  }

  // sending_ is true only while sendMessage() runs. The completion recorder can thus tell a
  // completion made inside the call from one that came later in its own task.
  void send(const std::shared_ptr<HVXBaseMessage>& m) {
    sending_ = true;
    delivery_->sendMessage(m);
    sending_ = false;
  }

  // Stops at the first completion, so a duplicate could still be waiting in the queue. Tests that
  // must rule one out run the engine again before checking the count.
  bool runUntilCompleted(const Outcome& outcome) {
    return engine_.runUntil([&] { return outcome.calls > 0; }, kRealSeconds);
  }

  // Completed exactly once, on the main queue, in a task of its own.
  static void expectCompletedOnce(const Outcome& outcome) {
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onMainQueue);
    EXPECT_FALSE(outcome.insideSend);
  }

  // ASSERT_TRUE returns from this helper alone: it protects the dereferences below, but the
  // calling test carries on. A failed message must carry neither a result code nor a response.
  static void expectError(const Outcome& outcome, std::string_view domain, int64_t code) {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), domain) << outcome.error->description();
    EXPECT_EQ(outcome.error->code(), code) << outcome.error->description();
    EXPECT_EQ(outcome.resultCode, kPXMessageDeliveryNoResultCode);
    EXPECT_FALSE(outcome.response);
  }

  // Members are destroyed in reverse order, so the engine, declared first, outlives the responder
  // and the delivery that use it.
  platform::TestEngine engine_;
  LoopbackResponder responder_;
  std::shared_ptr<const hvx::FakePushIdentity> pushIdentity_ = hvx::FakePushIdentity::generate();
  std::map<std::string, std::string> urls_;
  bool airplaneMode_ = false;
  bool sending_ = false;
  std::shared_ptr<CurlMessageDelivery> delivery_;
};

TEST_F(CurlMessageDeliveryTest, ARequestIsAPostOfTheBodyWithItsHeadersAndTheAnswerIsRead) {
  // In these initializers the first three values are the status, the body and the content
  // encoding. A true fourth value holds the answer until releaseHeld(), and a true last value
  // drops the connection.
  responder_.answer("id-register", {200, plistText(hvx::Value(hvx::ValueDictionary{
                                               {"status", hvx::Value(0)}, {"next-hbi", hvx::Value(600)}})),
                                    {}, false, 0, false});
  // The delivery gets version 7 while the message carries its own header with 1, so the value
  // received shows which of them wins.
  delivery_->setUserAgent("com.vexlo.invitation-registration");
  delivery_->setProtocolVersion(7);
  Outcome outcome;
  auto m = message(outcome);
  m->body = hvx::ValueDictionary{{"services", hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.torvik")})}};
  m->headers = HVXHTTPHeaders{{"x-ks-client-id", "t:ABC"}, {"x-protocol-version", "1"}};
  // The space must arrive as %20 rather than a plus sign, and the parameters must keep the order
  // given here, which is not alphabetical.
  m->query = HVXQueryStringParameters{{"weight", "light"}, {"n", "a b"}};
  send(m);
  EXPECT_EQ(outcome.calls, 0);
  ASSERT_TRUE(runUntilCompleted(outcome));
  expectCompletedOnce(outcome);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.resultCode, 0);
  // The message's own response handler must run before its completion, so that a completion can
  // use what the handler stored.
  EXPECT_TRUE(outcome.responseHandledFirst);
  EXPECT_EQ(hvx::Value(*m->handled).get<int64_t>("next-hbi"), 600);

  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const LoopbackResponder::Request& request = requests[0];
  EXPECT_EQ(request.path, "id-register");
  EXPECT_EQ(request.queryString, "weight=light&n=a%20b");
  EXPECT_EQ(request.headers.at("user-agent"), "com.vexlo.invitation-registration");
  EXPECT_EQ(request.headers.at("x-protocol-version"), "1") << "the message's own header wins";
  EXPECT_EQ(request.headers.at("x-ks-client-id"), "t:ABC");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-vexlo-plist");
  EXPECT_EQ(request.headers.at("content-encoding"), "gzip");
  // Closes the loop on the body: encoded as a property list, compressed, inflated by the responder
  // and decoded again, it must equal what the message held.
  EXPECT_EQ(decodeDictionary(request.inflatedBody), *m->body);
  // These come from the push certificate and key that message() set.
  EXPECT_TRUE(request.headers.count("x-nonce"));
  EXPECT_TRUE(request.headers.count("x-push-sig"));
  EXPECT_TRUE(delivery_->queuedMessages().empty());
  EXPECT_EQ(delivery_->currentMessage(), nullptr);
}

TEST_F(CurlMessageDeliveryTest, ADeliveryProtocolVersionIsSentWhenTheMessageHasNone) {
  delivery_->setProtocolVersion(7);
  Outcome outcome;
  auto m = message(outcome);
  // Without compression the property list travels as it is, so the raw body is decoded below and
  // no content-encoding header may appear.
  m->compressed = false;
  send(m);
  ASSERT_TRUE(runUntilCompleted(outcome));
  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("x-protocol-version"), "7");
  EXPECT_FALSE(requests[0].headers.count("content-encoding"));
  EXPECT_EQ(decodeDictionary(requests[0].body), *m->body);
}

TEST_F(CurlMessageDeliveryTest, HeadersThatCouldSplitTheRequestAreLeftOut) {
  Outcome outcome;
  auto m = message(outcome);
  // A carriage return and line feed inside a value would end the header line and start a second
  // one, here x-injected. A name with a space is not a valid header name. The last entry tries to
  // replace the content type that describes the delivery's own encoding, and must lose.
  m->headers = HVXHTTPHeaders{{"x-good", "fine"}, {"x-evil", "a\r\nx-injected: 1"}, {"bad name", "x"},
                              {"content-type", "text/plain"}};
  send(m);
  ASSERT_TRUE(runUntilCompleted(outcome));
  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("x-good"), "fine");
  EXPECT_FALSE(requests[0].headers.count("x-evil"));
  EXPECT_FALSE(requests[0].headers.count("x-injected"));
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-vexlo-plist");
}

TEST_F(CurlMessageDeliveryTest, ARegistrationDeliveryLogsItsRequestsWithSecretsTruncated) {
  auto log = std::make_shared<hvx::RecordingLogSink>();
  // Log records reach the recorder while this object is in scope, so it has to stay alive until
  // the sends have completed.
  hvx::ScopedLogSink scoped(log);
  delivery_->setLogToRegistration(true);
  class Unloggable : public ScriptedMessage {
   public:
    bool payloadCanBeLogged() const override { return false; }
  };
  Outcome loggable, unloggable;
  auto a = message(loggable);
  a->headers = HVXHTTPHeaders{{"x-ks-client-id", "t:0123456789ABCDEF"}};
  a->body = hvx::ValueDictionary{{"uri", hvx::Value("mailto:someone.secret@example.com")}, {"n", hvx::Value(42)}};
  // Built by hand because message() makes a plain ScriptedMessage; the completion recorder must
  // therefore be attached here.
  auto b = std::make_shared<Unloggable>();
  recordCompletion(b, unloggable, sending_);
  // The text repeats one eight-character half, and the check below searches for that half, so even
  // a truncated copy in the log would be caught.
  b->body = hvx::ValueDictionary{{"password-like", hvx::Value("hunter22hunter22")}};
  send(a);
  send(b);
  ASSERT_TRUE(engine_.runUntil([&] { return loggable.calls == 1 && unloggable.calls == 1; }, kRealSeconds));
  std::string registrationLog;
  for (const hvx::LogRecord& record : log->records()) {
    // Keeps just the registration records of this category, so text logged elsewhere can neither
    // satisfy nor break the checks.
    if (record.family == hvx::LogFamily::Registration && record.category == "PXMessageDelivery") {
      registrationLog += record.text + "\n";
    }
  }
  EXPECT_NE(registrationLog.find("Sending <ScriptedMessage"), std::string::npos) << registrationLog;
  EXPECT_NE(registrationLog.find("answered with result code"), std::string::npos) << registrationLog;
  // A harmless number must appear in full. This proves that the body was logged at all, without
  // which the checks for absent secrets would pass on an empty log.
  EXPECT_NE(registrationLog.find("\"n\": 42"), std::string::npos) << registrationLog;
  EXPECT_EQ(registrationLog.find("0123456789ABCDEF"), std::string::npos) << "the client ID is truncated";
  EXPECT_EQ(registrationLog.find("someone.secret"), std::string::npos) << "the URI is truncated";
  EXPECT_EQ(registrationLog.find("hunter22"), std::string::npos) << "a body that may not be logged is not";
  EXPECT_NE(registrationLog.find("(not logged)"), std::string::npos);
}

// Answers the responder gives, each completing the message once with a bad-response or
// transport error.
TEST_F(CurlMessageDeliveryTest, FailedAnswersCompleteOnceWithTheirError) {
  // 20 << 20 is 20,971,520 zero bytes, or 20 MiB, which gzip shrinks to a small fraction, so a
  // short answer unfolds into a very large one.
  hvx::Data bombContent(20 << 20, 0);
  hvx::Data bomb = *hvx::gzip::compress(bombContent);
  struct Case {
    const char* name;
    LoopbackResponder::Answer answer;
    std::string_view domain;
    int64_t code;
  };
  // The HTTP 500 case carries a body that would mean success with status 200, so the HTTP status
  // alone must make it fail. The dropped connection is a transport failure and is reported in the
  // URL loading domain, unlike the answers that arrive but cannot be used.
  const Case cases[] = {
      {"HTTP 500", {500, plistText(hvx::Value(hvx::ValueDictionary{{"status", hvx::Value(0)}})), {}, false, 0, false},
       PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorBadResponse},
      {"a body that is not a dictionary", {200, plistText(hvx::Value(hvx::Value::Array{})), {}, false, 0, false},
       PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorBadResponse},
      {"a body that is no property list", {200, "<html>busy</html>", {}, false, 0, false}, PXMessageDeliveryErrorDomain,
       PXMessageDeliveryErrorBadResponse},
      {"a gzip bomb", {200, std::string(bomb.begin(), bomb.end()), "gzip", false, 0, false},
       PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorBadResponse},
      {"a connection dropped before the body", {200, {}, {}, false, 0, true}, kHVXURLLoadingErrorDomain,
       HVXURLLoadingErrorNetworkConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's offset in the array gives each case its own path, case-0 to case-4. This needs
    // c to be a reference into the array, not a copy.
    const std::string path = std::string("case-") + std::to_string(&c - cases);
    responder_.answer(path, c.answer);
    Outcome outcome;
    auto m = message(outcome);
    m->key = path;
    send(m);
    ASSERT_TRUE(runUntilCompleted(outcome));
    // Runs whatever is still queued, so that a second completion would show in the count checked
    // next.
    engine_.runReady();
    expectCompletedOnce(outcome);
    expectError(outcome, c.domain, c.code);
    // A failed answer must not reach the message's response handler.
    EXPECT_FALSE(m->handled);
  }
}

TEST_F(CurlMessageDeliveryTest, NothingListeningIsRetriedTwiceThenCannotConnect) {
  auto log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(log);
  urls_["id-register"] = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/id-register";
  Outcome outcome;
  auto m = message(outcome);
  m->managedRetries = true;
  send(m);
  // The log line shows that the first attempt has failed and its retry is scheduled. Moving the
  // clock earlier would use up the time before the timer existed.
  ASSERT_TRUE(engine_.runUntil([&] { return log->containsText("trying again in 2 s"); }, kRealSeconds));
  EXPECT_EQ(delivery_->socketsOpenedForTesting(), 1u);
  // Brackets the delay: 1.9 s must open no new socket, and 0.1 s more reaches the 2 s at which the
  // second attempt starts.
  engine_.advance(1.9);
  engine_.runReady();
  EXPECT_EQ(delivery_->socketsOpenedForTesting(), 1u) << "not before the delay";
  engine_.advance(0.1);
  ASSERT_TRUE(engine_.runUntil([&] { return log->containsText("trying again in 8 s"); }, kRealSeconds));
  EXPECT_EQ(delivery_->socketsOpenedForTesting(), 2u);
  EXPECT_EQ(outcome.calls, 0);
  engine_.advance(8);
  ASSERT_TRUE(runUntilCompleted(outcome));
  // One socket per attempt: the first, one after 2 s and one after another 8 s make three. The
  // third refusal is then reported instead of retried.
  EXPECT_EQ(delivery_->socketsOpenedForTesting(), 3u);
  expectCompletedOnce(outcome);
  expectError(outcome, kHVXURLLoadingErrorDomain, HVXURLLoadingErrorCannotConnectToHost);
}

TEST_F(CurlMessageDeliveryTest, InAirplaneModeOnlyADeliveryToldToRetriesAConnectionFailure) {
  urls_["id-register"] = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/id-register";
  airplaneMode_ = true;
  for (bool retryInAirplaneMode : {false, true}) {
    SCOPED_TRACE(retryInAirplaneMode ? "retries in airplane mode" : "does not");
    // A new delivery for each pass starts its socket count at zero and takes the retry setting
    // afresh.
    delivery_ = makeDelivery();
    delivery_->setRetryInAirplaneMode(retryInAirplaneMode);
    Outcome outcome;
    auto m = message(outcome);
    m->managedRetries = true;
    send(m);
    // Each step runs until the message completes or the next task is more than a second away,
    // which means a retry is waiting. Advancing 10 s then passes either delay, 2 s or 8 s. Three
    // steps are enough for both retries, and the loop ends early when there are none.
    for (int step = 0; step < 3 && outcome.calls == 0; ++step) {
      engine_.runUntil([&] { return outcome.calls > 0 || engine_.secondsUntilNextTask() > 1; }, kRealSeconds);
      engine_.advance(10);
    }
    ASSERT_TRUE(runUntilCompleted(outcome));
    expectError(outcome, kHVXURLLoadingErrorDomain, HVXURLLoadingErrorCannotConnectToHost);
    EXPECT_EQ(delivery_->socketsOpenedForTesting(), retryInAirplaneMode ? 3u : 1u);
  }
}

TEST_F(CurlMessageDeliveryTest, AHeldAnswerTimesOutAsTheClockAdvancesAndIsResentMaxTimeoutRetriesTimes) {
  // The answer is held, so the request arrives but gets no reply and only the message's time-out
  // can end the attempt.
  responder_.answer("id-register", {200, {}, {}, true, 0, false});
  Outcome outcome;
  auto m = message(outcome);
  m->setTimeout(20);
  m->timeoutRetries = 2;
  m->managedRetries = true;  // time-outs are not connection failures: no managed retry
  send(m);
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Waits until this attempt has reached the responder before moving the clock. Then 19.9 s must
    // change nothing, and 0.1 s more completes the 20 s time-out. With two time-out retries the
    // responder sees 1 + 2 = 3 requests.
    ASSERT_TRUE(engine_.runUntil([&] { return responder_.requestCount() == attempt; }, kRealSeconds));
    engine_.advance(19.9);
    engine_.runReady();
    EXPECT_EQ(outcome.calls, 0) << "not before the time-out";
    EXPECT_EQ(responder_.requestCount(), attempt);
    engine_.advance(0.1);
  }
  ASSERT_TRUE(runUntilCompleted(outcome));
  expectCompletedOnce(outcome);
  expectError(outcome, kHVXURLLoadingErrorDomain, HVXURLLoadingErrorTimedOut);
  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].headers.at("x-nonce"), requests[1].headers.at("x-nonce")) << "each resend is signed afresh";
  responder_.releaseHeld();
}

TEST_F(CurlMessageDeliveryTest, PlainHTTPToAnotherHostIsRefusedWithoutAConnection) {
  urls_["id-register"] = "http://192.0.2.1/id-register";
  // This URL names the loopback host, so it is the scheme that must be refused; the one above uses
  // plain HTTP, which other tests use successfully towards loopback.
  urls_["id-query"] = "ftp://127.0.0.1/id-query";
  for (const char* key : {"id-register", "id-query"}) {
    Outcome outcome;
    auto m = message(outcome);
    m->key = key;
    send(m);
    // The refusal needs no network, so running the ready tasks is enough, with no wait on real
    // time.
    engine_.runReady();
    expectCompletedOnce(outcome);
    expectError(outcome, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorInsecureURL);
  }
  EXPECT_EQ(delivery_->socketsOpenedForTesting(), 0u);
}

TEST_F(CurlMessageDeliveryTest, AServerWithAnUntrustedCertificateFailsTheSecureConnection) {
  // The certificate is self-signed and made for this run, so it leads to no trusted root and the
  // TLS handshake must fail.
  hvx::test::TemporaryDirectory directory("hvx-tls");
  const std::string key = (directory.path() / "key.pem").string();
  const std::string certificate = (directory.path() / "cert.pem").string();
  hvx::test::ChildProcess make({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate, "-days",
                                "1", "-subj", "/CN=127.0.0.1"},
                               {false, true});
  // Both files must be complete before the server below reads them, so the generator has to exit
  // first.
  ASSERT_EQ(make.waitForExitCode(), 0) << make.output();
  hvx::test::ChildProcess server(
      {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate, "-key", key, "-www"},
      {false, true});
  std::string port;
  server.waitUntil([&] {
    for (const std::string& line : server.lines()) {
      // The server picks its own port and announces it on a line starting with ACCEPT. The digits
      // after the last colon are taken, so "ACCEPT host:40123" gives "40123".
      if (line.rfind("ACCEPT ", 0) == 0) port = line.substr(line.rfind(':') + 1);
    }
    return !port.empty();
  });
  ASSERT_FALSE(port.empty()) << "openssl s_server reported no port: " << server.output();
  urls_["id-register"] = "https://127.0.0.1:" + port + "/id-register";
  Outcome outcome;
  send(message(outcome));
  ASSERT_TRUE(runUntilCompleted(outcome));
  expectCompletedOnce(outcome);
  expectError(outcome, kHVXURLLoadingErrorDomain, HVXURLLoadingErrorSecureConnectionFailed);
}

TEST_F(CurlMessageDeliveryTest, InvalidateCompletesWhatIsInFlightAndLeavesTheDeliveryUsable) {
  responder_.answer("held", {200, {}, {}, true, 0, false});
  // With a limit of two and three messages, two are held by the responder and the third is still
  // waiting, so invalidation meets both states.
  delivery_->setMaxConcurrentMessages(2);
  Outcome first, second, waiting;
  auto a = message(first), b = message(second), c = message(waiting);
  // The loop walks copies of the pointers, but they share the messages, so the key is set on a, b
  // and c themselves.
  for (auto& m : {a, b, c}) m->key = "held";
  send(a);
  send(b);
  send(c);
  ASSERT_TRUE(engine_.runUntil([&] { return responder_.heldCount() == 2; }, kRealSeconds));
  EXPECT_EQ(delivery_->currentMessage(), a);
  EXPECT_EQ(delivery_->queuedMessages(), (std::vector<std::shared_ptr<HVXBaseMessage>>{a, b, c}));
  // The queue empties during the call, while the completions arrive as separate tasks once the
  // engine runs.
  delivery_->invalidate();
  EXPECT_TRUE(delivery_->queuedMessages().empty());
  engine_.runReady();
  for (Outcome* outcome : {&first, &second, &waiting}) {
    expectCompletedOnce(*outcome);
    expectError(*outcome, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorInvalidated);
  }
  // Answers let go after the invalidation must not complete their messages a second time; the
  // counts at the end check this.
  responder_.releaseHeld();

  Outcome later;
  send(message(later));
  ASSERT_TRUE(runUntilCompleted(later));
  expectCompletedOnce(later);
  EXPECT_FALSE(later.error);
  EXPECT_EQ(later.resultCode, kPXMessageDeliveryNoResultCode) << "an empty dictionary has no status";
  // A minute on the test clock gives any timer left over from the invalidated sends a chance to
  // fire.
  engine_.advance(60);  // nothing of the invalidated sends comes back later
  engine_.runReady();
  for (Outcome* outcome : {&first, &second, &waiting, &later}) EXPECT_EQ(outcome->calls, 1);
}

TEST_F(CurlMessageDeliveryTest, DestroyingTheDeliveryCompletesWhatIsOutstanding) {
  responder_.answer("held", {200, {}, {}, true, 0, false});
  Outcome inFlight, waiting;
  auto a = message(inFlight), b = message(waiting);
  a->key = b->key = "held";
  send(a);
  send(b);
  // No limit is set here, so one message is held by the responder while the other waits behind it.
  // Destruction has to complete both.
  ASSERT_TRUE(engine_.runUntil([&] { return responder_.heldCount() == 1; }, kRealSeconds));
  delivery_.reset();
  // The completions run after the delivery has been destroyed, so they must not depend on it still
  // existing.
  engine_.runReady();
  for (Outcome* outcome : {&inFlight, &waiting}) {
    expectCompletedOnce(*outcome);
    expectError(*outcome, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorInvalidated);
  }
  responder_.releaseHeld();
}

TEST_F(CurlMessageDeliveryTest, MessagesLeaveInOrderNoMoreThanTheLimitAtOnce) {
  responder_.answer("held", {200, plistText(hvx::Value(hvx::ValueDictionary{{"status", hvx::Value(0)}})), {}, true, 0,
                             false});
  // Sized before any message refers to an element: growing the vector later would move the
  // outcomes and leave the recorders with dangling references.
  std::vector<Outcome> outcomes(3);
  std::vector<std::shared_ptr<ScriptedMessage>> messages;
  for (Outcome& outcome : outcomes) {
    messages.push_back(message(outcome));
    messages.back()->key = "held";
    // The message is already in the vector, so size() numbers the bodies 1, 2 and 3, which lets
    // the requests be matched to the order of sending.
    messages.back()->body = hvx::ValueDictionary{{"n", hvx::Value(static_cast<int64_t>(messages.size()))}};
    send(messages.back());
  }
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Both conditions are needed: the total shows that the nth request has arrived, and the held
    // count shows that no other is in flight beside it.
    ASSERT_TRUE(engine_.runUntil([&] { return responder_.heldCount() == 1 && responder_.requestCount() == n; },
                                 kRealSeconds));
    EXPECT_EQ(delivery_->currentMessage(), messages[n - 1]);
    // A message leaves the queue when it completes, so 3, 2 and then 1 remain: 4 - n counts the
    // one in flight too.
    EXPECT_EQ(delivery_->queuedMessages().size(), 4 - n);
    responder_.releaseHeld();
    ASSERT_TRUE(runUntilCompleted(outcomes[n - 1]));
    EXPECT_EQ(outcomes[n - 1].resultCode, 0);
  }
  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(hvx::Value(decodeDictionary(requests[n].inflatedBody)).get<int64_t>("n"), static_cast<int64_t>(n + 1));
  }
}

TEST_F(CurlMessageDeliveryTest, MessagesThatCannotBeSentCompleteAtOnceAndTheNextGoesOut) {
  Outcome noKey, noURL, missing, fine;
  auto a = message(noKey);
  a->key.reset();
  auto b = message(noURL);
  b->key = "vc-nowhere";
  auto d = message(fine);
  CurlMessageDelivery::Options options;
  options.urlForBagKey = [this](const std::string& key) -> std::optional<std::string> {
    if (key == "vc-nowhere") return std::nullopt;
    return responder_.url(key);
  };
  // Replaces the fixture's delivery because its lookup gives every key a URL, whereas this one has
  // none for vc-nowhere.
  delivery_ = CurlMessageDelivery::create(std::move(options));
  class NeedsKey : public ScriptedMessage {
   public:
    std::vector<std::string> requiredKeys() const override { return {"needed"}; }
  };
  auto needy = std::make_shared<NeedsKey>();
  recordCompletion(needy, missing, sending_);
  send(a);
  send(b);
  send(needy);
  send(d);
  // The good message is sent last with no limit set, so it can go out only if the three failing
  // ones ahead of it give up their turn.
  ASSERT_TRUE(runUntilCompleted(fine));
  for (Outcome* outcome : {&noKey, &noURL, &missing, &fine}) expectCompletedOnce(*outcome);
  expectError(noKey, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorNoURL);
  expectError(noURL, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorNoURL);
  expectError(missing, PXMessageDeliveryErrorDomain, PXMessageDeliveryErrorMissingRequiredKeys);
  EXPECT_FALSE(fine.error);
}

TEST_F(CurlMessageDeliveryTest, TheDefaultURLComesFromTheServerBag) {
  hvx::test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  std::filesystem::create_directories(root.path() / "conf");
  // The path differs from the bag key, so a request for from-the-bag proves that the URL was read
  // from the file and not built from the key.
  hvx::ValueDictionary bag{{"id-register", hvx::Value(responder_.url("from-the-bag"))}};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads the bag.
  std::ofstream(root.path() / "conf" / "server-bag.plist", std::ios::binary) << plistText(hvx::Value(bag));
  // Drops the shared instances so that the ones created next see the bag under the temporary root.
  // This must come after the file is written and before the delivery is created.
  hvx::Instances::resetForTesting();
  delivery_ = CurlMessageDelivery::create();
  Outcome outcome;
  send(message(outcome));
  ASSERT_TRUE(runUntilCompleted(outcome));
  EXPECT_FALSE(outcome.error);
  std::vector<LoopbackResponder::Request> requests = responder_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "from-the-bag");
  // The delivery goes before the shared instances it may use, and the second reset keeps this
  // test's bag from reaching later tests.
  delivery_.reset();
  hvx::Instances::resetForTesting();
}

}  // namespace
}  // namespace hvxtest
