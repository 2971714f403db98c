// Two devices' radio clients in this process, each with its own Bluetooth identifier, against a
// started hvx-radiod, on the test engine: the script the fake radio runs too (LE connections,
// datagrams both ways, discovery, pipes carrying bytes both ways, host states, link
// requirements in admin's listing, power off), ending with the simulator killed under them and
// started again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/radio/client/SimulatorRadio.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/radio/client/RadioScript.h"
#include "tests/support/RadioServerProcess.h"

namespace {

// Both tests give this as the bound on their waiting, one through the script and one through
// runUntil.
constexpr double kRadiodWait = 10;  // real seconds for anything the simulator does

// Lets the shared script act on a real server process: each override either passes the step on to
// the RadioServerProcess or makes a client for its socket. The backend keeps no radio state of its
// own, so what the script reads back comes from the server.
class RadiodScriptBackend : public hvx::test::RadioScriptBackend {
 public:
  explicit RadiodScriptBackend(hvx::test::RadioServerProcess& server) : server_(server) {}

  // Two calls with different identifiers give two clients on one socket path, which is how a
  // single test process plays both devices.
  std::shared_ptr<platform::RadioServices> join(const std::string& identifier) override {
    return platform::makeSimulatorRadio(platform::RadioConfiguration{server_.socketPath(), identifier});
  }
  bool setPower(const std::string& device, const std::string& radio, bool on) override {
    return server_.power(device, radio, on);
  }
  // Asleep goes out as "asleep"; any other state, unknown included, goes out as "awake".
  bool setHostState(const std::string& device, platform::radio::RadioHostState state) override {
    return server_.hostState(device, state == platform::radio::RadioHostState::asleep ? "asleep" : "awake");
  }
  // Reads the requirements from the server's listing, not from a client. The first entry whose
  // peer matches is returned; a listing without the key, with something other than an array under
  // it, or without that peer gives nullopt.
  std::optional<platform::radio::PipeLinkRequirements> linkRequirements(const std::string& device,
                                                                        const std::string& peer) override {
    const hvx::ValueDictionary entry = server_.device(device);
    const hvx::Value* listed = entry.find("linkRequirements");
    if (!listed || !listed->arrayValue()) return std::nullopt;
    for (const hvx::Value& requirement : *listed->arrayValue()) {
      if (requirement.get<std::string>("peer") != peer) continue;
      // A key that yields no integer becomes -1, and the cast turns that into 4294967295, so it
      // can't pass for a requirement of 0.
      const auto number = [&requirement](const char* key) {
        return static_cast<uint32_t>(requirement.get<int64_t>(key).value_or(-1));
      };
      return platform::radio::PipeLinkRequirements{peer, number("packetsPerSecond"), number("inputBytesPerSecond"),
                                                   number("outputBytesPerSecond")};
    }
    return std::nullopt;
  }
  void goAway() override { server_.kill9(); }
  bool comeBack() override { return server_.start(); }

 private:
  // Not owned: the process has to outlive the backend, which both tests ensure by declaring the
  // server first.
  hvx::test::RadioServerProcess& server_;
};

TEST(RadioClientOnRadiod, TwoDevicesRunTheScriptTheFakeRuns) {
  platform::TestEngine engine;
  hvx::test::RadioServerProcess server(HVX_RADIOD);
  ASSERT_TRUE(server.start());
  RadiodScriptBackend backend(server);
  hvx::test::runRadioScript(backend, engine, kRadiodWait);
}

TEST(RadioClientOnRadiod, TheEndpointsAndLinksOfBothDevicesShowInAdminsListing) {
  platform::TestEngine engine;
  hvx::test::RadioServerProcess server(HVX_RADIOD);
  ASSERT_TRUE(server.start());
  RadiodScriptBackend backend(server);
  const std::map<std::string, std::string> names{{hvx::test::kRadioScriptA, "A"}, {hvx::test::kRadioScriptB, "B"}};
  auto radioA = backend.join(hvx::test::kRadioScriptA);
  auto radioB = backend.join(hvx::test::kRadioScriptB);
  hvx::test::RecordedRadioDevice a(radioA, platform::Queue::main(), names);
  hvx::test::RecordedRadioDevice b(radioB, platform::Queue::main(), names);
  // Only A names a transport; B registers the same endpoint with the same type and priority but
  // without one. Both register before A connects.
  a.pipes->registerEndpointTypePriorityTransport(hvx::test::kRadioScriptEndpoint, 1, 1,
                                                 platform::BluetoothPipeTransport::stream);
  b.pipes->registerEndpointTypePriority(hvx::test::kRadioScriptEndpoint, 1, 1);
  a.central->connectPeripheral(
      a.central->retrievePeripheralsWithIdentifiers({hvx::test::radioScriptUUID(hvx::test::kRadioScriptB)})[0]);
  // The two sides learn of the pipe separately, so the wait covers both before the listing is
  // read.
  ASSERT_TRUE(engine.runUntil([&] { return !a.pipeDelegate->pipes.empty() && !b.pipeDelegate->pipes.empty(); },
                              kRadiodWait));

  const hvx::ValueDictionary listed = server.device(hvx::test::kRadioScriptA);
  const hvx::Value* endpoints = listed.find("endpoints");
  // The conditions run left to right, so size() is reached only when the key exists and holds an
  // array, and front() below has an element.
  ASSERT_TRUE(endpoints && endpoints->arrayValue() && endpoints->arrayValue()->size() == 1);
  EXPECT_EQ(endpoints->arrayValue()->front().get<std::string>("transport"), "stream");
  const hvx::Value* central = listed.find("central");
  ASSERT_TRUE(central && central->arrayValue() && central->arrayValue()->size() == 1);
  EXPECT_EQ(central->arrayValue()->front().get<std::string>("state"), "connected");
  EXPECT_EQ(a.pipeDelegate->pipes.front()->peer()->identifier(), hvx::test::kRadioScriptB);
  EXPECT_FALSE(a.pipeDelegate->pipes.front()->hasKernelChannel());
}

}  // namespace
