// The power-log functions, on a host without the service and with a recording one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "platform/instances/Instances.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace {

// Keeps copies of the arguments, so they can be checked after the logging call has returned.
struct LoggedEvent {
  int32_t client;
  std::string name;
  hvx::ValueDictionary payload;
};
// The recorders are registered as plain function pointers, which cannot capture a fixture. What
// they record therefore lives in globals that TearDown empties.
std::vector<LoggedEvent> gLogged;
std::vector<std::string> gAsked;

bool recordingShouldLog(int32_t client, const std::string& name) {
  gAsked.push_back(std::to_string(client) + " " + name);
  // Refuses a single name, so one test can cover both a wanted and an unwanted event.
  return name != "Unwanted";
}
void recordingLog(int32_t client, const std::string& name, const hvx::ValueDictionary& payload, const void*) {
  gLogged.push_back({client, name, payload});
}

class VoltrixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gLogged.clear();
    gAsked.clear();
    hvx::Instances::resetForTesting();
  }
};

TEST_F(VoltrixTest, WithoutTheServiceNothingIsLoggedAndNothingIsWanted) {
  EXPECT_FALSE(HVXVoltrixShouldLogRegisteredEvent("HalvixHeartbeat"));
  HVXVoltrixLogRegisteredEvent("HalvixHeartbeat", hvx::ValueDictionary{{"action", hvx::Value("x")}});
  // With no symbol registered the lookup gives a null pointer, and the two calls above must cope
  // with that by answering false and by doing nothing.
  EXPECT_EQ(hvx::regcontroller::voltrixLogRegisteredEventFunction(), nullptr);
  EXPECT_TRUE(gLogged.empty());
}

TEST_F(VoltrixTest, ARecordingServiceHearsTheDaemonsClientNumber) {
  std::shared_ptr<hvx::WeakLinkRegistry> registry = hvx::WeakLinkRegistry::shared();
  registry->registerSymbol("Voltrix", "VTShouldLogRegisteredEvent",
                           reinterpret_cast<hvx::WeakLinkedFunction>(&recordingShouldLog));
  registry->registerSymbol("Voltrix", "VTLogRegisteredEvent", reinterpret_cast<hvx::WeakLinkedFunction>(&recordingLog));

  const hvx::ValueDictionary payload{{"action", hvx::Value("sending Halvix Heartbeat")}};
  // Of the five calls from here on, this one is logged. The next two lack a payload or a name, the
  // fourth is refused by the service, and the last asks without a name.
  HVXVoltrixLogRegisteredEvent("HalvixHeartbeat", payload);
  HVXVoltrixLogRegisteredEvent("HalvixHeartbeat", std::nullopt);
  HVXVoltrixLogRegisteredEvent(std::nullopt, payload);
  HVXVoltrixLogRegisteredEvent("Unwanted", payload);
  EXPECT_FALSE(HVXVoltrixShouldLogRegisteredEvent(std::nullopt));

  ASSERT_EQ(gLogged.size(), 1u) << "a missing payload or name, or an unwanted name, logs nothing";
  EXPECT_EQ(gLogged[0].client, 13);
  EXPECT_EQ(gLogged[0].name, "HalvixHeartbeat");
  EXPECT_EQ(gLogged[0].payload, payload);
  // Two questions for five calls: those with a missing name or payload are turned away before the
  // service is asked. "Unwanted" is asked about and then not logged.
  EXPECT_EQ(gAsked, (std::vector<std::string>{"13 HalvixHeartbeat", "13 Unwanted"}));
  EXPECT_EQ(hvx::regcontroller::voltrixLogRegisteredEventFunction(), &recordingLog);
}

}  // namespace
