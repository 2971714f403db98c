#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"

namespace hvx::test {

// What a run of hvxctl printed (stdout and stderr) and its exit code (-1: no start, a time-out
// or a signal).
struct HvxctlRun {
  int exitCode;
  std::string output;
};

// Runs the hvxctl at `program` on `root` with `arguments` to its end (bounded as ChildProcess).
inline HvxctlRun runHvxctl(const std::string& program, const std::filesystem::path& root,
                           const std::vector<std::string>& arguments) {
  std::vector<std::string> all{program, "--root", root.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ChildProcess ctl(all, ChildProcess::Options{.readErrors = true});
  if (!ctl.started()) return {-1, {}};
  const int code = ctl.waitForExitCode();
  return {code, ctl.output()};
}

// Grants `program` the messaging entitlement for `services` (a list of <string> elements, or
// empty) in the root's entitlement policy, for every uid; the daemon reads it at each admission.
// Written by hand so that the daemon's own policy reader checks it.
inline void grantMessagingEntitlement(const std::filesystem::path& root, const std::string& program,
                                      const std::string& services) {
  writeEntitlementPolicyFile(root, {{std::filesystem::canonical(program).string(),
                                     "<key>com.vexlo.private.hvx.messaging</key><array>" + services + "</array>"}});
}

}  // namespace hvx::test
