// The remote URL connection on the test engine against the loopback responder: its options as
// libcurl gets them, a load's status, headers, body and version, failures with and without an
// HTTP response, every refused scheme and address (also behind a redirect), the host allow-list
// on each hop, the body limit, and no completion after cancel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/delivery/CurlTransfers.h"
#include "platform/interfaces/InterfaceKindsFile.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/urlconnection/QLRemoteURLConnection.h"
#include "platform/urlconnection/RemoteURLAddressRules.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::QLRemoteURLConnection;
using platform::RemoteURLConnectionEnvironment;
using platform::RemoteURLLoadError;
using platform::RemoteURLResponse;

// Upper bound in seconds for waits that depend on real sockets. The predicate given to runUntil
// ends the wait as soon as it holds, so the full time is spent only when a completion fails to
// arrive.
constexpr double kRemoteURLRealSeconds = 10;

// What the completion of one load delivered, plus how often it ran. The -1 in statusCode means the
// completion has not run, which keeps it apart from the 0 that a load without an HTTP response
// delivers.
struct RemoteURLOutcome {
  int calls = 0;
  bool onMainQueue = false;
  std::optional<RemoteURLResponse> response;
  int64_t statusCode = -1;
  std::optional<hvx::Data> data;
  std::optional<RemoteURLLoadError> error;

  // Absent data and an empty body both read as an empty string here, so a test that cares about
  // the difference looks at data itself.
  std::string body() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
  // Gives 0 for a load without an error, so a comparison with an expected code fails in the
  // ordinary way instead of dereferencing an empty optional.
  int64_t errorCode() const { return error ? error->code : 0; }
};

// Compares names exactly, including case, and returns the first match. A missing header and one
// with an empty value give the same result.
std::string remoteURLHeader(const RemoteURLResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::string();
}

// Each test gets its own engine, responder and transfers. connection() builds a load without
// starting it, so that options can still be set; load() also starts it and waits for its end. A
// fatal failure in SetUp keeps the test body from running, so the tests can rely on a started
// responder and a non-null transfers_.
class QLRemoteURLConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.started());
    transfers_ = hvx::delivery::CurlTransfers::create(platform::Queue::main());
    ASSERT_TRUE(transfers_);
  }

  void TearDown() override {
    // Drops the fixture's reference first and then runs what is ready on the engine, so that work
    // queued up to this point still finds engine_ and responder_ alive.
    transfers_.reset();
    engine_.runReady();
  }

  RemoteURLConnectionEnvironment environment(std::set<std::string> allowed = {"127.0.0.1"}) {
    RemoteURLConnectionEnvironment env;
    env.transfers = transfers_;
    env.rules = std::make_shared<platform::RemoteURLAddressRules>(std::move(allowed));
    return env;
  }

  // The completion writes through a reference to outcome, so outcome has to outlive any completion
  // that may still run. Callers therefore declare it before the connection.
  std::shared_ptr<QLRemoteURLConnection> connection(const std::string& url, RemoteURLOutcome& outcome,
                                                    RemoteURLConnectionEnvironment env) {
    platform::RemoteURLRequest request;
    request.url = url;
    return QLRemoteURLConnection::create(
        std::move(request),
        [&outcome](std::optional<RemoteURLResponse> response, int64_t status, std::optional<hvx::Data> data,
                   std::optional<RemoteURLLoadError> error) {
          ++outcome.calls;
          // Has to be read inside the completion; after runUntil returns, nothing tells which
          // queue the completion ran on.
          outcome.onMainQueue = platform::Queue::main().isCurrent();
          outcome.response = std::move(response);
          outcome.statusCode = status;
          outcome.data = std::move(data);
          outcome.error = std::move(error);
        },
        std::move(env));
  }

  // Loads `url` to its end (or the bound).
  RemoteURLOutcome load(const std::string& url, RemoteURLConnectionEnvironment env) {
    RemoteURLOutcome outcome;
    std::shared_ptr<QLRemoteURLConnection> c = connection(url, outcome, std::move(env));
    c->load();
    // The completion has to arrive later through the queue even for a load refused without any
    // network traffic. A caller may thus finish its own setup after load() returns.
    EXPECT_EQ(outcome.calls, 0) << "completed inside load";
    engine_.runUntil([&] { return outcome.calls > 0; }, kRemoteURLRealSeconds);
    // runUntil stops at the first completion. Running the remaining ready work gives a wrong
    // second one the chance to raise calls to 2.
    engine_.runReady();
    return outcome;
  }

  // Reaches the responder's port under a host spelling chosen by the test, where responder_.url()
  // fixes the host. An IPv6 host must come with its brackets, and path without a leading slash.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(responder_.port()) + "/" + path;
  }

  // Declared first and so destroyed last: the transfers are created on the main queue and must not
  // outlive the engine that runs it.
  platform::TestEngine engine_;
  hvx::test::LoopbackResponder responder_;
  std::shared_ptr<hvx::delivery::CurlTransfers> transfers_;
};

}  // namespace

