/*
 * Builds the process's one credentials agent at the first call and hands out that same object
 * afterwards. The runtime gets the profile, the local IPC server and a callback; the callback
 * connects the paired-device interface to this device's stores.
 */
#include "HVXCredentialsAgent/HVXCredentialsDaemon.h"

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/local/HVXCredentialsDaemonMIGInterface.h"
#include "HVXCredentialsAgent/local/HVXCredentialsLocalRequests.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsPromptControl.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsResponder.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsStores.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"

std::shared_ptr<HVXAgentDaemon> HVXCredentialsDaemon::sharedInstance() {
  static const std::shared_ptr<HVXAgentDaemon> agent =
      HVXAgentDaemon::create(HVXCredentialsAgentProfile(), HVXCredentialsDaemonMIGInterface::sharedInstance(), [] {
        std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface = HVXCredentialsDaemonHVXInterface::sharedInstance();
        std::shared_ptr<HVXCredentialsStores> stores = HVXCredentialsStores::forThisDevice();
        // Requests served and responses received share one interface and one set of stores, so
        // pass the same two objects to both installers.
        HVXCredentialsResponder::install(interface, stores);
        HVXCredentialsInstallResponseHandlers(*interface, stores);
        // The paired device's prompts wait here for a person with hvxctl.
        HVXCredentialsPromptControl::start();
      });
  return agent;
}
