// A program on the client framework for the end-to-end tests, as an agent would use it:
//   hvx_client_framework_peer --root DIR SERVICE
// opens the service (HVXService, its delegate on the main queue) and prints what the delegate
// hears, one line each: "accounts ID ...", "data FROM TEXT", "sent IDENTIFIER ok|failed".
// Standard input drives it, one command a line: "send DEST TEXT" ("accepted IDENTIFIER" or
// "refused CODE"), "enabled" ("enabled ID ..." from HVXAccountController), "query DEST"
// ("status DEST N" from HVXIDQueryController, or "status none"). It ends with 0 at the end of
// its input.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/HVXAccountController.h"
#include "platform/client/HVXIDQueryController.h"
#include "platform/client/HVXService.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"

namespace {

void peerPrint(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PeerDelegate : public HVXServiceDelegate {
 public:
  void serviceAccountIncomingDataFromIDContext(HVXService&, const hvx::client::HVXServiceAccount&, const hvx::Data& data,
                                               const std::string& fromID, const hvx::ValueDictionary&) override {
    peerPrint("data " + fromID + " " + std::string(data.begin(), data.end()));
  }
  void serviceAccountIdentifierDidSendWithSuccessError(HVXService&, const hvx::client::HVXServiceAccount&,
                                                       const std::string& identifier, bool success,
                                                       const std::optional<HVXError>&) override {
    peerPrint("sent " + identifier + (success ? " ok" : " failed"));
  }
  void serviceActiveAccountsChanged(HVXService&, const std::vector<hvx::client::HVXServiceAccount>& accounts) override {
    std::string line = "accounts";
    for (const hvx::client::HVXServiceAccount& account : accounts) line += " " + account.uniqueID;
    peerPrint(line);
  }
};

void peerCommand(HVXService& service, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "send") {
    std::string destination;
    std::string text;
    words >> destination >> text;
    std::string identifier;
    std::optional<HVXError> error;
    if (service.sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data(text.begin(), text.end()), {destination},
                                                                     300, {}, &identifier, &error)) {
      peerPrint("accepted " + identifier);
    } else {
      peerPrint("refused " + std::to_string(error ? error->code() : -1));
    }
  } else if (command == "enabled") {
    std::string printed = "enabled";
    for (const auto& account : HVXAccountController::initWithService(service.shared_from_this())->enabledAccounts()) {
      printed += " " + account.uniqueID;
    }
    peerPrint(printed);
  } else if (command == "query") {
    std::string destination;
    words >> destination;
    const std::map<std::string, int64_t> statuses =
        HVXIDQueryController::sharedInstance()->_refreshIDStatusForDestinationsServiceListenerID(
            {destination}, service.service(), "hvx_client_framework_peer");
    const auto found = statuses.find(destination);
    peerPrint(found == statuses.end() ? "status none" : "status " + destination + " " + std::to_string(found->second));
  } else if (!command.empty()) {
    peerPrint("unknown " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const platform::RootDirectory::Resolution resolution =
      platform::RootDirectory::resolve(std::vector<std::string>(argv + 1, argv + argc));
  if (!resolution.error.empty() || resolution.rest.size() != 1) {
    std::fprintf(stderr, "usage: %s --root DIR SERVICE\n", argv[0]);
    return 2;
  }
  platform::RootDirectory::setCurrent(resolution.root);
  std::shared_ptr<HVXService> service = HVXService::initWithService(resolution.rest[0]);
  auto delegate = std::make_shared<PeerDelegate>();
  service->addDelegateQueue(delegate, platform::Queue::main());
  std::thread([service] {
    std::string line;
    while (std::getline(std::cin, line)) {
      platform::Queue::main().async([service, line] { peerCommand(*service, line); });
    }
    platform::Queue::main().async([] { platform::Process::exit(0); });
  }).detach();
  platform::runMainLoop();
  return 0;
}
