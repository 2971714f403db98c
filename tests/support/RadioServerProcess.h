#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-radiod/RadiodAdminClient.h"

namespace hvx::test {

// A started hvx-radiod with its state in a temporary directory of its own, driven through its
// admin interface; devices connect to socketPath() (RadioTestDevice, or a daemon's radio client).
class RadioServerProcess : public ServerProcess {
 public:
  // `program` is the hvx-radiod to run; `arguments` go after --state DIR.
  explicit RadioServerProcess(std::string program, std::vector<std::string> arguments = {});

  // Starts the server and waits for its addresses. False when it did not come up.
  bool start();

  std::filesystem::path stateDirectory() const { return state_.path() / "state"; }
  const std::filesystem::path& socketPath() const { return socketPath_; }

  // ---- the admin interface ----
  hvx::radiod::RadiodAdminClient admin() const;
  hvx::Value::Array devices() const;
  // The entry of one device in admin's `devices` (identifiers in upper case); empty when absent.
  hvx::ValueDictionary device(const std::string& identifier) const;
  // POST /admin/faults for from -> to with `faults`; true on 200.
  bool setFaults(const std::string& from, const std::string& to, hvx::ValueDictionary faults) const;
  bool disconnect(const std::string& a, const std::string& b) const;
  bool power(const std::string& device, const std::string& radio, bool on) const;
  bool hostState(const std::string& device, const std::string& state) const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  TemporaryDirectory state_;
  std::filesystem::path socketPath_;
};

}  // namespace hvx::test
