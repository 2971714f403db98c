#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/passwords/PXCredentialFetchResult.h"
#include "platform/passwords/PXCredentialRequestResult.h"
#include "platform/value/Value.h"

// What the credentials agent reads and hands on for the paired device, on this device: the
// password manager of the root, the client framework's accounts, ID-status query, paired-device
// manager and account-sync entry. Tests put a fake in its place. Every completion runs once, on
// the main queue. Main queue.
class HVXCredentialsStores {
 public:
  using FetchDone = hvx::UniqueFunction<void(const PXCredentialFetchResult& result)>;
  using RequestDone = hvx::UniqueFunction<void(const PXCredentialRequestResult& result)>;
  // One account of a service as the framework knows it.
  struct Account {
    std::optional<hvx::ValueDictionary> accountInfo;
    int64_t accountType = -1;  // 0: a phone-number account
  };
  // The enabled accounts of each service asked for, in their order.
  using AccountsDone = hvx::UniqueFunction<void(std::map<std::string, std::vector<Account>> accounts)>;
  using DeviceInfoDone = hvx::UniqueFunction<void(std::optional<hvx::ValueDictionary> info)>;

  virtual ~HVXCredentialsStores() = default;

  // ---- the password manager ----
  virtual void fetchPassword(const std::optional<std::string>& profileID, const std::string& username,
                             const std::string& service, FetchDone done) = 0;
  virtual void fetchAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                              const std::string& service, FetchDone done) = 0;
  // A prompt on this device, waiting for a person.
  virtual void requestPassword(const std::string& username, const std::string& service, bool badPassword,
                               bool showForgotPassword, bool shouldRememberPassword, RequestDone done) = 0;
  virtual void requestAuthToken(const std::optional<std::string>& profileID, const std::string& username,
                                const std::string& service, bool badPassword, bool showForgotPassword,
                                RequestDone done) = 0;

  // ---- the client framework ----
  virtual void enabledAccounts(const std::vector<std::string>& services, AccountsDone done) = 0;
  // The statuses of `destinations` on `service` by destination (answered at once).
  virtual std::map<std::string, int64_t> refreshIDStatus(const std::vector<std::string>& destinations,
                                                         const std::string& service,
                                                         const std::string& listenerID) = 0;
  virtual void localDeviceInfo(DeviceInfoDone done) = 0;
  virtual void setPairedDeviceInfo(const hvx::ValueDictionary& info) = 0;
  virtual void incomingAccountSyncMessage(const hvx::ValueDictionary& payload) = 0;

  // The stores of this process: the root's password manager and the client framework.
  static std::shared_ptr<HVXCredentialsStores> forThisDevice();
};
