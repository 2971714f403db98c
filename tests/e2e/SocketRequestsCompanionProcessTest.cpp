// Companion sockets through two paired daemons (CompanionHarness.h): a client of each opens a
// socket for one service to its default companion and gets exactly one descriptor, which its
// daemon does not keep; bytes written on one arrive on the other; the close's counters reach the
// metric; a client without the self-session entitlement gets the error and no descriptor; the
// delivery statistics carry the links' statistics.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/base/UniqueFd.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;

constexpr const char* kSocketE2EStream = "socket-requests-e2e";
constexpr const char* kSocketE2EObjectEvent = "braskObject:objectContext:";

// The harness's grants for this program and hvxctl, and for this program, when `selfSession`,
// the self-session entitlement on the companion service too.
void socketE2EWriteEntitlements(const fs::path& root, bool selfSession) {
  const std::string service = std::string("<array><string>") + hvx::e2e::kCompanionService + "</string></array>";
  hvx::e2e::writeCompanionEntitlements(
      root, selfSession ? "<key>com.vexlo.private.hvx.self-session</key>" + service : "");
}

// One event with the descriptors it carried.
struct SocketE2EEvent {
  std::string selector;
  Value::Array arguments;
  std::vector<hvx::UniqueFd> descriptors;
};

// A client of one daemon that keeps the descriptors its events carry.
class SocketE2EClient {
 public:
  static std::unique_ptr<SocketE2EClient> connect(const std::string& listenerID) {
    auto connection = hvx::e2e::connectAndSetUp(listenerID);
    if (!connection) return nullptr;
    std::unique_ptr<SocketE2EClient> client(new SocketE2EClient(std::move(connection)));
    if (!client->call("setListenerServices:commands:capabilities:",
                      {Value(Value::Array{Value(hvx::e2e::kCompanionService)}), Value(Value::Array{}), Value(int64_t{0})})) {
      return nullptr;
    }
    return client;
  }

  bool call(const std::string& selector, Value::Array arguments) {
    ValueDictionary message;
    message.set(hvx::kCallSelectorKey, Value(selector));
    message.set(hvx::kCallArgumentsKey, Value(std::move(arguments)));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }

  // Waits up to `seconds` for an event named `selector`; takes it and the events before it.
  std::optional<SocketE2EEvent> waitFor(const std::string& selector, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<platform::IpcMessage> message = connection_->nextEvent(0.2);
      if (!message) continue;
      const Value body(message->body());
      SocketE2EEvent event{body.get<std::string>(hvx::kCallSelectorKey).value_or(""),
                           body.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array()),
                           std::move(message->descriptors())};
      if (event.selector == selector) return event;
    }
    return std::nullopt;
  }

 private:
  explicit SocketE2EClient(std::unique_ptr<hvx::client::BlockingServiceConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
};

ValueDictionary socketE2EOptions(const std::string& handlerID) {
  return ValueDictionary{{"account", Value(HVXOpenSocketOptionAccountDefault)},
                         {"service", Value(hvx::e2e::kCompanionService)},
                         {std::string(HVXOpenSocketOptionStreamNameKey), Value(kSocketE2EStream)},
                         {std::string(HVXDevicePropertyDefaultPairedDevice), Value(true)},
                         {"completionHandlerID", Value(handlerID)}};
}

// The inode of a socket descriptor.
ino_t socketE2EInode(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// How many descriptors of socket `inode` process `pid` holds.
size_t socketE2EDescriptorsOf(pid_t pid, ino_t inode) {
  const std::string name = "socket:[" + std::to_string(inode) + "]";
  size_t count = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    count += fs::read_symlink(entry.path(), linkError).string() == name;
  }
  return count;
}

// Reads from `fd` until `expected` bytes came or `seconds` passed.
std::string socketE2ERead(int fd, size_t expected, double seconds) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (received.size() < expected && std::chrono::steady_clock::now() < end) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

class SocketRequestsCompanionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new CompanionHarness();
    if (!harness_->start()) {
      startFailure_ = harness_->error() + "\n" + harness_->logs();
      return;
    }
    for (CompanionHarness::Device* device : {&harness_->a(), &harness_->b()}) {
      socketE2EWriteEntitlements(device->root, true);
    }
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(startFailure_.empty()) << startFailure_; }

  // A new client of the device's daemon.
  static std::unique_ptr<SocketE2EClient> clientOf(CompanionHarness::Device& device, const std::string& name) {
    CompanionHarness::useRootOf(device);
    return SocketE2EClient::connect(name);
  }

  static CompanionHarness* harness_;
  static std::string startFailure_;
};

CompanionHarness* SocketRequestsCompanionTest::harness_ = nullptr;
std::string SocketRequestsCompanionTest::startFailure_;

}  // namespace

// Each side's client opens the service's stream to its default companion: one descriptor each,
// of which its daemon keeps only the tunnel flow's own copy; bytes cross both ways; A's close
// reaches its daemon's metric with the flow's counters and leaves A's daemon nothing of it.
TEST_F(SocketRequestsCompanionTest, BothSidesOpenOneStreamAndBytesCross) {
  CompanionHarness& harness = *harness_;
  std::unique_ptr<SocketE2EClient> clientA = clientOf(harness.a(), "sockets.a");
  std::unique_ptr<SocketE2EClient> clientB = clientOf(harness.b(), "sockets.b");
  ASSERT_TRUE(clientA && clientB);
  ASSERT_TRUE(clientA->call("openSocketWithOptions:", {Value(socketE2EOptions("open-a"))}));
  ASSERT_TRUE(clientB->call("openSocketWithOptions:", {Value(socketE2EOptions("open-b"))}));

  hvx::UniqueFd ends[2];
  ino_t inodes[2] = {0, 0};
  CompanionHarness::Device* devices[2] = {&harness.a(), &harness.b()};
  SocketE2EClient* clients[2] = {clientA.get(), clientB.get()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(devices[i]->name);
    std::optional<SocketE2EEvent> answer = clients[i]->waitFor(kSocketE2EObjectEvent, 30);
    ASSERT_TRUE(answer) << harness.logs();
    ASSERT_EQ(answer->arguments.size(), 2u);
    const Value& context = answer->arguments[1];
    EXPECT_EQ(context.get<std::string>("object-type"), "device-socket");
    EXPECT_EQ(context.get<std::string>("completionHandlerID"), i == 0 ? "open-a" : "open-b");
    EXPECT_FALSE(context.find("error")) << context.description();
    ASSERT_EQ(answer->descriptors.size(), 1u) << context.description();
    ends[i] = std::move(answer->descriptors[0]);
    ASSERT_TRUE(ends[i].valid());
    // The daemon handed the descriptor over and kept no copy of it: what it still holds of the
    // socket is the tunnel flow's own one, which goes with the flow.
    inodes[i] = socketE2EInode(ends[i].get());
    ASSERT_NE(inodes[i], 0u);
    // (The daemon's sending side lets go of its copies just after the send.)
    const pid_t daemon = devices[i]->daemon->process().pid();
    const ino_t inode = inodes[i];
    EXPECT_TRUE(harness.waitFor(*devices[i], [&] { return socketE2EDescriptorsOf(daemon, inode) == 1; }))
        << socketE2EDescriptorsOf(daemon, inode) << " descriptors";
  }

  const std::string fromA = "bytes from a's client";
  ASSERT_EQ(::write(ends[0].get(), fromA.data(), fromA.size()), static_cast<ssize_t>(fromA.size()));
  EXPECT_EQ(socketE2ERead(ends[1].get(), fromA.size(), 20), fromA) << harness.logs();
  const std::string fromB = "and back from b's";
  ASSERT_EQ(::write(ends[1].get(), fromB.data(), fromB.size()), static_cast<ssize_t>(fromB.size()));
  EXPECT_EQ(socketE2ERead(ends[0].get(), fromB.size(), 20), fromB) << harness.logs();

  ASSERT_TRUE(clientA->call("closeSocketWithOptions:", {Value(socketE2EOptions("close-a"))}));
  // The close metric: the flow's counters, bytes before packets in each direction, so each byte
  // count holds at least what crossed and exceeds its packet count.
  std::string closed;
  EXPECT_TRUE(harness.waitFor(harness.a(), [&] {
    for (const std::string& line : harness.a().lines()) {
      if (line.find("QMTHVXLocalDeliverySocketClosed") != std::string::npos &&
          line.find(hvx::e2e::kCompanionService) != std::string::npos) {
        closed = line;
        return true;
      }
    }
    return false;
  })) << harness.logs();
  const auto field = [&closed](const std::string& name) -> uint64_t {
    const std::regex pattern(name + " = ([0-9]+)");
    std::smatch match;
    return std::regex_search(closed, match, pattern) ? std::stoull(match[1].str()) : 0;
  };
  EXPECT_GE(field("bytesSent"), fromA.size()) << closed;
  EXPECT_GE(field("bytesReceived"), fromB.size()) << closed;
  EXPECT_GT(field("packetsSent"), 0u) << closed;
  EXPECT_GT(field("packetsReceived"), 0u) << closed;
  EXPECT_GT(field("bytesSent"), field("packetsSent")) << closed;
  EXPECT_GT(field("bytesReceived"), field("packetsReceived")) << closed;
  // With its flow closed A's daemon holds nothing of the socket.
  const pid_t daemonA = harness.a().daemon->process().pid();
  EXPECT_TRUE(harness.waitFor(harness.a(), [&] { return socketE2EDescriptorsOf(daemonA, inodes[0]) == 0; }))
      << socketE2EDescriptorsOf(daemonA, inodes[0]) << " descriptors left\n" << harness.logs();
}

