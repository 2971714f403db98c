// The URL agent's service interface on the test engine with the client framework faked: the
// default paired device's load requests (versions and require-host, plain and keyed archives,
// failed loads, refused requests), cancel and switch, unknown commands, and the requesting
// role's send results, time-out and responses, with the rows that keep a peer's IDs and results
// away from local loaders.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/QJCoding.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"

namespace {

// The from-ID is "device:" followed by this same unique ID, and the fake port compares it as a
// whole string, so the two constants must change together.
constexpr const char* kPeerLoadsPairedID = "B0C0B0C0-2222-4222-8222-00000000000B";
constexpr const char* kPeerLoadsPairedFromID = "device:B0C0B0C0-2222-4222-8222-00000000000B";
constexpr const char* kPeerLoadsURL = "http://192.0.2.1:8080/page";

// Gives the dictionary an owned string for the keys placed in initializer lists or passed to
// set(); find, erase and contains are called with the key constants directly.
std::string peerLoadsKey(std::string_view key) { return std::string(key); }

// The client framework as the interface sees it: records each send (decoded) and answers with
// an identifier, or refuses; the default paired device of the given compatibility version.
class PeerLoadsFakePort : public HVXRemoteURLServicePort {
 public:
  // One accepted send. The message is kept decoded so that tests can look up its fields, and it
  // stays empty if the bytes could not be decoded, which also fails the test.
  struct Sent {
    hvx::ValueDictionary message;
    bool compressed = false;
    std::set<std::string> destinations;
    int64_t priority = 0;
    hvx::ValueDictionary options;
    std::string identifier;
  };

  // Stands in for the framework's send call. Success or refusal is reported here at once; whether
  // the message was really delivered is a separate event, which the tests raise themselves through
  // serviceAccountIdentifierDidSendWithSuccessError with the identifier handed out here.
  bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data,
                                                            const std::set<std::string>& destinations,
                                                            int64_t priority, const hvx::ValueDictionary& options,
                                                            std::string* identifier,
                                                            std::optional<HVXError>* error) override {
    // A refused send leaves no trace in `sends` and hands out no identifier, so the list and its
    // numbering count accepted sends only.
    if (refuseSends) {
      if (error) *error = HVXError(std::string(HVXClientErrorDomain), HVXClientErrorNotConnected);
      return false;
    }
    Sent sent;
    std::optional<hvx::ValueDictionary> message = HVXAgentDecodeMessage(data);
    EXPECT_TRUE(message) << "a send the paired device cannot read";
    if (message) sent.message = *message;
    // Looks for the two gzip magic bytes in the raw data, because the decoded message no longer
    // shows whether it was compressed. The size test comes first so that short data is not indexed
    // past its end.
    sent.compressed = data.size() > 2 && data[0] == 0x1f && data[1] == 0x8b;
    sent.destinations = destinations;
    sent.priority = priority;
    sent.options = options;
    // Numbered from the list before the push, so the first send is "send-1" and the second
    // "send-2". Clearing `sends` restarts the numbering, so a test that matches identifiers should
    // not clear the list in between.
    sent.identifier = "send-" + std::to_string(sends.size() + 1);
    if (identifier) *identifier = sent.identifier;
    sends.push_back(std::move(sent));
    return true;
  }
  // Builds the device afresh on each call, so a new pairedVersion takes effect at the next query
  // without rebuilding the port.
  std::vector<HVXServiceDevice> devices() const override {
    HVXServiceDevice device;
    device.uniqueID = kPeerLoadsPairedID;
    device.isDefaultPairedDevice = true;
    device.isNearby = true;
    device.serviceMinCompatibilityVersion = pairedVersion;
    return {device};
  }
  // Knows exactly one sender. Any other from-ID gives no device, which is how the tests play
  // messages from strangers.
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override {
    if (fromID != kPeerLoadsPairedFromID) return std::nullopt;
    return devices().front();
  }

  std::vector<Sent> sends;
  bool refuseSends = false;
  // Decides the archive form of the replies: the table below expects plain archives for 2 and
  // keyed ones for 3.
  int64_t pairedVersion = 2;
};

// One local load's result as its block hears it.
struct PeerLoadsLocalResult {
  std::optional<platform::RemoteURLResponse> response;
  // -1 means the block has not run. A failed load reports 0 and a response its HTTP status, so a
  // test can tell "still waiting" from "ended with an error".
  int64_t status = -1;
  std::optional<hvx::Data> data;
  std::optional<platform::RemoteURLLoadError> error;
};

