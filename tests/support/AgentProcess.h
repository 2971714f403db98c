// An agent program (the credentials or the URL-connection agent) started on a root of its own,
// and the warnings it prints about a client it refuses.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace hvx::test {

// The line an agent prints once it takes connections on its port.
inline constexpr const char* kAgentReadyLine = "Now accepting grants, setup complete";

// `program --root ROOT`, its errors read with its output; the test fails unless it comes up.
inline std::unique_ptr<ChildProcess> agentStartedOnRoot(const std::string& program, const std::filesystem::path& root) {
  auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{program, "--root", root.string()},
                                              ChildProcess::Options{.readErrors = true});
  EXPECT_TRUE(agent->started() && agent->waitForLineEndingWith(kAgentReadyLine)) << agent->output();
  return agent;
}

// Waits (bounded as every wait of ChildProcess) for a line after the first `from` lines that
// contains each of `texts`.
inline bool waitForLineContainingAll(ChildProcess& process, const std::vector<std::string>& texts, size_t from = 0) {
  return process.waitUntil([&] {
    const std::vector<std::string>& lines = process.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      bool all = true;
      for (const std::string& text : texts) all = all && lines[i].find(text) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

// The parts of the warning an agent prints when it cancels the client of `pid` for want of an
// entitlement.
inline std::vector<std::string> entitlementRefusalOf(pid_t pid) {
  return {"task does not have entitlement", ":" + std::to_string(pid) + ")"};
}

}  // namespace hvx::test
