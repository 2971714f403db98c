#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/e2e/SessionHarness.h"
#include "tests/support/ChildProcess.h"

// The two-device session harness with hvxctl's session commands as the clients: "session answer"
// on B and "session call" on A, what they print, and what the relay and the daemons hold.
namespace hvx::e2e {

// Quiet spells of a client's output waited through before a case gives up (each about 20 s).
inline constexpr int kSessionCaseRounds = 9;

class TwoDeviceSessionFixture : public ::testing::Test {
 protected:
  using ChildProcess = hvx::test::ChildProcess;

  explicit TwoDeviceSessionFixture(std::string service = kSessionAudioService) : harness_(std::move(service)) {}

  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }

  // hvxctl on the device's root with the session command's arguments.
  static std::unique_ptr<ChildProcess> sessionCommand(const TwoDeviceHarness::Device& device,
                                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> all{HVX_HVXCTL, "--root", device.root.string(), "session"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<ChildProcess>(all, ChildProcess::Options{.readErrors = true});
    return process->started() ? std::move(process) : nullptr;
  }

  // Waits (bounded) until the client printed a line that starts with `text`; the line.
  static std::optional<std::string> waitForLineStarting(ChildProcess& client, const std::string& text,
                                                        int rounds = kSessionCaseRounds) {
    std::optional<std::string> found;
    const auto seen = [&] {
      for (const std::string& line : client.lines()) {
        if (line.rfind(text, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    };
    for (int round = 0; round < rounds && !seen(); ++round) {
      if (client.waitUntil(seen)) break;
    }
    return found;
  }

  // What both clients printed and the daemons' last lines, for a failure message.
  std::string story(ChildProcess* caller, ChildProcess* answerer) {
    std::string text;
    for (ChildProcess* client : {caller, answerer}) {
      if (client) client->waitUntil([] { return true; });  // takes in what has arrived
    }
    if (caller) text += "--- hvxctl session call on A ---\n" + caller->output();
    if (answerer) text += "--- hvxctl session answer on B ---\n" + answerer->output();
    return text + harness_.logs(std::getenv("HVX_SESSION_FULL_LOGS") ? 1000000 : 60);
  }

  // The index of the first line that starts with `text`, or -1.
  static int lineIndex(const ChildProcess& client, const std::string& text) {
    const std::vector<std::string>& lines = client.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  // How many relay sessions hvx-relayd has, and how many allocations they still hold.
  struct RelayHeld {
    size_t sessions = 0;
    size_t allocations = 0;
  };
  RelayHeld relayHeld() const {
    RelayHeld held;
    const hvx::relayd::RelaydAdminClient::Reply reply = harness_.relayServer().admin().get("/admin/sessions");
    const hvx::Value* sessions = reply.body.find("sessions");
    if (!sessions || !sessions->arrayValue()) return held;
    for (const hvx::Value& entry : *sessions->arrayValue()) {
      ++held.sessions;
      const hvx::Value* allocations = entry.find("allocations");
      if (allocations && allocations->arrayValue()) held.allocations += allocations->arrayValue()->size();
    }
    return held;
  }

  std::vector<std::string> callArguments(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"call", "account=" + harness_.a().uniqueID,
                                       "service=" + harness_.service(), "to=" + harness_.b().uri()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // The descriptors the device's daemon holds now (-1 when it runs no more), leaving out its
  // HTTP connections to the directory server: they come and go with its requests, a session's or
  // not.
  int descriptorsOf(const TwoDeviceHarness::Device& device) {
    const std::optional<std::vector<std::string>> targets = descriptorTargets(device);
    return targets ? static_cast<int>(targets->size()) : -1;
  }

  // What those descriptors are (their /proc links, one a line), for a failure message.
  std::string descriptorTargetsOf(const TwoDeviceHarness::Device& device) {
    const std::optional<std::vector<std::string>> targets = descriptorTargets(device);
    if (!targets) return "(no daemon)\n";
    std::string text;
    for (const std::string& target : *targets) text += target + "\n";
    return text;
  }

  SessionHarness harness_;

 private:
  std::optional<std::vector<std::string>> descriptorTargets(const TwoDeviceHarness::Device& device) {
    if (!device.daemon || !device.daemon->process().started()) return std::nullopt;
    const std::string process = "/proc/" + std::to_string(device.daemon->process().pid());
    const std::set<std::string> directoryConnections = tcpSocketsTo(process, harness_.devices().directory().port());
    std::error_code error;
    std::vector<std::string> targets;
    for (std::filesystem::directory_iterator it(process + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
      if (directoryConnections.count(target)) continue;
      targets.push_back(it->path().filename().string() + " -> " + target);
    }
    if (error) return std::nullopt;
    return targets;
  }

  // "socket:[INODE]" of each TCP connection of the process's network namespace to `port` on
  // loopback.
  static std::set<std::string> tcpSocketsTo(const std::string& process, uint16_t port) {
    std::set<std::string> sockets;
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream lines(process + table);
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, portText) == 0) {
          sockets.insert("socket:[" + inode + "]");
        }
      }
    }
    return sockets;
  }
};

}  // namespace hvx::e2e