class RemoteURLPeerLoadsTest : public ::testing::Test {
 protected:
  // Builds the agent and the interface after the log sink is installed, so that what they log from
  // the start on is recorded. Only the port, the start callback and the clock are under the test's
  // control; the agent, the loaders and the archives are the real ones.
  void SetUp() override {
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    scoped_ = std::make_unique<hvx::ScopedLogSink>(log_);
    agent_ = std::make_shared<HVXAgentDaemon>(HVXRemoteURLConnectionAgentProfile(),
                                              HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile()));
    // The lambda captures this copy and not the fixture, so the interface keeps the agent alive
    // for as long as it holds the lambda. TearDown therefore has to drop the interface before the
    // agent.
    std::shared_ptr<HVXAgentDaemon> agent = agent_;
    // The start callback only records the loader. No load runs by itself: a test ends it by
    // calling finish() on the recorded loader with the result it wants.
    interface_ = HVXRemoteURLConnectionDaemonHVXInterface::create(
        port_, platform::RemoteURLConnectionEnvironment{}, [agent] { return agent; },
        [this](const std::shared_ptr<HVXRemoteAgentURLLoader>& loader) { started_.push_back(loader); });
  }
  // Takes things down in the order of their references: the interface, which holds the agent
  // through its lambda, then the loaders, then the agent. Tasks still queued are run while the log
  // sink is in place, and the exit hook goes last because it captures the fixture.
  void TearDown() override {
    interface_.reset();
    started_.clear();
    agent_.reset();
    engine_.runReady();
    scoped_.reset();
    platform::Process::setExitHookForTesting(nullptr);
  }

  // A well-formed request that the tests then damage or extend one field at a time. `form` affects
  // only the archived request inside it; the form of the reply follows the paired device's version
  // instead.
  static hvx::ValueDictionary loadRequest(const std::string& uniqueID, HVXRemoteURLArchiveForm form,
                                          const std::string& url = kPeerLoadsURL) {
    platform::RemoteURLRequest request;
    request.url = url;
    return {{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandLoadRequest)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyUniqueID), hvx::Value(uniqueID)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyRequest), hvx::Value(HVXArchiveRemoteURLRequest(request, form))},
            {peerLoadsKey(HVXRemoteURLConnectionKeyVersion), hvx::Value(1)}};
  }

  // Delivers a message the way the framework would, encoded, and then runs the work the interface
  // has queued, so the effects can be checked on return. To have two messages waiting at the same
  // time, call the interface directly, as the cancel test does.
  void incoming(const hvx::ValueDictionary& message, const std::string& fromID = kPeerLoadsPairedFromID) {
    std::optional<hvx::Data> data = HVXAgentEncodeMessage(message);
    ASSERT_TRUE(data);
    interface_->serviceAccountIncomingDataFromIDContext(*data, fromID, {});
    engine_.runReady();
  }

  // The load responses sent so far.
  std::vector<hvx::ValueDictionary> responses() const {
    std::vector<hvx::ValueDictionary> found;
    for (const PeerLoadsFakePort::Sent& sent : port_->sends) {
      // The port also records the load requests sent by sendForLoader, so the command is checked
      // and a message without one is passed over.
      const hvx::Value* command = sent.message.find(HVXRemoteURLConnectionKeyCommand);
      if (command && command->uint64Value() == kHVXRemoteURLConnectionCommandLoadResponse) found.push_back(sent.message);
    }
    return found;
  }

  // Gives the same empty data for a missing key, a value of another type and data that is really
  // empty; where the difference matters the tests ask contains(). The result refers into `message`
  // or to the static, so the message must outlive it.
  static const hvx::Data& dataAt(const hvx::ValueDictionary& message, std::string_view key) {
    static const hvx::Data kNone;
    const hvx::Value* value = message.find(key);
    return value && value->dataValue() ? *value->dataValue() : kNone;
  }
  // The placeholder keeps a missing field from passing as an empty string and shows up plainly in
  // a failed comparison.
  static std::string stringAt(const hvx::ValueDictionary& message, std::string_view key) {
    const hvx::Value* value = message.find(key);
    return value && value->stringValue() ? *value->stringValue() : std::string("(absent)");
  }
  // A keyed archive is told by its top-level "$archiver" entry. Data that does not decode to a
  // dictionary, empty data included, counts as not keyed.
  static bool isKeyedArchive(const hvx::Data& archive) {
    std::optional<hvx::ValueDictionary> fields = QJDecodeDictionary(archive);
    return fields && fields->contains("$archiver");
  }
  // Returns 0 when the response carries no readable error, which is also what the tables use for
  // "no error expected".
  static int64_t errorCodeOf(const hvx::ValueDictionary& response) {
    std::optional<platform::RemoteURLLoadError> error =
        HVXUnarchiveRemoteURLError(dataAt(response, HVXRemoteURLConnectionKeyResponseError), nullptr);
    return error ? error->code : 0;
  }

  // A local loader, registered, whose block lands in `result`.
  std::shared_ptr<HVXRemoteAgentURLLoader> localLoader(PeerLoadsLocalResult& result) {
    platform::RemoteURLRequest request;
    request.url = kPeerLoadsURL;
    // The block writes through a reference, so `result` must live as long as the loader can still
    // complete. The tests declare it just before the loader for that reason.
    std::shared_ptr<HVXRemoteAgentURLLoader> loader = HVXRemoteAgentURLLoader::create(
        request,
        [&result](std::optional<platform::RemoteURLResponse> response, int64_t status, std::optional<hvx::Data> data,
                  std::optional<platform::RemoteURLLoadError> error) {
          // Replaces the whole struct, so a second completion would overwrite the first and show
          // up in the checks made after it.
          result = PeerLoadsLocalResult{std::move(response), status, std::move(data), std::move(error)};
        },
        platform::RemoteURLConnectionEnvironment{}, agent_);
    // Registration is what lets a response, a failed send or a time-out find the loader by its
    // unique ID.
    agent_->addLoader(loader);
    return loader;
  }

  // A load request this agent sends for `loader`, as a requester would.
  bool sendForLoader(const std::shared_ptr<HVXRemoteAgentURLLoader>& loader) {
    // The loader's ID goes in twice: inside the message, for the peer to echo in its response, and
    // as an argument, so that later send results, which name only the send identifier, can be led
    // back to the loader.
    return interface_->sendHVXMessageForLoaderWithUniqueID(
        loadRequest(loader->uniqueID(), HVXRemoteURLArchiveForm::keyedSecure), loader->uniqueID());
  }

  // The paired device's response for `uniqueID`.
  static hvx::ValueDictionary loadResponse(const std::string& uniqueID, const std::string& body) {
    // A successful response in the keyed form. The status is 201, unlike the 200 of httpResponse,
    // and the error field is present but empty, which the receiver must read as "no error". The
    // version travels as "HTTP/1.1" and reaches the loader's block as "1.1".
    return {{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandLoadResponse)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyUniqueID), hvx::Value(uniqueID)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyHeaders),
             hvx::Value(HVXArchiveRemoteURLHeaderFields({{"Content-Type", "text/plain"}},
                                                        HVXRemoteURLArchiveForm::keyedSecure))},
            {peerLoadsKey(HVXRemoteURLConnectionKeyURL),
             hvx::Value(HVXArchiveRemoteURL(kPeerLoadsURL, HVXRemoteURLArchiveForm::keyedSecure))},
            {peerLoadsKey(HVXRemoteURLConnectionKeyHTTPVersion), hvx::Value("HTTP/1.1")},
            {peerLoadsKey(HVXRemoteURLConnectionKeyResponseStatusCode), hvx::Value(201)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyResultData), hvx::Value(hvx::Data(body.begin(), body.end()))},
            {peerLoadsKey(HVXRemoteURLConnectionKeyResponseError), hvx::Value(hvx::Data())}};
  }

  // A finished load's response. The version comes without the "HTTP/" prefix that the wire form
  // carries, and Set-Cookie appears twice so that the joining of repeated fields is exercised.
  static platform::RemoteURLResponse httpResponse(const std::string& version) {
    platform::RemoteURLResponse response;
    response.url = kPeerLoadsURL;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    response.httpVersion = version;
    return response;
  }

  // Declared first so that it is destroyed last, after the members whose work may be queued on it.
  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  std::unique_ptr<hvx::ScopedLogSink> scoped_;
  std::shared_ptr<PeerLoadsFakePort> port_ = std::make_shared<PeerLoadsFakePort>();
  std::shared_ptr<HVXAgentDaemon> agent_;
  std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> interface_;
  // Strong references: a loader stays usable here after the agent has forgotten it, which lets the
  // tests finish a load that was already cancelled or dropped.
  std::vector<std::shared_ptr<HVXRemoteAgentURLLoader>> started_;
  std::vector<int> exits_;
};

}  // namespace

