// A paired device's web loads served by the URL agent across two daemons: two companions on the
// companion harness, hvx-launchd beside B's daemon in B's namespace, an HTTP server the test runs
// in A's namespace on A's veth address, and a requester on A (this program, a client of the URL
// agents' service) that sends the load requests and cancels as the paired device's agent would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/guid/StringGUID.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"
#include "tests/e2e/CompanionMessages.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/LaunchdRoot.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;

// The same string names the service in the service definition both roots get, in the entitlement
// lists, in the requester's listen call and in the account set-up, so these places have to change
// together.
constexpr const char* kRemoteURLCompanionsService = "com.vexlo.private.ferrix.hvxremoteurlconnection";
// Incoming messages are looked up under this selector; its first argument, the data, is the part
// responses() decodes.
constexpr const char* kRemoteURLCompanionsDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr uint32_t kRemoteURLCompanionsRequesterCapabilities = kHVXListenerCapConsumesLaunchOnDemandIncomingData |
                                                     kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

// An HTTP/1.1 server on one address inside a named namespace (its listening socket is made by a
// thread that joined the namespace): per path an answer, or a request held until its client
// goes. One thread serves every connection; each wait is bounded and it stops with the object.
class RemoteURLNamespaceServer {
 public:
  // A path with no registered answer gets these defaults: status 200, no extra headers and an
  // empty body. A test that wants to prove its own answer arrived needs values that differ from
  // them.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the status, headers and body are never sent; the connection stays open until the
    // client closes it or the server stops.
    bool hold = false;
  };

  // setns() moves only the calling thread, so a short-lived thread joins the namespace and makes
  // the socket there. A socket keeps the namespace it was made in, which lets serve() run later on
  // a thread that never joined it. The join() comes before port_ is read. Any failure leaves port_
  // at 0, so callers check port() before they use the server.
  RemoteURLNamespaceServer(const std::string& namespaceName, const std::string& address) {
    std::thread([&] {
      const int space = ::open(("/run/netns/" + namespaceName).c_str(), O_RDONLY | O_CLOEXEC);
      if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) {
        if (space >= 0) ::close(space);
        return;
      }
      ::close(space);
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays zero here, so the kernel picks a free one and parallel runs don't collide;
      // getsockname() then writes the chosen port back into the same structure.
      sockaddr_in where{};
      where.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
      socklen_t length = sizeof where;
      if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
          ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        return;
      }
      // Set last, so a positive port means that bind, listen and getsockname all succeeded.
      port_ = ntohs(where.sin_port);
    }).join();
    if (port_ > 0) serving_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread is told to stop and joined before the listener is closed,
  // otherwise serve() could poll or accept on a closed or reused descriptor. An idle loop notices
  // the flag within one poll timeout of 100 ms. Without a listening socket no thread was started,
  // hence the joinable() check.
  ~RemoteURLNamespaceServer() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  // The serving thread holds a pointer to this object and the destructor closes the descriptor, so
  // the object must stay in one place with one owner.
  RemoteURLNamespaceServer(const RemoteURLNamespaceServer&) = delete;
  RemoteURLNamespaceServer& operator=(const RemoteURLNamespaceServer&) = delete;

  int port() const { return port_; }
  // May be called while the server runs; a second answer for a path replaces the first for
  // requests whose head is completed afterwards.
  void answer(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // Counts complete request heads, whether they were answered or are being held. The count rises
  // before any reply is sent, so it can be 1 while the client is still waiting.
  size_t requestsFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
  }
  // The addresses the requests came from.
  std::set<std::string> peers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
  }
  // Held requests of `path` whose client closed the connection.
  size_t endedFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = ended_.find(path);
    return found == ended_.end() ? 0 : found->second;
  }

 private:
  struct Connection {
    int fd = -1;
    std::string head;
    std::string heldPath;  // non-empty while held
  };

  // The connection list is local to this thread and needs no lock; the mutex covers only the maps
  // and the peer set that the test thread also touches. After five minutes the loop ends by
  // itself, and later requests get no answer.
  void serve() {
    std::vector<Connection> connections;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // Rebuilt each round with the listener at index 0, so watched[i] belongs to connections[i -
      // 1].
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const Connection& connection : connections) watched.push_back({connection.fd, POLLIN, 0});
      // A timeout or an interrupted poll only leads back to the loop condition, where stop_ and
      // the deadline are checked again.
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      // Accepting before reading keeps the indices aligned, because the new connection goes at the
      // end. With two connections watched has three entries; after an accept connections also has
      // three, but the loop below still visits only the first two, and the third is polled in the
      // next round.
      if (watched[0].revents & POLLIN) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
          char text[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
          std::lock_guard<std::mutex> lock(mutex_);
          peers_.insert(text);
          connections.push_back({fd, {}, {}});
        }
      }
      for (size_t i = 1; i < watched.size(); ++i) {
        if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Connection& connection = connections[i - 1];
        char bytes[4096];
        const ssize_t got = ::recv(connection.fd, bytes, sizeof bytes, 0);
        // Zero means the client closed and a negative value means an error; both end the
        // connection. Only a held one is counted in ended_, which is how a test sees that a cancel
        // reached the load.
        if (got <= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!connection.heldPath.empty()) ++ended_[connection.heldPath];
          ::close(connection.fd);
          // Marked here and erased after the loop, since erasing now would shift the later
          // connections away from their poll entries.
          connection.fd = -1;
          continue;
        }
        // Bytes that arrive on a held connection are read and dropped, so that its close can still
        // be noticed. A head that has passed 65536 bytes stops growing and is never answered.
        if (!connection.heldPath.empty() || connection.head.size() > 65536) continue;
        connection.head.append(bytes, static_cast<size_t>(got));
        // The head can arrive in several pieces, so the blank line is searched for in everything
        // collected so far. A request body is not waited for.
        if (connection.head.find("\r\n\r\n") == std::string::npos) continue;
        respond(connection);
      }
      connections.erase(std::remove_if(connections.begin(), connections.end(),
                                       [](const Connection& connection) { return connection.fd < 0; }),
                        connections.end());
    }
    // Requests still held when the loop ends are closed here without being counted as ended.
    for (const Connection& connection : connections) ::close(connection.fd);
  }

  // Takes the path from between the first two spaces. For "GET /page HTTP/1.1" space is 3 and end
  // is 9, so five characters from index 4 give "/page". A head without two spaces is counted and
  // answered under the empty path. On return the connection is either held, or closed with fd set
  // to -1 for serve() to erase.
  void respond(Connection& connection) {
    const size_t space = connection.head.find(' ');
    const size_t end = connection.head.find(' ', space + 1);
    const std::string path = space == std::string::npos || end == std::string::npos
                                 ? std::string()
                                 : connection.head.substr(space + 1, end - space - 1);
    // Copied under the lock, so the sending below doesn't block a test thread that reads counters
    // or changes answers.
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[path];
      auto found = answers_.find(path);
      if (found != answers_.end()) answer = found->second;
    }
    if (answer.hold) {
      connection.heldPath = path;
      return;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
    for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
    // The length is taken from the body's byte count, so a body may hold any bytes, and each
    // connection carries one answer.
    reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    size_t sent = 0;
    while (sent < reply.size()) {
      // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
      // has already gone into an error return; without it SIGPIPE could end the whole test
      // program.
      const ssize_t wrote = ::send(connection.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
    ::close(connection.fd);
    connection.fd = -1;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, size_t> requests_;
  std::map<std::string, size_t> ended_;
  std::set<std::string> peers_;
};

// The URL agents' service in each root, the programs' entitlements for it, and on B the
// launcher's ports and the setting that lets loads reach A's veth address.
void remoteURLPrepareRoot(const CompanionHarness::Device& device) {
  // Handed to the harness as its root preparation hook and written to tell the devices apart by
  // name: both get the service and the entitlements, while the part after the name check is for B
  // alone.
  const fs::path conf = device.root / "conf";
  std::ofstream(conf / "services" / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      << "<key>Identifier</key><string>" << kRemoteURLCompanionsService << "</string><key>PushTopic</key><string>"
      << kRemoteURLCompanionsService << "</string><key>ServiceName</key><string>" << kRemoteURLCompanionsService << "</string>"
      << "<key>DisplayName</key><string>Remote URL Connection</string>"
      << "<key>AllowLocalDelivery</key><true/><key>AllowFluxarDelivery</key><true/>"
      << "<key>AllowedTrafficClasses</key><array><string>" << hvx::e2e::kCompanionTrafficClass << "</string></array>"
      << "<key>LaunchMachServiceNotification</key><string>" << kHVXRemoteURLConnectionDaemonAuthGrantPortName
      << "</string></dict></plist>";
  const std::string services = std::string("<array><string>") + hvx::e2e::kCompanionService + "</string><string>" +
                               kRemoteURLCompanionsService + "</string></array>";
  const std::string entries = "<key>com.vexlo.private.hvx.registration</key>" + services +
                              "<key>com.vexlo.private.hvx.messaging</key>" + services +
                              "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" + services +
                              hvx::test::trueEntitlementEntries({"com.vexlo.private.hvx.local-pairing-api",
                                                                 "com.vexlo.private.hvx.encryption-keys",
                                                                 "com.vexlo.private.hvx.allowed-traffic-classes",
                                                                 "com.vexlo.private.hvx.remote-url-connection"});
  // The paths are canonical, so symlinks in the build tree are resolved, and fs::canonical()
  // throws if one of the built programs is missing. This test program is in the list because it is
  // itself the requesting client.
  std::vector<std::pair<std::string, std::string>> programs;
  for (const std::string& program : {hvx::test::thisTestProgram(), fs::canonical(HVX_HVXCTL).string(),
                                     fs::canonical(HVX_REMOTE_URL_CONNECTION_AGENT).string(),
                                     fs::canonical(HVX_HALVIXD).string()}) {
    programs.emplace_back(program, entries);
  }
  hvx::test::writeEntitlementPolicyFile(device.root, programs);
  // The port name registered with the launcher is the one the service definition gives for its
  // launch notification; if the two differ, the daemon's notification has no agent to start.
  if (device.name != "b") return;
  hvx::test::writeLaunchdServices(device.root,
                                  {{kHVXRemoteURLConnectionDaemonAuthGrantPortName, HVX_REMOTE_URL_CONNECTION_AGENT}});
  // This uses the default address pair, while the tests take the server's address from the
  // harness; the two must agree or B's loads from A are refused.
  std::ofstream(conf / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array><string>"
      << hvx::test::VethPairAddresses{}.firstIPv4 << "</string></array></dict></plist>";
}

class RemoteURLAcrossCompanionsTest : public ::testing::Test {
 protected:
  RemoteURLAcrossCompanionsTest() : harness_(CompanionHarness::Options{true, remoteURLPrepareRoot}) {}

  // Each step needs the one before: the launcher runs in the namespace and root the harness made
  // for B, the root is switched to A before the requester connects, and the account is looked up
  // last, as sendToB() can't address a message without it.
  void SetUp() override {
    ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs();
    launcher_ = std::make_unique<hvx::test::ChildProcess>(
        harness_.b().space->commandInside({HVX_LAUNCHD, "--root", harness_.b().root.string()}),
        hvx::test::ChildProcess::Options{.readErrors = true});
    ASSERT_TRUE(launcher_->waitForLine("ready")) << launcher_->output();
    CompanionHarness::useRootOf(harness_.a());
    requester_ = hvx::e2e::ServiceClient::listen("remoteurl.requester", kRemoteURLCompanionsService, kRemoteURLCompanionsRequesterCapabilities);
    ASSERT_TRUE(requester_);
    account_ = localAccountOnURLService(harness_.a());
    ASSERT_FALSE(account_.empty()) << "A has no Local account on " << kRemoteURLCompanionsService << "\n" << harness_.logs();
  }
  // GoogleTest also runs this after a fatal failure in SetUp(), so launcher_ may still be null.
  // The launcher must exit with 0 on SIGTERM, which makes an unclean stop fail the test.
  void TearDown() override {
    requester_.reset();
    if (launcher_) {
      launcher_->deliver(SIGTERM);
      EXPECT_EQ(launcher_->waitForExitCode(), 0) << launcher_->output();
    }
  }

  // Takes the first upper-case UUID on the line that starts at the "enabledAccountsInfo:" label.
  // The search stops at that line's end so that a UUID printed further down isn't mistaken for the
  // account. An empty result means no label or no UUID.
  static std::string localAccountOnURLService(const CompanionHarness::Device& device) {
    const hvx::test::HvxctlRun setup = device.hvxctl({"setup", kRemoteURLCompanionsService});
    const size_t enabled = setup.output.find("enabledAccountsInfo:");
    if (enabled == std::string::npos) return "";
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::smatch match;
    const std::string tail = setup.output.substr(enabled, setup.output.find('\n', enabled) - enabled);
    return std::regex_search(tail, match, uuid) ? match.str() : "";
  }

  // One message of the URL agents' protocol from A's requester to the paired device.
  bool sendToB(const ValueDictionary& message) {
    // False means the message couldn't be encoded or the call failed. True says nothing about
    // delivery to B, so tests wait for a response or for the server's counters.
    std::optional<hvx::Data> data = HVXAgentEncodeMessage(message);
    if (!data) return false;
    // Fresh for each message, and messageUUID is derived from the same string so both name one
    // message. It is separate from the load's unique ID, which travels inside the encoded data.
    const std::string identifier = StringGUID();
    ValueDictionary parameters{{"data", Value(*data)},
                               {"accountUUID", Value(account_)},
                               {"destinations", Value(Value::Array{Value(std::string(HVXDefaultPairedDevice))})},
                               {"identifier", Value(identifier)},
                               {"messageUUID", Value(hvx::e2e::companion::companionGuidBytes(identifier))},
                               {"priority", Value(kHVXRemoteURLConnectionMessagePriority)},
                               {"localDelivery", Value(true)}};
    return requester_->call("sendMessageWithSendParameters:", {Value(std::move(parameters))});
  }

  // Builds the request in the plain archive form. Passing std::nullopt as the version leaves the
  // key out altogether, which is not the same as sending a zero.
  static ValueDictionary loadRequest(const std::string& uniqueID, const std::string& url,
                                     std::optional<int64_t> version = 1, bool requireHost = false) {
    platform::RemoteURLRequest request;
    request.url = url;
    ValueDictionary message{
        {std::string(HVXRemoteURLConnectionKeyCommand), Value(kHVXRemoteURLConnectionCommandLoadRequest)},
        {std::string(HVXRemoteURLConnectionKeyUniqueID), Value(uniqueID)},
        {std::string(HVXRemoteURLConnectionKeyRequest),
         Value(HVXArchiveRemoteURLRequest(request, HVXRemoteURLArchiveForm::plain))},
        {std::string(HVXRemoteURLConnectionKeyRequireHVXHost), Value(requireHost)}};
    if (version) message.set(std::string(HVXRemoteURLConnectionKeyVersion), Value(*version));
    return message;
  }

  // The load responses A's requester heard, by unique ID.
  std::map<std::string, ValueDictionary> responses() {
    // Built anew from everything the requester has recorded on each call. Messages without data,
    // undecodable ones and ones without a string ID are skipped; if an ID occurs twice the later
    // message wins.
    std::map<std::string, ValueDictionary> found;
    for (const Value::Array& arguments : requester_->named(kRemoteURLCompanionsDataSelector)) {
      if (arguments.empty() || !arguments[0].dataValue()) continue;
      std::optional<ValueDictionary> message = HVXAgentDecodeMessage(*arguments[0].dataValue());
      if (!message) continue;
      const Value* id = message->find(HVXRemoteURLConnectionKeyUniqueID);
      if (id && id->stringValue()) found[*id->stringValue()] = *message;
    }
    return found;
  }
  std::optional<ValueDictionary> waitForResponse(const std::string& uniqueID) {
    std::optional<ValueDictionary> response;
    // Each round drains the requester first, so that responses() sees what has arrived since the
    // last look. If the wait runs out the result is empty, and the caller's assertion reports it.
    harness_.waitFor(harness_.a(), [&] {
      requester_->drain();
      std::map<std::string, ValueDictionary> all = responses();
      if (all.count(uniqueID)) response = all[uniqueID];
      return response.has_value();
    });
    return response;
  }

  std::string failureLines() { return harness_.logs() + "--- hvx-launchd and the agent ---\n" + launcher_->output(); }

  // Accepts a string or raw data, keeping every byte of the latter. A missing key or another type
  // gives "(absent)", so a comparison fails with readable text and no null is dereferenced.
  static std::string textOf(const ValueDictionary& message, std::string_view key) {
    const Value* value = message.find(key);
    if (value && value->stringValue()) return *value->stringValue();
    if (value && value->dataValue()) return std::string(value->dataValue()->begin(), value->dataValue()->end());
    return "(absent)";
  }

  // Declared first and so destroyed last: the launcher and the requester go before the harness
  // whose namespace and daemons they use.
  CompanionHarness harness_;
  std::unique_ptr<hvx::test::ChildProcess> launcher_;
  std::unique_ptr<hvx::e2e::ServiceClient> requester_;
  std::string account_;
};

}  // namespace

TEST_F(RemoteURLAcrossCompanionsTest, BsAgentLoadsAsRequestsFromBsNamespaceAndAnswersA) {
  RemoteURLNamespaceServer server(harness_.veth().first().name(), harness_.veth().addresses().firstIPv4);
  ASSERT_GT(server.port(), 0) << "no server in A's namespace";
  const std::string base = "http://" + harness_.veth().addresses().firstIPv4 + ":" + std::to_string(server.port());
  // The control bytes and 0xff, which is not valid UTF-8, would expose any step that treats the
  // body as text; the GUID ties the body to this run.
  const std::string body = std::string("remote body \x01\x02\xff ") + StringGUID();
  // Status 203 differs from the default 200, so a default answer can't pass for this one.
  server.answer("/page", {203, {{"X-Remote-Test", "on B's behalf"}}, body, false});
  server.answer("/held", {200, {}, "never", true});

  // A load: status, headers and body byte for byte, HTTP/1.1.
  ASSERT_TRUE(sendToB(loadRequest("load-1", base + "/page")));
  std::optional<ValueDictionary> loaded = waitForResponse("load-1");
  ASSERT_TRUE(loaded) << failureLines();
  EXPECT_EQ(loaded->find(HVXRemoteURLConnectionKeyResponseStatusCode)->int64Value(), 203);
  EXPECT_EQ(textOf(*loaded, HVXRemoteURLConnectionKeyResultData), body);
  EXPECT_EQ(textOf(*loaded, HVXRemoteURLConnectionKeyHTTPVersion), "HTTP/1.1");
  std::optional<HVXRemoteURLHeaderFields> headers = HVXUnarchiveRemoteURLHeaderFields(
      *loaded->find(HVXRemoteURLConnectionKeyHeaders)->dataValue(), nullptr);
  ASSERT_TRUE(headers);
  EXPECT_NE(std::find(headers->begin(), headers->end(),
                      std::pair<std::string, std::string>("X-Remote-Test", "on B's behalf")),
            headers->end());
  EXPECT_EQ(HVXUnarchiveRemoteURL(*loaded->find(HVXRemoteURLConnectionKeyURL)->dataValue(), nullptr), base + "/page");
  // A successful response still carries the error key, with empty data.
  EXPECT_TRUE(loaded->find(HVXRemoteURLConnectionKeyResponseError)->dataValue()->empty());
  EXPECT_EQ(server.requestsFor("/page"), 1u);
  // B's daemon woke B's agent through the launcher, and the agent loaded from B's namespace.
  EXPECT_EQ(launcher_->countLinesEndingWith("listening " + std::string(kHVXRemoteURLConnectionDaemonAuthGrantPortName)),
            1u);
  // Waited for, because the launcher's line is read from its output separately from the response
  // and may be seen later.
  EXPECT_TRUE(launcher_->waitUntil([&] {
    return hvx::test::launchdLastStartedPid(launcher_->lines(), kHVXRemoteURLConnectionDaemonAuthGrantPortName) > 0;
  })) << launcher_->output();
  // A set, so repeated requests from one address count once; an extra entry would mean that some
  // load left from somewhere other than B's end of the link.
  EXPECT_EQ(server.peers(), std::set<std::string>{harness_.veth().addresses().secondIPv4});

  // A request with no version and require-host set loads as one without it (B's setting names
  // no service host, so require-host would refuse it).
  ASSERT_TRUE(sendToB(loadRequest("load-2", base + "/page", std::nullopt, true)));
  std::optional<ValueDictionary> unversioned = waitForResponse("load-2");
  ASSERT_TRUE(unversioned) << failureLines();
  EXPECT_EQ(unversioned->find(HVXRemoteURLConnectionKeyResponseStatusCode)->int64Value(), 203);
  EXPECT_EQ(textOf(*unversioned, HVXRemoteURLConnectionKeyResultData), body);

  // B's own loopback without the setting: an error response, no HTTP response.
  ASSERT_TRUE(sendToB(loadRequest("load-3", "http://127.0.0.1:" + std::to_string(server.port()) + "/page")));
  std::optional<ValueDictionary> refused = waitForResponse("load-3");
  ASSERT_TRUE(refused) << failureLines();
  std::optional<platform::RemoteURLLoadError> error =
      HVXUnarchiveRemoteURLError(*refused->find(HVXRemoteURLConnectionKeyResponseError)->dataValue(), nullptr);
  ASSERT_TRUE(error);
  // The specific code matters: a plain connection failure on B's loopback would also be an error,
  // but would not show that the address rule refused it.
  EXPECT_EQ(error->code, platform::kRemoteURLErrorAddressRefused);
  EXPECT_EQ(refused->find(HVXRemoteURLConnectionKeyResponseStatusCode)->int64Value(), 0);
  EXPECT_TRUE(refused->find(HVXRemoteURLConnectionKeyURL)->dataValue()->empty());

  // A cancel while the server holds the answer: the server sees the request end, and no
  // response comes.
  ASSERT_TRUE(sendToB(loadRequest("load-4", base + "/held")));
  // The cancel must wait until the server holds the request. Sent earlier, it could overtake the
  // load, and there would be no held connection whose end could be counted.
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return server.requestsFor("/held") == 1; })) << failureLines();
  ASSERT_TRUE(sendToB({{std::string(HVXRemoteURLConnectionKeyCommand), Value(kHVXRemoteURLConnectionCommandCancel)},
                       {std::string(HVXRemoteURLConnectionKeyUniqueID), Value("load-4")}}));
  EXPECT_TRUE(harness_.waitFor(harness_.a(), [&] { return server.endedFor("/held") == 1; })) << failureLines();
  // A later load still answers; by then a response to the cancelled one would have come first.
  ASSERT_TRUE(sendToB(loadRequest("load-5", base + "/page")));
  EXPECT_TRUE(waitForResponse("load-5")) << failureLines();
  EXPECT_EQ(responses().count("load-4"), 0u) << failureLines();
}