// Nothing is sent here. transferRequestFor() turns the connection's settings into a transfer
// request, and the test compares the fields of that request.
TEST_F(QLRemoteURLConnectionTest, OptionsReachLibcurlAsTheTransferSays) {
  // cellularInterface is an input, copied into the environment; the fields after it are the
  // expected results. set is a plain function pointer, which works because the lambdas in the
  // table capture nothing.
  struct OptionCase {
    const char* name;
    void (*set)(QLRemoteURLConnection&);
    std::string cellularInterface;
    long httpVersion;
    bool waitForMultiplexing;
    bool forbidReuse;
    long keepAliveSeconds;
    std::string interfaceName;
  };
  // The rows with both keep-alive values show which one is picked: with 30 for Wi-Fi, 90 for
  // cellular and wwan0 known, an unforced load gets 30 and no interface, while a forced one gets
  // 90 and wwan0. With no cellular interface, the "if possible" option falls back to 30.
  const std::vector<OptionCase> cases = {
      {"defaults", [](QLRemoteURLConnection&) {}, "", CURL_HTTP_VERSION_1_1, false, false, 0, ""},
      {"pipelining is multiplexing", [](QLRemoteURLConnection& c) { c.setShouldUsePipelining(true); }, "",
       CURL_HTTP_VERSION_2TLS, true, false, 0, ""},
      {"keep-alive on Wi-Fi", [](QLRemoteURLConnection& c) { c.setKeepAliveWifi(30); c.setKeepAliveCell(90); }, "wwan0",
       CURL_HTTP_VERSION_1_1, false, false, 30, ""},
      {"no keep-alive wins over its seconds",
       [](QLRemoteURLConnection& c) { c.setDisableKeepAlive(true); c.setKeepAliveWifi(30); }, "", CURL_HTTP_VERSION_1_1,
       false, true, 0, ""},
      {"forced cellular takes the cellular interface and its keep-alive",
       [](QLRemoteURLConnection& c) { c.setForceCellularIfPossible(true); c.setKeepAliveWifi(30); c.setKeepAliveCell(90); },
       "wwan0", CURL_HTTP_VERSION_1_1, false, false, 90, "wwan0"},
      {"always cellular alone does too", [](QLRemoteURLConnection& c) { c.setAlwaysForceCellular(true); }, "wwan0",
       CURL_HTTP_VERSION_1_1, false, false, 0, "wwan0"},
      {"cellular if possible without one stays on Wi-Fi",
       [](QLRemoteURLConnection& c) { c.setForceCellularIfPossible(true); c.setKeepAliveWifi(30); }, "",
       CURL_HTTP_VERSION_1_1, false, false, 30, ""},
  };
  for (const OptionCase& option : cases) {
    RemoteURLConnectionEnvironment env = environment();
    // An empty string stands for a device without a cellular interface.
    env.cellularInterface = option.cellularInterface;
    RemoteURLOutcome outcome;
    std::shared_ptr<QLRemoteURLConnection> c = connection("http://example.com/", outcome, std::move(env));
    option.set(*c);
    const hvx::delivery::TransferRequest transfer = c->transferRequestFor("http://example.com/");
    EXPECT_EQ(transfer.httpVersion, option.httpVersion) << option.name;
    EXPECT_EQ(transfer.waitForMultiplexing, option.waitForMultiplexing) << option.name;
    EXPECT_EQ(transfer.forbidReuse, option.forbidReuse) << option.name;
    EXPECT_EQ(transfer.keepAliveSeconds, option.keepAliveSeconds) << option.name;
    EXPECT_EQ(transfer.interfaceName, option.interfaceName) << option.name;
    EXPECT_EQ(transfer.method, "GET") << option.name;
    EXPECT_EQ(transfer.maxBodyBytes, QLRemoteURLConnection::kMaxBodyBytes) << option.name;
    // Checked in every row, so that no combination of options yields a transfer without the
    // address check.
    ASSERT_TRUE(transfer.addressRefusal) << option.name;
  }
}