// Runs each row through the full cycle: an incoming request, the loader made for it, a load ended
// by hand with finish(), and the one response sent back. The same fixture serves all rows, so each
// row starts by clearing what the last one recorded.
TEST_F(RemoteURLPeerLoadsTest, LoadRequestsAreLoadedAndAnsweredToThePairedDevice) {
  struct PeerLoadCase {
    const char* name;
    int64_t senderVersion;
    std::function<void(hvx::ValueDictionary&)> edit;  // of a version-1 request with plain archives
    // The load's result; none: no load may start.
    std::optional<platform::RemoteURLResponse> response;
    std::optional<platform::RemoteURLLoadError> error;
    bool expectRequireHost;
    bool expectKeyed;
    const char* expectVersion;
    int64_t expectErrorCode;  // 0: none
    const char* expectLog;
  };
  // Makes an edit that asks for require-host and sets the request version; without a value it
  // removes the version 1 that loadRequest put in.
  auto setRequireHost = [](std::optional<int64_t> version) {
    return [version](hvx::ValueDictionary& message) {
      message.set(peerLoadsKey(HVXRemoteURLConnectionKeyRequireHVXHost), hvx::Value(true));
      if (version) {
        message.set(peerLoadsKey(HVXRemoteURLConnectionKeyVersion), hvx::Value(*version));
      } else {
        message.erase(HVXRemoteURLConnectionKeyVersion);
      }
    };
  };
  platform::RemoteURLLoadError transport;
  transport.code = platform::kRemoteURLErrorTransport;
  transport.curlCode = 7;
  transport.description = "could not connect";
  // Three rules are covered. Require-host counts only when the request states version 1; with
  // version 0 or none the load still runs, without it, and a log line says so. The reply's
  // archives follow the sender's compatibility version, plain for 2 and keyed for 3, although the
  // request is plain in every row. The HTTP version gains its prefix, so "2" becomes "HTTP/2", and
  // falls back to "HTTP/1.1" when the response has none or there is no response at all.
  const std::vector<PeerLoadCase> cases = {
      {"version 1 with require-host", 2, setRequireHost(1), httpResponse("1.1"), std::nullopt, true, false, "HTTP/1.1",
       0, nullptr},
      {"version 0 with require-host", 2, setRequireHost(0), httpResponse("1.1"), std::nullopt, false, false, "HTTP/1.1",
       0, "did not have a request version specified"},
      {"no version with require-host", 2, setRequireHost(std::nullopt), httpResponse("1.1"), std::nullopt, false, false,
       "HTTP/1.1", 0, "did not have a request version specified"},
      {"a sender of version 2: plain archives", 2, nullptr, httpResponse("2"), std::nullopt, false, false, "HTTP/2", 0,
       nullptr},
      {"a sender of version 3: keyed archives", 3, nullptr, httpResponse("1.0"), std::nullopt, false, true, "HTTP/1.0",
       0, nullptr},
      {"a failed load without an HTTP response", 3, nullptr, std::nullopt, transport, false, true, "HTTP/1.1",
       platform::kRemoteURLErrorTransport, "Response is not an HTTP response"},
      {"a response without its HTTP version", 2, nullptr, httpResponse(""), std::nullopt, false, false, "HTTP/1.1", 0,
       "Could not get HTTP version for response"},
  };
  int serial = 0;
  for (const PeerLoadCase& row : cases) {
    SCOPED_TRACE(row.name);
    port_->sends.clear();
    started_.clear();
    log_->clear();
    // Set before the request arrives, so the sender has one and the same version from its request
    // to the reply.
    port_->pairedVersion = row.senderVersion;
    const std::string id = "peer-" + std::to_string(++serial);
    hvx::ValueDictionary message = loadRequest(id, HVXRemoteURLArchiveForm::plain);
    if (row.edit) row.edit(message);
    incoming(message);
    // An assertion, not an expectation, because the next line indexes the list.
    ASSERT_EQ(started_.size(), 1u);
    const std::shared_ptr<HVXRemoteAgentURLLoader> loader = started_[0];
    EXPECT_EQ(loader->request().url, kPeerLoadsURL);
    EXPECT_EQ(loader->requireHVXHost(), row.expectRequireHost);
    EXPECT_EQ(agent_->loaderForUniqueID(loader->uniqueID()), loader) << "registered under its own ID";
    // The loader gets an ID of its own and the peer's ID is kept only for the reply. Were the
    // peer's ID used for registration, a peer could name its load like a local client's one.
    EXPECT_NE(loader->uniqueID(), id);
    EXPECT_EQ(interface_->pendingResponseCount(), 1u);

    const std::string body = "body of " + id;
    const std::optional<hvx::Data> data =
        row.response ? std::optional<hvx::Data>(hvx::Data(body.begin(), body.end())) : std::nullopt;
    // The checks that follow run no queued work in between: finish() itself takes the loader out
    // of the agent, clears the pending entry and sends the response.
    loader->finish(row.response, row.response ? row.response->statusCode : 0, data, row.error);
    EXPECT_FALSE(agent_->loaderForUniqueID(loader->uniqueID()));
    EXPECT_EQ(interface_->pendingResponseCount(), 0u);

    const std::vector<hvx::ValueDictionary> sent = responses();
    ASSERT_EQ(sent.size(), 1u);
    const hvx::ValueDictionary& response = sent[0];
    EXPECT_EQ(stringAt(response, HVXRemoteURLConnectionKeyUniqueID), id);
    EXPECT_EQ(stringAt(response, HVXRemoteURLConnectionKeyHTTPVersion), row.expectVersion);
    // The reply is addressed to the default paired device by its symbolic destination and not to
    // the from-ID the request came from.
    EXPECT_EQ(port_->sends[0].destinations, std::set<std::string>{std::string(HVXDefaultPairedDevice)});
    EXPECT_EQ(port_->sends[0].priority, 300);
    // Even this short body goes out compressed.
    EXPECT_TRUE(port_->sends[0].compressed);
    EXPECT_EQ(port_->sends[0].options.find(HVXSendMessageOptionLocalDeliveryKey)->boolValue(), true);
    EXPECT_EQ(errorCodeOf(response), row.expectErrorCode);
    if (row.response) {
      EXPECT_EQ(response.find(HVXRemoteURLConnectionKeyResponseStatusCode)->int64Value(), 200);
      EXPECT_EQ(dataAt(response, HVXRemoteURLConnectionKeyResultData), *data);
      std::optional<HVXRemoteURLHeaderFields> headers =
          HVXUnarchiveRemoteURLHeaderFields(dataAt(response, HVXRemoteURLConnectionKeyHeaders), nullptr);
      ASSERT_TRUE(headers);
      // The two Set-Cookie fields "a=1" and "b=2" arrive as one field with the value "a=1, b=2",
      // because the archived form holds one value for each name.
      EXPECT_EQ(*headers, (HVXRemoteURLHeaderFields{{"Content-Type", "text/html"}, {"Set-Cookie", "a=1, b=2"}}));
      EXPECT_EQ(HVXUnarchiveRemoteURL(dataAt(response, HVXRemoteURLConnectionKeyURL), nullptr), kPeerLoadsURL);
      EXPECT_EQ(isKeyedArchive(dataAt(response, HVXRemoteURLConnectionKeyHeaders)), row.expectKeyed);
      EXPECT_TRUE(dataAt(response, HVXRemoteURLConnectionKeyResponseError).empty());
    } else {
      EXPECT_EQ(response.find(HVXRemoteURLConnectionKeyResponseStatusCode)->int64Value(), 0);
      EXPECT_TRUE(dataAt(response, HVXRemoteURLConnectionKeyHeaders).empty());
      EXPECT_TRUE(dataAt(response, HVXRemoteURLConnectionKeyURL).empty());
      // After a failed load the body key is missing altogether, whereas the headers and the URL
      // read as empty. The archive form is checked on the error here, since there are no headers
      // to check it on.
      EXPECT_FALSE(response.contains(HVXRemoteURLConnectionKeyResultData));
      EXPECT_EQ(isKeyedArchive(dataAt(response, HVXRemoteURLConnectionKeyResponseError)), row.expectKeyed);
    }
    if (row.expectLog) EXPECT_TRUE(log_->containsText(row.expectLog));
  }
  // What the loader was configured with, from the fields; always-force-cellular stays off.
  hvx::ValueDictionary options = loadRequest("peer-options", HVXRemoteURLArchiveForm::plain);
  options.set(peerLoadsKey(HVXRemoteURLConnectionKeyRequireHVXHost), hvx::Value(true));
  options.set(peerLoadsKey(HVXRemoteURLConnectionKeyTryForceCellular), hvx::Value(true));
  options.set(peerLoadsKey(HVXRemoteURLConnectionKeyDataUsageBundleIdentifier), hvx::Value("com.example.app"));
  options.set("alwaysForceCelluar", hvx::Value(true));
  started_.clear();
  incoming(options);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0]->bundleIdentifierForDataUsage(), "com.example.app");
  EXPECT_TRUE(started_[0]->requireHVXHost());
  EXPECT_TRUE(started_[0]->forceCellularIfPossible());
  EXPECT_FALSE(started_[0]->alwaysForceCellular());
}