// B's agent knows A as the daemon describes it: nearby once B's daemon has seen A on its links,
// and with the service minimum compatibility version A announced in its Hello (3), so a load
// request A archived in the keyed secure form is read and answered in that form.
TEST_F(RemoteURLAcrossCompanionsTest, BsAgentSeesANearbyWithItsVersionAndAnswersInTheKeyedForm) {
  RemoteURLNamespaceServer server(harness_.veth().first().name(), harness_.veth().addresses().firstIPv4);
  ASSERT_GT(server.port(), 0) << "no server in A's namespace";
  const std::string base = "http://" + harness_.veth().addresses().firstIPv4 + ":" + std::to_string(server.port());
  server.answer("/keyed", {200, {{"X-Form", "keyed"}}, "keyed body", false});
  // Comes before the request, since the agent chooses its form from what the daemon says about A;
  // a load sent too early could be handled while A isn't yet known as nearby.
  ASSERT_TRUE(harness_.waitForLog(harness_.b(), "- nearby YES")) << "B's daemon never saw A nearby\n" << harness_.logs();

  ValueDictionary request = loadRequest("keyed-1", base + "/keyed");
  platform::RemoteURLRequest archived;
  archived.url = base + "/keyed";
  // Replaces the plain archive that loadRequest() put under this key; the command, ID and version
  // stay as they were.
  request.set(std::string(HVXRemoteURLConnectionKeyRequest),
              Value(HVXArchiveRemoteURLRequest(archived, HVXRemoteURLArchiveForm::keyedSecure)));
  ASSERT_TRUE(sendToB(request));
  std::optional<ValueDictionary> loaded = waitForResponse("keyed-1");
  ASSERT_TRUE(loaded) << failureLines();
  EXPECT_EQ(textOf(*loaded, HVXRemoteURLConnectionKeyResultData), "keyed body");
  EXPECT_TRUE(launcher_->waitUntil([&] {
    return launcher_->countLinesEndingWith("(paired device nearby YES, serviceMinCompatibilityVersion 3): keyed secure "
                                           "archives") == 1;
  })) << failureLines();
  // Every archive of the answer is in the keyed form.
  for (std::string_view key : {HVXRemoteURLConnectionKeyHeaders, HVXRemoteURLConnectionKeyURL}) {
    // The readers used elsewhere return only the contents, so the raw plist is decoded here to
    // check the form itself by its "$archiver" entry. The body is plain data and no archive, so it
    // is left out.
    const Value* archive = loaded->find(key);
    ASSERT_TRUE(archive && archive->dataValue()) << key;
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(*archive->dataValue());
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(decoded.value->get<std::string>("$archiver"), "HVXKeyedArchiver") << key;
  }
  std::optional<HVXRemoteURLHeaderFields> headers = HVXUnarchiveRemoteURLHeaderFields(
      *loaded->find(HVXRemoteURLConnectionKeyHeaders)->dataValue(), nullptr);
  ASSERT_TRUE(headers);
  EXPECT_NE(std::find(headers->begin(), headers->end(), std::pair<std::string, std::string>("X-Form", "keyed")),
            headers->end());
}