TEST_F(QLRemoteURLConnectionTest, ALoadAnswersStatusHeadersBodyAndVersionOnceOnMain) {
  // 203 instead of the usual 200, so that a status filled in by default could not pass for the one
  // the responder sent.
  responder_.answer("page", {203, "hello", {}, false, 0, false});
  responder_.answerHeaders("page", {{"X-Remote-Test", "yes"}});
  RemoteURLOutcome outcome;
  std::shared_ptr<QLRemoteURLConnection> c = connection(responder_.url("page"), outcome, environment());
  // Books this load's traffic under the identifier; the static dataUsage() below reads it back
  // without the connection.
  c->setBundleIdentifierForDataUsage("com.example.counted");
  c->load();
  ASSERT_TRUE(engine_.runUntil([&] { return outcome.calls > 0; }, kRemoteURLRealSeconds));
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.onMainQueue);
  // The message dereferences error, which is fine because gtest evaluates it only when the
  // assertion fails, and then error is set.
  ASSERT_FALSE(outcome.error) << outcome.error->description;
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.statusCode, 203);
  EXPECT_EQ(outcome.response->statusCode, 203);
  EXPECT_EQ(outcome.response->httpVersion, "1.1");
  EXPECT_EQ(outcome.response->url, responder_.url("page"));
  EXPECT_EQ(remoteURLHeader(*outcome.response, "X-Remote-Test"), "yes");
  EXPECT_EQ(outcome.body(), "hello");
  ASSERT_EQ(responder_.requests().size(), 1u);
  EXPECT_EQ(responder_.requests()[0].method, "GET");
  const platform::RemoteURLDataUsage usage = QLRemoteURLConnection::dataUsage("com.example.counted");
  EXPECT_GT(usage.bytesSent, 0);
  // The body "hello" has 5 bytes, so a count above 5 shows that received bytes other than the body
  // are included.
  EXPECT_GT(usage.bytesReceived, 5);
  EXPECT_EQ(QLRemoteURLConnection::dataUsage("com.example.other").bytesReceived, 0);
}

TEST_F(QLRemoteURLConnectionTest, FailuresCarryAnErrorAndNoResponse) {
  // A port nobody listens on: no HTTP response at all.
  const std::string closed = "http://127.0.0.1:1/none";
  RemoteURLOutcome refused = load(closed, environment());
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.errorCode(), platform::kRemoteURLErrorTransport);
  // The error keeps libcurl's own code next to the general transport code, so a refused connection
  // can be told from other transport failures.
  EXPECT_EQ(refused.error->curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(refused.response);
  // 0 comes from the completion itself, since the outcome started at -1.
  EXPECT_EQ(refused.statusCode, 0);

  // One byte over the limit, the smallest body that must fail. The load then reports no data at
  // all, not the part that fitted.
  responder_.answer("big", {200, std::string(QLRemoteURLConnection::kMaxBodyBytes + 1, 'x'), {}, false, 0, false});
  RemoteURLOutcome big = load(responder_.url("big"), environment());
  EXPECT_EQ(big.errorCode(), platform::kRemoteURLErrorBodyTooLarge);
  EXPECT_FALSE(big.data);

  // No cellular interface is set in this environment. Always forcing cellular then fails the load,
  // unlike the "if possible" option, which stays on Wi-Fi.
  RemoteURLConnectionEnvironment noCellular = environment();
  RemoteURLOutcome cellular;
  std::shared_ptr<QLRemoteURLConnection> c = connection(responder_.url("page"), cellular, std::move(noCellular));
  c->setAlwaysForceCellular(true);
  c->load();
  // Running the ready work is enough: the failure needs no answer from the network, so there is
  // nothing to wait for in real time.
  engine_.runReady();
  EXPECT_EQ(cellular.errorCode(), platform::kRemoteURLErrorNoCellular);
}