// Each row spoils one field of a good request. The peer must still get exactly one response, an
// error, so that it does not have to wait for its own time-out, and no loader or pending entry may
// remain.
TEST_F(RemoteURLPeerLoadsTest, ARequestThatCannotBeLoadedIsAnsweredWithAnErrorResponse) {
  struct RefusedRequestCase {
    const char* name;
    std::function<void(hvx::ValueDictionary&)> edit;
    bool expectID;
  };
  platform::RemoteURLRequest request;
  request.url = kPeerLoadsURL;
  const std::vector<RefusedRequestCase> cases = {
      {"no request", [](hvx::ValueDictionary& m) { m.erase(HVXRemoteURLConnectionKeyRequest); }, true},
      {"a request that is not data",
       [](hvx::ValueDictionary& m) { m.set(peerLoadsKey(HVXRemoteURLConnectionKeyRequest), hvx::Value("GET /")); },
       true},
      {"an archive of another kind",
       [](hvx::ValueDictionary& m) {
         // A valid archive, but of a URL and not of a request, so it is the type of the content
         // that must be rejected and not the decoding.
         m.set(peerLoadsKey(HVXRemoteURLConnectionKeyRequest),
               hvx::Value(HVXArchiveRemoteURL(kPeerLoadsURL, HVXRemoteURLArchiveForm::plain)));
       },
       true},
      {"bytes that are no archive",
       [](hvx::ValueDictionary& m) {
         // Only the opening letters of a binary property list, with nothing after them.
         m.set(peerLoadsKey(HVXRemoteURLConnectionKeyRequest), hvx::Value(hvx::Data{'b', 'p', 'l', 'i', 's', 't'}));
       },
       true},
      {"no unique ID", [](hvx::ValueDictionary& m) { m.erase(HVXRemoteURLConnectionKeyUniqueID); }, false},
  };
  for (const RefusedRequestCase& row : cases) {
    SCOPED_TRACE(row.name);
    port_->sends.clear();
    hvx::ValueDictionary message = loadRequest("refused", HVXRemoteURLArchiveForm::plain);
    row.edit(message);
    incoming(message);
    // The list is not cleared between rows, so this also holds for all the rows before.
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(interface_->pendingResponseCount(), 0u);
    const std::vector<hvx::ValueDictionary> sent = responses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(errorCodeOf(sent[0]), kHVXRemoteURLErrorBadRequest);
    // The ID is echoed when the request had one; otherwise the key is left out of the response.
    EXPECT_EQ(sent[0].contains(HVXRemoteURLConnectionKeyUniqueID), row.expectID);
    EXPECT_EQ(stringAt(sent[0], HVXRemoteURLConnectionKeyHTTPVersion), "HTTP/1.1");
  }

  // A body the service cannot carry ends with an error, not with a send that fails.
  incoming(loadRequest("large", HVXRemoteURLArchiveForm::plain));
  ASSERT_EQ(started_.size(), 1u);
  // Drops the last row's error response, which would otherwise be counted as well.
  port_->sends.clear();
  // Too large by 1024 bytes from the body alone, before the other fields are added.
  hvx::Data body(HVXRemoteURLConnectionDaemonHVXInterface::kMaxMessageBytes + 1024);
  // Messages are compressed before they are sent, so a body of equal bytes could shrink below the
  // limit. These pseudo-random bytes hardly compress, and the fixed seed gives the same body in
  // each run. The top byte of the state is taken because the low bits of such a generator repeat
  // after short periods.
  uint32_t state = 12345;
  for (uint8_t& byte : body) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  started_[0]->finish(httpResponse("1.1"), 200, body, std::nullopt);
  const std::vector<hvx::ValueDictionary> sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(errorCodeOf(sent[0]), platform::kRemoteURLErrorBodyTooLarge);
  // The body is dropped from the response, which is what lets the error itself fit into a message.
  EXPECT_FALSE(sent[0].contains(HVXRemoteURLConnectionKeyResultData));
}

