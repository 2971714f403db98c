#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/radio/wire/RadioMessages.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-radiod/RadiodAdminClient.h"

namespace hvx::test {

// A started hvx-radiod with its state in a temporary directory of its own, scripted through its
// admin interface.
class RadiodTestProcess : public ServerProcess {
 public:
  explicit RadiodTestProcess(std::string program) : program_(std::move(program)), state_("hvx-radiod") {}

  // Starts the server and waits for its socket and admin port. False when it did not come up.
  bool start();

  std::filesystem::path stateDirectory() const { return state_.path() / "state"; }
  const std::filesystem::path& socketPath() const { return socketPath_; }

  hvx::radiod::RadiodAdminClient admin() const;
  bool setPower(const std::string& device, const std::string& radio, bool on) const;
  bool setHostState(const std::string& device, platform::radio::RadioHostState state) const;
  // The device's entry in admin's listing, none when it is not connected.
  std::optional<hvx::ValueDictionary> device(const std::string& identifier) const;
  std::optional<platform::radio::PipeLinkRequirements> linkRequirements(const std::string& device,
                                                                        const std::string& peer) const;

 private:
  std::string program_;
  TemporaryDirectory state_;
  std::filesystem::path socketPath_;
};

}  // namespace hvx::test
