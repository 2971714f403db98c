// conf/radio.plist, and the daemon's radio without it: every service reports unsupported and
// the reason is logged once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/radio/client/RadioConfiguration.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/radio/client/RadioEventRecorder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The conf directory is made before the file is written into it. The body is passed on as plain
// bytes, so a row can also write something that is no XML at all, such as "radio".
void writeRadioConf(const std::filesystem::path& root, const std::string& xml) {
  std::filesystem::create_directories(root / "conf");
  hvx::test::writeFile(root / "conf" / "radio.plist", std::vector<uint8_t>(xml.begin(), xml.end()));
}

// The entries go into the top-level dictionary as they are, with no escaping, so a caller passes
// whole key and value elements.
std::string radioConfXml(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

TEST(RadioConfigurationFile, ReadsTheSocketAndTheIdentifierAndRefusesWhatCannotServe) {
  struct Case {
    const char* what;
    std::string body;  // none: no file
    bool usable;
    std::string socket;      // relative to the root when usable
    std::string identifier;
  };
  // Written in lower case, so a row that expects 0A0A0A0A-0000-4000-8000-00000000000A passes only
  // if read() itself turns the identifier to upper case.
  const std::string id = "<key>Identifier</key><string>0a0a0a0a-0000-4000-8000-00000000000a</string>";
  const std::vector<Case> cases{
      {"absolute socket, identifier upper-cased", radioConfXml("<key>SocketPath</key><string>/run/r.sock</string>" + id),
       true, "/run/r.sock", "0A0A0A0A-0000-4000-8000-00000000000A"},
      {"relative socket under the root", radioConfXml("<key>SocketPath</key><string>run/r.sock</string>" + id), true,
       "run/r.sock", "0A0A0A0A-0000-4000-8000-00000000000A"},
      {"no socket", radioConfXml(id), false, "", ""},
      {"identifier not a UUID",
       radioConfXml("<key>SocketPath</key><string>/r</string><key>Identifier</key><string>phone</string>"), false, "",
       ""},
      {"identifier of another kind",
       radioConfXml("<key>SocketPath</key><string>/r</string><key>Identifier</key><integer>1</integer>"), false, "", ""},
      {"not a property list", "radio", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so no row can read the file an earlier one left.
    hvx::test::TemporaryDirectory root("hvx-radio-conf");
    writeRadioConf(root.path(), c.body);
    // Declared inside the loop: a message kept from an unusable row would make the next usable row
    // fail its empty check.
    std::vector<std::string> problems;
    const auto configuration = platform::RadioConfiguration::read(root.path() / "conf" / "radio.plist", &problems);
    // An assertion that ends the test, because the checks below dereference the configuration.
    ASSERT_EQ(configuration.has_value(), c.usable);
    if (!c.usable) {
      // A refusal must leave a reason behind. The loop then moves on, since such a row has no
      // configuration to look into and its empty socket has no first character to test.
      EXPECT_FALSE(problems.empty());
      continue;
    }
    EXPECT_TRUE(problems.empty());
    // A relative socket belongs under the root, not beside the plist: run/r.sock is expected at
    // root/run/r.sock, while /run/r.sock stays as it is.
    const std::filesystem::path socket = c.socket.front() == '/' ? std::filesystem::path(c.socket) : root.path() / c.socket;
    EXPECT_EQ(configuration->socketPath, socket);
    EXPECT_EQ(configuration->identifier, c.identifier);
  }
  hvx::test::TemporaryDirectory empty("hvx-radio-conf");
  std::vector<std::string> problems;
  EXPECT_FALSE(platform::RadioConfiguration::read(empty.path() / "conf" / "radio.plist", &problems));
  EXPECT_TRUE(problems.empty());  // a missing file is no problem, only no radio
}

// Points the root directory at an empty temporary directory, so there is no conf/radio.plist under
// the root while a test runs.
class RadioWithoutConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root directory outlives this fixture, so the old value is kept here and put back in
    // TearDown; otherwise later tests would run on a directory that has been deleted.
    previousRoot_ = platform::RootDirectory::current();
    platform::RootDirectory::setCurrent(root_.path());
  }
  void TearDown() override {
    // Comes first, while the temporary root is still the current one. The engine and the directory
    // are members, so they still exist at this point.
    hvx::Instances::resetForTesting();
    platform::RootDirectory::setCurrent(previousRoot_);
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_{"hvx-radio-none"};
  std::filesystem::path previousRoot_;
};

TEST_F(RadioWithoutConfigurationTest, EveryServiceReportsUnsupportedAndTheReasonIsLoggedOnce) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  // In place before the first service is created, so that a reason logged during creation is
  // recorded too.
  hvx::ScopedLogSink scoped(sink);
  // The create calls below are handed no radio, so the factory has to be installed before them.
  hvx::Instances::installFactoryForTesting<platform::RadioServices>(platform::radioServicesFromConfiguration);

  auto log = std::make_shared<hvx::test::RadioEventLog>(platform::Queue::main());
  auto velithDelegate = std::make_shared<hvx::test::RecordingVelithDelegate>(log);
  auto centralDelegate = std::make_shared<hvx::test::RecordingCentralDelegate>(log);
  auto pipeDelegate = std::make_shared<hvx::test::RecordingPipeDelegate>(log);
  auto velith = RZVelith::initWithDelegateQueue(velithDelegate, platform::Queue::main());
  auto central = platform::BluetoothCentralService::create(centralDelegate, platform::Queue::main());
  auto pipes = platform::BluetoothPipeService::create(pipeDelegate, platform::Queue::main());
  // A second service of a kind that already exists, on the same delegate: it has to report its own
  // state, which is the second "le.state 2" below.
  auto secondVelith = RZVelith::initWithDelegateQueue(velithDelegate, platform::Queue::main());
  engine_.runReady();

  // Compared in order, which is the order in which the four services were created.
  EXPECT_EQ(log->events, (std::vector<std::string>{"le.state 2", "central.state 2", "pipes.state 2", "le.state 2"}));
  EXPECT_EQ(log->offQueue, 0);
  size_t lines = 0;
  for (const hvx::LogRecord& record : sink->records()) {
    if (record.text.find("no usable conf/radio.plist") != std::string::npos) ++lines;
  }
  // Four services were created, yet the reason may appear in one record only.
  EXPECT_EQ(lines, 1u);

  // Nothing is carried; each request that has an answer gets it once.
  velith->sendDataToPeer({1, 2}, platform::RadioUUID::fromString("0B0B0B0B-0000-4000-8000-00000000000B"));
  central->connectPeripheral(std::make_shared<platform::BluetoothPeripheral>(platform::RadioUUID()));
  engine_.runReady();
  // Four state events came before, so a size of five means that just one of the two requests above
  // was answered.
  ASSERT_EQ(log->events.size(), 5u);
  EXPECT_NE(log->events.back().find("error 1"), std::string::npos);
}

}  // namespace