// The peer knows its loads by the IDs it chose, and a cancel is looked up among those alone. The
// three parts cover a running load, a local client's loader named by its real ID, and a cancel
// that overtakes the start of its load.
TEST_F(RemoteURLPeerLoadsTest, ACancelEndsThePeersLoadAndNeverALocalClientsOne) {
  incoming(loadRequest("peer-1", HVXRemoteURLArchiveForm::plain));
  ASSERT_EQ(started_.size(), 1u);
  // Keeps the loader at hand, as the agent gives it up on the cancel.
  const std::shared_ptr<HVXRemoteAgentURLLoader> peerLoader = started_[0];
  incoming({{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandCancel)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyUniqueID), hvx::Value("peer-1")}});
  EXPECT_FALSE(peerLoader->hasBlock()) << "the load is cancelled";
  EXPECT_FALSE(agent_->loaderForUniqueID(peerLoader->uniqueID()));
  EXPECT_EQ(interface_->pendingResponseCount(), 0u);
  // A result that comes in after the cancel has no block left to go to, so the peer gets no
  // response for a load it gave up.
  peerLoader->finish(httpResponse("1.1"), 200, hvx::Data{'x'}, std::nullopt);
  EXPECT_TRUE(responses().empty());

  // A cancel naming a local client's loader by its ID finds nothing to cancel.
  PeerLoadsLocalResult result;
  std::shared_ptr<HVXRemoteAgentURLLoader> local = localLoader(result);
  log_->clear();
  incoming({{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandCancel)},
            {peerLoadsKey(HVXRemoteURLConnectionKeyUniqueID), hvx::Value(local->uniqueID())}});
  EXPECT_TRUE(local->hasBlock());
  EXPECT_EQ(agent_->loaderForUniqueID(local->uniqueID()), local);
  EXPECT_TRUE(log_->containsText("No URLLoader for uniqueID " + local->uniqueID()));

  // A cancel that comes before the load started: it never starts.
  port_->sends.clear();
  started_.clear();
  std::optional<hvx::Data> request = HVXAgentEncodeMessage(loadRequest("peer-2", HVXRemoteURLArchiveForm::plain));
  std::optional<hvx::Data> cancel = HVXAgentEncodeMessage(
      {{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandCancel)},
       {peerLoadsKey(HVXRemoteURLConnectionKeyUniqueID), hvx::Value("peer-2")}});
  // Both messages are handed over before the engine runs. The start of the load is still queued
  // when the cancel comes in; with incoming() the request would already have been carried out.
  interface_->serviceAccountIncomingDataFromIDContext(*request, kPeerLoadsPairedFromID, {});
  interface_->serviceAccountIncomingDataFromIDContext(*cancel, kPeerLoadsPairedFromID, {});
  engine_.runReady();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(responses().empty());
}