// Without the self-session entitlement the open is answered with the not-entitled error and no
// descriptor, and the daemon opens nothing for it.
TEST_F(SocketRequestsCompanionTest, AnUnentitledOpenGetsTheErrorAndNoDescriptor) {
  CompanionHarness& harness = *harness_;
  socketE2EWriteEntitlements(harness.a().root, false);
  std::unique_ptr<SocketE2EClient> client = clientOf(harness.a(), "sockets.unentitled");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call("openSocketWithOptions:", {Value(socketE2EOptions("refused"))}));
  std::optional<SocketE2EEvent> answer = client->waitFor(kSocketE2EObjectEvent, 20);
  socketE2EWriteEntitlements(harness.a().root, true);
  ASSERT_TRUE(answer) << harness.logs();
  ASSERT_EQ(answer->arguments.size(), 2u);
  const Value& context = answer->arguments[1];
  EXPECT_EQ(context.get<std::string>("object-type"), "device-socket");
  EXPECT_EQ(context.get<std::string>("completionHandlerID"), "refused");
  const Value* error = context.find("error");
  ASSERT_TRUE(error) << context.description();
  EXPECT_EQ(error->get<std::string>("domain"), "com.vexlo.hvx.socket-request");
  EXPECT_EQ(error->get<int64_t>("code"), 1);
  EXPECT_TRUE(answer->descriptors.empty());
  EXPECT_TRUE(answer->arguments[0].isNull());
}

// The delivery statistics answer carries the links' statistics with their totals.
TEST_F(SocketRequestsCompanionTest, DeliveryStatisticsCarryTheLinkStatistics) {
  CompanionHarness& harness = *harness_;
  std::unique_ptr<SocketE2EClient> client = clientOf(harness.b(), "sockets.stats");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call("getDeliveryStats", {}));
  std::optional<SocketE2EEvent> answer = client->waitFor("deliveryStats:", 20);
  ASSERT_TRUE(answer) << harness.logs();
  ASSERT_EQ(answer->arguments.size(), 1u);
  const Value* links = answer->arguments[0].find("linkStats");
  ASSERT_TRUE(links) << answer->arguments[0].description();
  const Value* total = links->find("total");
  ASSERT_TRUE(total) << links->description();
  EXPECT_GT(total->get<uint64_t>("packetsReceived").value_or(0), 0u) << links->description();
}
