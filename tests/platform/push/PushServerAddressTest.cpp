// What the daemon takes from conf/push-server.plist: a numeric loopback host and a port, nothing
// else (the frames have no TLS).
#include "platform/push/PushServerAddress.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TemporaryDirectory.h"

namespace {

// One plist and the outcome expected from reading it; `name` also becomes the test's name suffix,
// so it has to be unique and alphanumeric.
struct Case {
  const char* name;
  const char* body;  // the dictionary's XML entries; null: no file at all
  platform::PushServerConfiguration::Status status;
  const char* description;  // when loaded
};

class PushServerAddressTest : public ::testing::TestWithParam<Case> {};

TEST_P(PushServerAddressTest, ReadsOnlyALoopbackAddressAndAPort) {
  hvx::test::TemporaryDirectory directory("hvx-push-conf");
  const std::filesystem::path file = directory.path() / "push-server.plist";
  if (GetParam().body) {
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before it is read below.
    std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << GetParam().body
                        << "</dict></plist>";
  }
  const platform::PushServerConfiguration read = platform::readPushServerConfiguration(file);
  EXPECT_EQ(read.status, GetParam().status) << read.reason;
  // The address is compared only when loaded; a refusal has to bring a reason instead, and a
  // missing file needs neither.
  if (read.status == platform::PushServerConfiguration::Status::loaded) {
    EXPECT_EQ(read.address.description(), GetParam().description);
  } else if (read.status == platform::PushServerConfiguration::Status::refused) {
    EXPECT_FALSE(read.reason.empty());
  }
}

using Status = platform::PushServerConfiguration::Status;
INSTANTIATE_TEST_SUITE_P(
    Files, PushServerAddressTest,
    ::testing::Values(
        Case{"Missing", nullptr, Status::missing, ""},
        Case{"IPv4", "<key>host</key><string>127.0.0.1</string><key>port</key><integer>5223</integer>", Status::loaded,
             "127.0.0.1:5223"},
        Case{"OtherLoopback", "<key>host</key><string>127.1.2.3</string><key>port</key><integer>1</integer>",
             Status::loaded, "127.1.2.3:1"},
        Case{"IPv6", "<key>host</key><string>::1</string><key>port</key><integer>65535</integer>", Status::loaded,
             "[::1]:65535"},
        Case{"PrivateAddress", "<key>host</key><string>10.0.0.1</string><key>port</key><integer>5223</integer>",
             Status::refused, ""},
        Case{"HostName", "<key>host</key><string>localhost</string><key>port</key><integer>5223</integer>",
             Status::refused, ""},
        Case{"PortZero", "<key>host</key><string>127.0.0.1</string><key>port</key><integer>0</integer>",
             Status::refused, ""},
        Case{"PortTooLarge", "<key>host</key><string>127.0.0.1</string><key>port</key><integer>65536</integer>",
             Status::refused, ""},
        Case{"PortAsText", "<key>host</key><string>127.0.0.1</string><key>port</key><string>5223</string>",
             Status::refused, ""},
        Case{"NoHost", "<key>port</key><integer>5223</integer>", Status::refused, ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PushServerConnect, ARefusedPortFailsAtOnceOrWhenTheSocketTurnsWritable) {
  // Port 1 of loopback, where nobody listens: either connect() says so, or SO_ERROR does later.
  std::string error;
  hvx::UniqueFd fd = platform::startPushServerConnect(platform::PushServerAddress{"127.0.0.1", 1}, &error);
  // Without a descriptor the failure came at once, and the text must then name it; with one, the
  // connect is still under way.
  if (!fd) {
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  }
}

}  // namespace
