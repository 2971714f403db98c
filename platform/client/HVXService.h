#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/client/HVXDeviceStateWatch.h"
#include "platform/client/HVXServiceState.h"
#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class HVXService;

// What a program hears of its service. Each operation runs on the queue the delegate was added
// with; the default does nothing.
class HVXServiceDelegate {
 public:
  virtual ~HVXServiceDelegate() = default;
  // A data message, once; it is acknowledged to the daemon after every delegate has returned.
  virtual void serviceAccountIncomingDataFromIDContext(HVXService& service, const hvx::client::HVXServiceAccount& account,
                                                       const hvx::Data& data, const std::string& fromID,
                                                       const hvx::ValueDictionary& context);
  // The outcome of an accepted send, once, from its last update.
  virtual void serviceAccountIdentifierDidSendWithSuccessError(HVXService& service,
                                                               const hvx::client::HVXServiceAccount& account,
                                                               const std::string& identifier, bool success,
                                                               const std::optional<HVXError>& error);
  // The active paired device changed; `acknowledge` may be called once (later calls do nothing).
  virtual void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(HVXService& service, const std::string& deviceID,
                                                                      std::function<void()> acknowledge);
  // The service's enabled accounts changed (empty while the daemon is away).
  virtual void serviceActiveAccountsChanged(HVXService& service,
                                            const std::vector<hvx::client::HVXServiceAccount>& accounts);
  // The service's devices changed: their list, a switch of the paired device, or a device's
  // nearby state (the new list, as devices() gives it).
  virtual void serviceDevicesChanged(HVXService& service, const std::vector<HVXServiceDevice>& devices);
};

// A program's view of one service of the daemon, over the process's one daemon connection
// (HVXDaemonClient): its accounts (seeded by the set-up dictionary, or, when opened after the
// connection's set-up, by what the connection heard of the service; kept by account events),
// sends through sendMessageWithSendParameters:, and the delegate operations. It listens as a
// consumer of the service's incoming messages and data and of its outgoing updates, so that
// the daemon launches it on demand and hands it what was queued meanwhile. After the daemon goes
// away it connects again by itself.
class HVXService : public std::enable_shared_from_this<HVXService> {
 public:
  // The service object, kept for life; null for an empty name.
  static std::shared_ptr<HVXService> initWithService(const std::string& service);
  // The same with `delegate` added on `queue` before the service first connects, so that what the
  // daemon hands over at the set-up (messages queued while the program was not running) reaches it.
  static std::shared_ptr<HVXService> initWithServiceDelegateQueue(const std::string& service,
                                                                  const std::shared_ptr<HVXServiceDelegate>& delegate,
                                                                  platform::Queue queue);
  ~HVXService();
  HVXService(const HVXService&) = delete;
  HVXService& operator=(const HVXService&) = delete;

  void addDelegateQueue(const std::shared_ptr<HVXServiceDelegate>& delegate, platform::Queue queue);
  void removeDelegate(const std::shared_ptr<HVXServiceDelegate>& delegate);

  // The enabled accounts (what the agents read is whether there are any).
  std::vector<hvx::client::HVXServiceAccount> accounts() const;
  // Every account of the service the daemon told of, enabled or not.
  std::vector<hvx::client::HVXServiceAccount> allAccounts() const;
  // The devices of the service's accounts as the daemon describes them (HVXServiceState::devices:
  // the set-up's "dependentDevices" and the accounts' device events, with the active paired
  // device from the set-up's "activeDeviceUniqueID" and each later switch, the daemon's
  // didSwitchActivePairedDevice: for every service or one for this service); each device's
  // nearby state is the nearby bit of the state the daemon publishes for it (its notify name,
  // read at each call). Empty while the daemon tells of none. deviceForFromID knows a device by
  // the sender ID the daemon gives its messages, "device:" and its unique ID. Any thread.
  std::vector<HVXServiceDevice> devices() const;
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const;

  // Sends `data` from the first enabled account to `destinations` at `priority` with the
  // options (HVXSendMessageOption...Key). True when handed to the daemon, with the identifier
  // its updates carry; false with an error (HVXClientErrorDomain) when not connected, without an
  // enabled account or destination, or for a bad option. Any thread.
  bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data,
                                                            const std::set<std::string>& destinations,
                                                            int64_t priority, const hvx::ValueDictionary& options,
                                                            std::string* identifier, std::optional<HVXError>* error);

  const std::string& service() const { return service_; }
  bool isConnected() const;

 private:
  struct DelegateEntry {
    std::weak_ptr<HVXServiceDelegate> delegate;
    platform::Queue queue;
  };

  explicit HVXService(std::string service);
  void start();
  // On the daemon client's queue.
  void handleEvent(const std::string& selector, const hvx::Value::Array& arguments);
  void connectionChanged(bool connected);
  void deliverIncomingData(const hvx::client::HVXIncomingData& incoming);
  // The active paired device is now `deviceID` (none when empty): kept, and told to the delegates.
  void switchActivePairedDevice(const std::string& deviceID);
  void acknowledge(const hvx::client::HVXIncomingData& incoming, const std::string& accountUniqueID);
  void accountsChanged();
  // The devices' list or a device's state may have changed: watches the devices' state names
  // and tells the delegates when the list differs from the one they last heard.
  void devicesChanged();
  std::vector<DelegateEntry> delegates() const;
  hvx::client::HVXServiceAccount accountFor(const std::string& uniqueID) const;

  const std::string service_;
  uint64_t eventToken_ = 0;
  uint64_t connectionToken_ = 0;

  mutable std::mutex mutex_;
  hvx::client::HVXServiceState state_;
  std::vector<DelegateEntry> delegates_;
  std::set<std::string> pendingSends_;   // accepted, last update not yet heard
  std::set<std::string> seenMessages_;   // GUIDs delivered (bounded)
  std::vector<std::string> seenOrder_;
  bool connected_ = false;
  std::vector<HVXServiceDevice> toldDevices_;  // what the delegates last heard
  std::unique_ptr<hvx::client::HVXDeviceStateWatch> deviceStates_;
};

// The destination ID of a device: HVXDefaultPairedDevice for the default paired device (the one
// destination a Local account reaches it by), else "device:" and its unique ID; none for a device
// without a unique ID.
std::optional<std::string> HVXCopyIDForDevice(const HVXServiceDevice& device);