// Responses still owed belong to the device that asked for them, so after a switch none may go
// out, even if the loads end later.
TEST_F(RemoteURLPeerLoadsTest, ASwitchDropsEveryPendingResponseAndIsAcknowledgedAtOnce) {
  incoming(loadRequest("peer-1", HVXRemoteURLArchiveForm::plain));
  incoming(loadRequest("peer-2", HVXRemoteURLArchiveForm::plain));
  ASSERT_EQ(started_.size(), 2u);
  int acknowledged = 0;
  // The engine is not run before the checks, so the acknowledgement and the clean-up both have to
  // happen within this call.
  interface_->serviceDidSwitchActivePairedDeviceAcknowledgementBlock("other", [&acknowledged] { ++acknowledged; });
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(interface_->pendingResponseCount(), 0u);
  EXPECT_EQ(agent_->loaderCount(), 0u);
  // The agent no longer knows these loaders; only started_ still holds them, so they can be
  // finished as loads that end too late would be.
  for (const std::shared_ptr<HVXRemoteAgentURLLoader>& loader : started_) {
    loader->finish(httpResponse("1.1"), 200, hvx::Data{'x'}, std::nullopt);
  }
  EXPECT_TRUE(responses().empty());
  EXPECT_TRUE(log_->containsText("belongs to a deactivated paired device"));

  // With nothing pending it is acknowledged all the same.
  interface_->serviceDidSwitchActivePairedDeviceAcknowledgementBlock("again", [&acknowledged] { ++acknowledged; });
  EXPECT_EQ(acknowledged, 2);
}

