// Device A asks whether URIs can be reached on the messaging service, through its query
// endpoint (hvxctl id-status): B's URI is looked up at the directory server once, with a
// request A signs, and then answered from A's cache; its key lands in A's public-key store
// under B's push token, and A's clients hear of the result. A URI nobody registered is
// invalid. On a call without usable Wi-Fi the request waits until the call ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/TruncatedLoggingString.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/ChildProcess.h"

namespace {

using hvx::Value;
using hvx::e2e::kMessagingService;
using hvx::e2e::TwoDeviceHarness;
using hvx::test::HvxctlRun;

constexpr const char* kIDQueryCompleted = "IDQueryCompletedWithFromURI:idStatusUpdates:service:success:error:";
constexpr const char* kNobody = "mailto:nobody-registered@example.com";

// The status hvxctl id-status printed for `uri`: its line is "URI: STATUS".
std::optional<int64_t> printedStatus(const std::string& output, const std::string& uri) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(uri + ": ", 0) != 0) continue;
    std::istringstream rest(line.substr(uri.size() + 2));
    int64_t status = -1;
    if (rest >> status) return status;
  }
  return std::nullopt;
}

// The value under `path` of dictionaries within dictionaries, none when a step is missing.
template <typename T>
std::optional<T> at(const Value& value, std::initializer_list<std::string> path) {
  const Value* step = &value;
  for (const std::string& key : path) {
    if (!(step = step->find(key))) return std::nullopt;
  }
  return step->as<T>();
}

// The id-query requests hvx-directoryd received.
std::vector<Value> idQueries(const hvx::test::DirectoryServerProcess& directory) {
  std::vector<Value> queries;
  for (const Value& request : directory.requests()) {
    if (request.get<std::string>("key") == "id-query") queries.push_back(request);
  }
  return queries;
}

class IDStatusLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error(); }

  HvxctlRun idStatus(const std::vector<std::string>& uris) {
    std::vector<std::string> arguments{"id-status", kMessagingService};
    arguments.insert(arguments.end(), uris.begin(), uris.end());
    return harness_.a().hvxctl(arguments);
  }

  TwoDeviceHarness harness_;
};

TEST_F(IDStatusLookup, BsURIIsValidLookedUpOnceWithASignedQueryAndThenAnsweredFromTheCache) {
  TwoDeviceHarness::Device& a = harness_.a();
  TwoDeviceHarness::Device& b = harness_.b();
  const HvxctlRun first = idStatus({b.uri()});
  EXPECT_EQ(first.exitCode, 0) << first.output;
  EXPECT_EQ(printedStatus(first.output, b.uri()), 1) << first.output << a.log();

  const std::vector<Value> queries = idQueries(harness_.directory());
  ASSERT_EQ(queries.size(), 1u) << Value(harness_.directory().requests()).description();
  EXPECT_EQ(at<bool>(queries[0], {"signature", "valid"}), true) << queries[0].description();
  EXPECT_EQ(at<std::string>(queries[0], {"signature", "self"}), a.uri()) << queries[0].description();
  EXPECT_EQ(at<int64_t>(queries[0], {"answer", "status"}), 0) << queries[0].description();

  // A's clients hear the result.
  ASSERT_TRUE(harness_.waitFor(a, [&] { return !a.client->named(kIDQueryCompleted).empty(); }))
      << a.log();
  const Value::Array heard = a.client->named(kIDQueryCompleted).front();
  ASSERT_EQ(heard.size(), 5u) << Value(heard).description();
  EXPECT_EQ(heard[0].as<std::string>(), a.uri());
  EXPECT_EQ(at<int64_t>(heard[1], {kMessagingService, b.uri()}), 1)
      << Value(heard).description();
  EXPECT_EQ(heard[2].as<std::string>(), kMessagingService);
  EXPECT_EQ(heard[3].as<bool>(), true);

  // A's state dump lists B's key under B's push token (a log shows a token shortened).
  const std::optional<hvx::Data> tokenB = harness_.pushTokenOf(b);
  ASSERT_TRUE(tokenB);
  const std::string loggedTokenB = "Token: " + hvx::truncatedLoggingStringForBytes(*tokenB) + "    Key: <";
  a.daemon->process().deliver(SIGRTMIN + 1);
  ASSERT_FALSE(a.daemon->waitForLineWith("====== Done").empty()) << a.log();
  bool keyOfB = false;
  bool inEntryOfB = false;
  for (const std::string& line : a.daemon->process().lines()) {
    if (line.find("====== ") != std::string::npos) inEntryOfB = false;
    if (line.find("       URI: ") != std::string::npos) inEntryOfB = line.ends_with("URI: " + b.uri());
    if (inEntryOfB && line.find(loggedTokenB) != std::string::npos) keyOfB = true;
  }
  EXPECT_TRUE(keyOfB) << loggedTokenB << "\n" << a.log();

  // Within the cache time a second request sends no query.
  const HvxctlRun second = idStatus({b.uri()});
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(printedStatus(second.output, b.uri()), 1) << second.output;
  EXPECT_EQ(idQueries(harness_.directory()).size(), 1u) << Value(harness_.directory().requests()).description();
}

TEST_F(IDStatusLookup, AURINobodyRegisteredIsInvalid) {
  const HvxctlRun run = idStatus({kNobody});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(printedStatus(run.output, kNobody), 2) << run.output << harness_.a().log();
  EXPECT_EQ(idQueries(harness_.directory()).size(), 1u);
}

TEST_F(IDStatusLookup, OnACallWithoutUsableWiFiTheRequestWaitsUntilTheCallEnds) {
  TwoDeviceHarness::Device& a = harness_.a();
  std::ofstream(a.root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>isWiFiUsable</key><false/></dict></plist>";
  const HvxctlRun reload = a.hvxctl({"reload-device-facts"});
  ASSERT_EQ(reload.exitCode, 0) << reload.output;
  const HvxctlRun callOn = a.hvxctl({"phone-call", "on"});
  ASSERT_EQ(callOn.exitCode, 0) << callOn.output;

  hvx::test::ChildProcess request(
      {HVX_HVXCTL, "--root", a.root.string(), "id-status", kMessagingService, harness_.b().uri()},
      hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(request.started());
  EXPECT_FALSE(a.daemon->waitForLineWith("on a call and wifi isn't usable, enqueuing query").empty())
      << a.log();
  request.waitUntil([] { return true; });  // takes in what it printed so far
  EXPECT_TRUE(request.lines().empty()) << request.output();
  EXPECT_TRUE(idQueries(harness_.directory()).empty());

  const HvxctlRun callOff = a.hvxctl({"phone-call", "off"});
  EXPECT_EQ(callOff.exitCode, 0) << callOff.output;
  EXPECT_EQ(request.waitForExitCode(), 0) << request.output();
  EXPECT_EQ(printedStatus(request.output(), harness_.b().uri()), 1) << request.output() << a.log();
  EXPECT_EQ(idQueries(harness_.directory()).size(), 1u);
}

}  // namespace
