// The stores of this device: the root's password manager and the client framework.
#include <memory>
#include <utility>

#include "HVXCredentialsAgent/responder/HVXCredentialsStores.h"
#include "platform/client/HVXAccountController.h"
#include "platform/client/HVXIDQueryController.h"
#include "platform/client/HVXNimbroSignIn.h"
#include "platform/client/HVXPairedDeviceManager.h"
#include "platform/client/HVXService.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/Queue.h"

namespace {

// How long a service just opened may take to hear its accounts from the daemon, and how often
// that is looked at.
constexpr double kCredentialsDeviceStoresServiceWaitSeconds = 5;
// Against the 5 seconds above, this allows about 50 looks before the wait is given up.
constexpr double kCredentialsDeviceStoresServicePollSeconds = 0.1;

// The password manager's completions run on its own queue; the agent's work belongs to main.
template <class Result>
hvx::UniqueFunction<void(const Result&)> credentialsDeviceStoresOnMain(hvx::UniqueFunction<void(const Result&)> done) {
  // Shared ownership lets the outer callback and the block it queues on main hold the same
  // function, without the outer one having to give it up.
  auto shared = std::make_shared<hvx::UniqueFunction<void(const Result&)>>(std::move(done));
  return [shared](const Result& result) {
    // The result is captured by copy, because the block runs after the completion has returned and
    // the reference may no longer be good by then.
    platform::Queue::main().async([shared, result] {
      if (*shared) (*shared)(result);
    });
  };
}

// Forwards credential calls to the password manager and the rest to the client framework. The only
// state kept is the map of opened services. An instance must be owned by a shared_ptr, since
// waitForAccounts calls shared_from_this.
class HVXCredentialsDeviceStores final : public HVXCredentialsStores,
                                         public std::enable_shared_from_this<HVXCredentialsDeviceStores> {
 public:
  void fetchPassword(const std::optional<std::string>& profileID, const std::string& username,
                     const std::string& service, FetchDone done) override {
    // The null pointer declines the request ID, so nothing is kept here by which this fetch could
    // be named later.
    PXPasswordManager::sharedInstance()->fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
        profileID, username, service, nullptr, credentialsDeviceStoresOnMain<PXCredentialFetchResult>(std::move(done)));
  }
  void fetchAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                      const std::string& service, FetchDone done) override {
    PXPasswordManager::sharedInstance()->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
        profileID, username, service, nullptr, credentialsDeviceStoresOnMain<PXCredentialFetchResult>(std::move(done)));
  }
  // Takes no profile ID, unlike the token prompt, and is the only one of the two to carry the
  // remember choice.
  void requestPassword(const std::string& username, const std::string& service, bool badPassword,
                       bool showForgotPassword, bool shouldRememberPassword, RequestDone done) override {
    PXPasswordManager::sharedInstance()
        ->requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
            username, service, badPassword, showForgotPassword, shouldRememberPassword, nullptr,
            credentialsDeviceStoresOnMain<PXCredentialRequestResult>(std::move(done)));
  }
  void requestAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                        const std::string& service, bool badPassword, bool showForgotPassword,
                        RequestDone done) override {
    PXPasswordManager::sharedInstance()
        ->requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
            profileID, username, service, badPassword, showForgotPassword, nullptr,
            credentialsDeviceStoresOnMain<PXCredentialRequestResult>(std::move(done)));
  }

  void enabledAccounts(const std::vector<std::string>& services, AccountsDone done) override {
    std::vector<std::shared_ptr<HVXService>> opened;
    bool fresh = false;
    for (const std::string& name : services) {
      // The reference points into the map, so the assignment below stores the service for later
      // calls. If opening fails, the entry stays null and the next request for that name tries
      // again.
      std::shared_ptr<HVXService>& service = services_[name];
      if (!service) {
        service = HVXService::initWithService(name);
        // One newly opened service marks the whole call as fresh, so the wait then also covers
        // services opened by earlier calls that are not connected.
        fresh = true;
      }
      // A service that could not be opened is left out here and so has no entry in the answer.
      if (service) opened.push_back(service);
    }
    // When nothing has to be waited for, done runs inside this call, so a caller must be ready for
    // its answer before enabledAccounts returns.
    waitForAccounts(std::move(opened), services, kCredentialsDeviceStoresServiceWaitSeconds, fresh, std::move(done));
  }

  // Unlike the other queries here, this one hands its result back as the return value and takes no
  // callback.
  std::map<std::string, int64_t> refreshIDStatus(const std::vector<std::string>& destinations,
                                                 const std::string& service, const std::string& listenerID) override {
    return HVXIDQueryController::sharedInstance()->_refreshIDStatusForDestinationsServiceListenerID(destinations, service,
                                                                                                   listenerID);
  }
  void localDeviceInfo(DeviceInfoDone done) override {
    auto shared = std::make_shared<DeviceInfoDone>(std::move(done));
    // The manager is given the main queue to call back on, so this path needs no hop through
    // credentialsDeviceStoresOnMain.
    HVXPairedDeviceManager::sharedInstance()->getLocalDeviceInfoWithCompletionBlockQueue(
        [shared](const std::optional<hvx::ValueDictionary>& info) {
          if (*shared) (*shared)(info);
        },
        platform::Queue::main());
  }
  void setPairedDeviceInfo(const hvx::ValueDictionary& info) override {
    HVXPairedDeviceManager::sharedInstance()->setPairedDeviceInfo(info);
  }
  void incomingAccountSyncMessage(const hvx::ValueDictionary& payload) override {
    HVXIncomingAccountSyncMessage(payload);
  }

 private:
  // A service opened now hears its accounts as it connects (at once when the process's
  // connection was set up before): the first answer waits for that, at most `secondsLeft`; later
  // ones answer with what the service knows.
  void waitForAccounts(std::vector<std::shared_ptr<HVXService>> opened, std::vector<std::string> services,
                       double secondsLeft, bool fresh, AccountsDone done) {
    // Stays true for an empty list, so a request that opened no service is answered at once with
    // an empty map.
    bool ready = true;
    for (const std::shared_ptr<HVXService>& service : opened) ready = ready && service->isConnected();
    // Waits only while some service is unconnected, this call opened one, and time is left. The
    // budget starts at 5 and loses 0.1 a round: a service that connects after 0.25 seconds is
    // noticed at the look around 0.3. Once the budget is used up, the answer is built from what is
    // known.
    if (!ready && fresh && secondsLeft > 0) {
      std::shared_ptr<HVXCredentialsDeviceStores> self = shared_from_this();
      // Each round is a new timer carrying the remaining state, so main is free between looks. The
      // captured pointer keeps this object alive until the timer fires, and mutable lets the
      // captures be moved on into the next round.
      platform::Queue::main().after(kCredentialsDeviceStoresServicePollSeconds,
                                    [self, opened = std::move(opened), services = std::move(services), secondsLeft,
                                     fresh, done = std::move(done)]() mutable {
                                      self->waitForAccounts(std::move(opened), std::move(services),
                                                            secondsLeft - kCredentialsDeviceStoresServicePollSeconds,
                                                            fresh, std::move(done));
                                    });
      // The services and done have been moved into the timer, so nothing below may run in this
      // round.
      return;
    }
    std::map<std::string, std::vector<Account>> accounts;
    for (const std::shared_ptr<HVXService>& service : opened) {
      std::unique_ptr<HVXAccountController> controller = HVXAccountController::initWithService(service);
      // Taken before the accounts are read, so a service without enabled accounts still gets an
      // entry, with an empty list.
      std::vector<Account>& list = accounts[service->service()];
      for (const hvx::client::HVXServiceAccount& enabled : controller->enabledAccounts()) {
        // The enabled list supplies the unique IDs; the account itself is looked up by ID, and one
        // that is not found is skipped.
        std::optional<hvx::client::HVXServiceAccount> account = controller->accountWithUniqueID(enabled.uniqueID);
        if (!account) continue;
        // An account the daemon described without a dictionary has no info to pass on.
        std::optional<hvx::ValueDictionary> info;
        if (!account->accountInfo.empty()) info = account->accountInfo;
        // Listed even when it has no info; the code that builds the responses leaves such accounts
        // out.
        list.push_back({std::move(info), account->accountType()});
      }
    }
    done(std::move(accounts));
  }

  // The services opened for the paired device's account requests, kept for the next ones.
  std::map<std::string, std::shared_ptr<HVXService>> services_;
};

}  // namespace

// The instance is created on the first call and shared by later ones, so services opened for one
// request are still there for the next.
std::shared_ptr<HVXCredentialsStores> HVXCredentialsStores::forThisDevice() {
  static const std::shared_ptr<HVXCredentialsStores> stores = std::make_shared<HVXCredentialsDeviceStores>();
  return stores;
}