// Unlike a bad request from the paired device, these messages get no answer at all: nothing is
// started, nothing is sent, and only a log line remains.
TEST_F(RemoteURLPeerLoadsTest, UnknownCommandsAndOtherSendersAreIgnored) {
  struct IgnoredMessageCase {
    const char* name;
    hvx::Data data;
    std::string fromID;
    const char* expectLog;
  };
  auto encoded = [](const hvx::ValueDictionary& message) { return *HVXAgentEncodeMessage(message); };
  // The undecodable row opens with the gzip magic bytes but holds no valid stream; with no command
  // to read it is treated as command 0. The two load requests from other senders are well formed,
  // so the from-ID is the only reason to turn them down.
  const std::vector<IgnoredMessageCase> cases = {
      {"command 0", encoded({{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(0)}}), kPeerLoadsPairedFromID,
       "Unknown command 0, ignoring..."},
      {"command 4", encoded({{peerLoadsKey(HVXRemoteURLConnectionKeyCommand), hvx::Value(4)}}), kPeerLoadsPairedFromID,
       "Unknown command 4, ignoring..."},
      {"data that does not decode", hvx::Data{0x1f, 0x8b, 8, 0, 1, 2, 3}, kPeerLoadsPairedFromID,
       "Unknown command 0, ignoring..."},
      {"a load request from another device", encoded(loadRequest("peer-x", HVXRemoteURLArchiveForm::plain)),
       "device:A0C0A0C0-1111-4111-8111-00000000000A", "not the default paired device"},
      {"a load request from an account", encoded(loadRequest("peer-y", HVXRemoteURLArchiveForm::plain)),
       "mailto:someone@example.com", "not the default paired device"},
  };
  for (const IgnoredMessageCase& row : cases) {
    SCOPED_TRACE(row.name);
    log_->clear();
    interface_->serviceAccountIncomingDataFromIDContext(row.data, row.fromID, {});
    engine_.runReady();
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(port_->sends.empty());
    EXPECT_TRUE(log_->containsText(row.expectLog));
  }
}