TEST_F(QLRemoteURLConnectionTest, OtherSchemesAndLocalAddressesAreRefusedWithoutTheSetting) {
  struct RefusedCase {
    std::string url;
    int64_t code;
  };
  std::vector<RefusedCase> cases = {
      {"file:///etc/hostname", platform::kRemoteURLErrorSchemeRefused},
      {"ftp://127.0.0.1/x", platform::kRemoteURLErrorSchemeRefused},
      {"data:text/plain,hello", platform::kRemoteURLErrorSchemeRefused},
      {"gopher://127.0.0.1/x", platform::kRemoteURLErrorSchemeRefused},
  };
  // The IPv6 forms that carry an IPv4 address are judged as that address: mapped, translated,
  // compatible, the well-known and the local-use translation prefixes, 6to4.
  for (const char* host : {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0", "10.0.0.1", "172.16.0.1",
                           "192.168.1.1", "169.254.1.1", "[fe80::1]", "[fc00::1]", "2130706433", "0x7f000001",
                           "localhost", "[::ffff:0:127.0.0.1]", "[::127.0.0.1]", "[64:ff9b::7f00:1]",
                           "[64:ff9b:1::7f00:1]", "[64:ff9b:1::a00:1]", "[2002:7f00:1::]", "[2002:c0a8:101::1]"}) {
    cases.push_back({url(host, "page"), platform::kRemoteURLErrorAddressRefused});
  }
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.url);
    const RemoteURLOutcome outcome = load(refused.url, environment({}));
    EXPECT_EQ(outcome.calls, 1) << refused.url;
    EXPECT_EQ(outcome.errorCode(), refused.code) << refused.url;
    EXPECT_FALSE(outcome.response) << refused.url;
  }
  EXPECT_EQ(responder_.requestCount(), 0u);
}

TEST_F(QLRemoteURLConnectionTest, RedirectsAreFollowedAndCheckedOnEveryHop) {
  responder_.answer("final", {200, "there", {}, false, 0, false});
  responder_.answer("moved", {302, {}, {}, false, 0, false});
  // A relative Location, which has to be resolved against the URL of the hop that sent it.
  responder_.answerHeaders("moved", {{"Location", "/final"}});
  responder_.answer("to-loopback-v6", {307, {}, {}, false, 0, false});
  responder_.answerHeaders("to-loopback-v6", {{"Location", url("[::1]", "final")}});
  responder_.answer("to-file", {302, {}, {}, false, 0, false});
  responder_.answerHeaders("to-file", {{"Location", "file:///etc/hostname"}});
  responder_.answer("loop", {302, {}, {}, false, 0, false});
  // Redirects to itself, so that the load ends only through the redirect limit.
  responder_.answerHeaders("loop", {{"Location", "/loop"}});

  const RemoteURLOutcome followed = load(responder_.url("moved"), environment());
  ASSERT_TRUE(followed.response);
  EXPECT_EQ(followed.statusCode, 200);
  EXPECT_EQ(followed.body(), "there");
  // The response carries the URL of the last hop, not the one that was requested.
  EXPECT_EQ(followed.response->url, responder_.url("final"));

  struct RedirectCase {
    const char* path;
    int64_t code;
  };
  for (const RedirectCase& redirect : {RedirectCase{"to-loopback-v6", platform::kRemoteURLErrorAddressRefused},
                                       RedirectCase{"to-file", platform::kRemoteURLErrorSchemeRefused},
                                       RedirectCase{"loop", platform::kRemoteURLErrorTooManyRedirects}}) {
    const RemoteURLOutcome outcome = load(responder_.url(redirect.path), environment());
    EXPECT_EQ(outcome.calls, 1) << redirect.path;
    EXPECT_EQ(outcome.errorCode(), redirect.code) << redirect.path;
  }
}

TEST_F(QLRemoteURLConnectionTest, RequireHostAllowsOnlyTheServiceSuffixesOnEveryHop) {
  responder_.answer("page", {200, "served", {}, false, 0, false});
  responder_.answer("away", {302, {}, {}, false, 0, false});
  // Both names lead to the same responder and both addresses are allowed below, so the host name
  // alone decides between served and refused.
  responder_.answerHeaders("away", {{"Location", url("127.0.0.1", "page")}});
  struct HostCase {
    std::string url;
    bool served;
  };
  const std::vector<HostCase> cases = {
      {url("localhost", "page"), true},
      {url("127.0.0.1", "page"), false},
      {url("localhost", "away"), false},  // the second hop leaves the service
  };
  for (const HostCase& host : cases) {
    // localhost may resolve to either loopback address. Allowing both keeps the address rules from
    // refusing a load that is meant to test the host rule.
    RemoteURLConnectionEnvironment env = environment({"127.0.0.1", "::1"});
    env.serviceHostSuffixes = {"localhost"};
    RemoteURLOutcome outcome;
    std::shared_ptr<QLRemoteURLConnection> c = connection(host.url, outcome, std::move(env));
    c->setRequireHVXHost(true);
    c->load();
    ASSERT_TRUE(engine_.runUntil([&] { return outcome.calls > 0; }, kRemoteURLRealSeconds)) << host.url;
    if (host.served) {
      EXPECT_EQ(outcome.body(), "served") << host.url;
    } else {
      EXPECT_EQ(outcome.errorCode(), platform::kRemoteURLErrorHostNotAllowed) << host.url;
    }
  }
}