// Four ways a sent loader can go, run one after another on the same clock and port: a response in
// time, a time-out, a failed send and a refused send. Whichever result comes first ends the loader
// and unregisters it, so whatever comes later finds nothing to complete.
TEST_F(RemoteURLPeerLoadsTest, ALoaderSentToThePairedDeviceCompletesOnceFromItsResponseSendResultOrTimeOut) {
  // Sent, then the response in time: the loader completes with it, and the time-out finds none.
  PeerLoadsLocalResult answered;
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = localLoader(answered);
  ASSERT_TRUE(sendForLoader(loader));
  ASSERT_EQ(port_->sends.size(), 1u);
  interface_->serviceAccountIdentifierDidSendWithSuccessError(port_->sends[0].identifier, true, std::nullopt);
  // Five seconds in, well inside the 20 second limit.
  engine_.advance(5);
  incoming(loadResponse(loader->uniqueID(), "hello"));
  ASSERT_TRUE(answered.response);
  EXPECT_EQ(answered.status, 201);
  EXPECT_EQ(answered.response->httpVersion, "1.1");
  EXPECT_EQ(answered.response->url, kPeerLoadsURL);
  EXPECT_EQ(answered.response->headers, (HVXRemoteURLHeaderFields{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(answered.data, (hvx::Data{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_FALSE(answered.error);
  EXPECT_FALSE(agent_->loaderForUniqueID(loader->uniqueID()));
  log_->clear();
  // The clock now stands at 25 seconds. The response did not cancel the time-out: it still fires,
  // looks for the loader, finds none and only logs.
  engine_.advance(20);
  EXPECT_TRUE(log_->containsText("Message timed out"));
  EXPECT_TRUE(log_->containsText("No URLLoader for uniqueID " + loader->uniqueID() + " message ID send-1"));

  // Sent, no response within 20 s: error 2; a response after that finds no loader.
  PeerLoadsLocalResult late;
  std::shared_ptr<HVXRemoteAgentURLLoader> slow = localLoader(late);
  ASSERT_TRUE(sendForLoader(slow));
  interface_->serviceAccountIdentifierDidSendWithSuccessError(port_->sends.back().identifier, true, std::nullopt);
  // Brackets the limit: at 19.5 seconds the block has not run, and one more second brings it to
  // 20.5, past the 20 second limit.
  engine_.advance(19.5);
  EXPECT_EQ(late.status, -1);
  engine_.advance(1);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->domain, HVXRemoteURLConnectionErrorDomain);
  EXPECT_EQ(late.error->code, kHVXRemoteURLConnectionErrorTimedOut);
  // 0 and not -1: the block did run, with an error and without a response.
  EXPECT_EQ(late.status, 0);
  EXPECT_FALSE(late.response);
  log_->clear();
  incoming(loadResponse(slow->uniqueID(), "too late"));
  EXPECT_TRUE(log_->containsText("No URLLoader for uniqueID " + slow->uniqueID()));
  EXPECT_EQ(late.error->code, kHVXRemoteURLConnectionErrorTimedOut);

  // A send that fails: error 1 at once.
  PeerLoadsLocalResult failed;
  std::shared_ptr<HVXRemoteAgentURLLoader> unsent = localLoader(failed);
  ASSERT_TRUE(sendForLoader(unsent));
  // The failure is reported with no error of its own, yet the loader still ends with the not-sent
  // error, and without any time passing.
  interface_->serviceAccountIdentifierDidSendWithSuccessError(port_->sends.back().identifier, false, std::nullopt);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, kHVXRemoteURLConnectionErrorNotSent);
  EXPECT_FALSE(agent_->loaderForUniqueID(unsent->uniqueID()));

  // A send the framework refuses is reported at once and remembered for no loader.
  PeerLoadsLocalResult refused;
  std::shared_ptr<HVXRemoteAgentURLLoader> never = localLoader(refused);
  port_->refuseSends = true;
  // The refusal comes back as the return value and the loader is left as it was, still holding its
  // block, so ending it is up to the caller.
  EXPECT_FALSE(sendForLoader(never));
  log_->clear();
  interface_->serviceAccountIdentifierDidSendWithSuccessError("unknown", true, std::nullopt);
  EXPECT_TRUE(log_->containsText("Did not find loader ID for identifier unknown"));
  EXPECT_TRUE(never->hasBlock());
}

// A response must pass two tests before it completes a loader: the loader's message was sent to
// the paired device, and the response comes from that device. Knowing a loader's ID is not enough.
TEST_F(RemoteURLPeerLoadsTest, AResponseCompletesOnlyALoaderSentToThePairedDeviceFromThatDevice) {
  // A local client's loader that was never sent: a response naming it is no result of it.
  PeerLoadsLocalResult unsolicited;
  std::shared_ptr<HVXRemoteAgentURLLoader> local = localLoader(unsolicited);
  // This one does come from the paired device; it is turned down only because nothing was ever
  // sent for the loader.
  incoming(loadResponse(local->uniqueID(), "forged"));
  EXPECT_EQ(unsolicited.status, -1);
  EXPECT_TRUE(local->hasBlock());
  EXPECT_EQ(agent_->loaderForUniqueID(local->uniqueID()), local);

  // A sent loader: another device's response leaves it waiting; the paired device's completes it.
  PeerLoadsLocalResult sent;
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = localLoader(sent);
  // No send result is reported in this test: a message accepted by the port is enough for its
  // response to count.
  ASSERT_TRUE(sendForLoader(loader));
  incoming(loadResponse(loader->uniqueID(), "other"), "device:A0C0A0C0-1111-4111-8111-00000000000A");
  EXPECT_EQ(sent.status, -1);
  // A response whose archive does not read is left to the time-out.
  hvx::ValueDictionary broken = loadResponse(loader->uniqueID(), "broken");
  // Only the headers are spoiled, so one unreadable archive is enough to have the whole response
  // dropped, with no partial result and no error passed to the block.
  broken.set(peerLoadsKey(HVXRemoteURLConnectionKeyHeaders), hvx::Value(hvx::Data{1, 2, 3}));
  incoming(broken);
  EXPECT_EQ(sent.status, -1);
  // The same loader still takes a good response, which shows that neither the stranger's message
  // nor the broken one used up its wait.
  incoming(loadResponse(loader->uniqueID(), "paired"));
  EXPECT_EQ(sent.status, 201);
  EXPECT_TRUE(interface_->isNearby());
}