TEST_F(QLRemoteURLConnectionTest, ACancelledLoadNeverCompletes) {
  // The true holds the answer back until releaseHeld().
  responder_.answer("held", {200, "late", {}, true, 0, false});
  RemoteURLOutcome outcome;
  std::shared_ptr<QLRemoteURLConnection> c = connection(responder_.url("held"), outcome, environment());
  c->load();
  // Waits until the request has reached the responder, so that cancel() hits a transfer under way
  // and not one that has yet to start.
  ASSERT_TRUE(engine_.runUntil([&] { return responder_.heldCount() == 1; }, kRemoteURLRealSeconds));
  c->cancel();
  responder_.releaseHeld();
  // The predicate is never true, so the engine runs for the whole 0.3 seconds and gives the
  // released answer time to cause a wrong completion.
  engine_.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(outcome.calls, 0);
  // The transfer itself must be gone, not just its completion silenced.
  EXPECT_EQ(transfers_->runningCount(), 0u);
}

TEST_F(QLRemoteURLConnectionTest, TheRootSettingGivesAddressesSuffixesAndTheCellularInterface) {
  hvx::test::TemporaryRoot root("hvx-remote-url-connection");
  ASSERT_TRUE(root.ready());
  std::filesystem::create_directories(root.path() / "conf");
  std::ofstream(root.path() / "conf" / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array>"
         "<string>127.0.0.1</string></array><key>ServiceHostSuffixes</key><array><string>Example.COM</string>"
         "</array></dict></plist>";
  std::ofstream(platform::interfaceKindsFilePath()) << "wlan0 wifi\nwwan0 cellular\n";
  const RemoteURLConnectionEnvironment env = RemoteURLConnectionEnvironment::fromConfiguration(transfers_);
  EXPECT_EQ(env.serviceHostSuffixes, std::vector<std::string>{"example.com"});
  EXPECT_EQ(env.cellularInterface, "wwan0");
  const RemoteURLOutcome outcome = load(responder_.url("page"), env);
  EXPECT_EQ(outcome.statusCode, 200);
  // The mapped form of the allowed address is judged as that address.
  EXPECT_EQ(load(url("[::ffff:127.0.0.1]", "page"), env).statusCode, 200);
}

// An allowed address is known in any spelling of it; one that is not numeric allows nothing.
TEST(RemoteURLAddressRulesTable, AllowedAddressesAndTheEmbeddedForms) {
  const platform::RemoteURLAddressRules rules({"127.0.0.1", "0:0:0:0:0:0:0:1", "not-an-address"});
  const auto refusal = [&](const char* text) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (std::string(text).find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
      length = sizeof(sockaddr_in6);
    }
    return rules.refusal(reinterpret_cast<const sockaddr*>(&storage), length);
  };
  const struct {
    const char* address;
    const char* refusal;  // "" when allowed
  } cases[] = {
      {"127.0.0.1", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"::ffff:0:127.0.0.1", ""},
      {"64:ff9b:1::7f00:1", ""},
      {"2002:7f00:1::", ""},
      {"127.0.0.2", "a loopback address"},
      {"::ffff:0:127.0.0.2", "a loopback address in IPv6 form"},
      {"64:ff9b:1::7f00:2", "a loopback address in IPv6 form"},
      {"2002:7f00:2::", "a loopback address in IPv6 form"},
      {"2002:a00:1::", "a private address in IPv6 form"},
      {"64:ff9b:1:1::a9fe:101", "a link-local address in IPv6 form"},
      {"2002:808:808::", ""},
      {"64:ff9b:1::808:808", ""},
      {"::ffff:0:8.8.8.8", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.address), c.refusal) << c.address;
}
