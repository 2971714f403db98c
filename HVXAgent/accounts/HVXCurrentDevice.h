#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "platform/system/QLSystemMonitorListener.h"

class QLSystemMonitor;

namespace hvx::accounts {

// The device identifier lives in one auth-token item of the credential store (service
// kDeviceIdentifierKeychainService, account "LocalDevice"). The store's three answers are kept
// apart: "found" is used, "not found" makes, stores and uses a new GUID, and anything else
// (class locked, store upgrading or failing) leaves the identifier unknown without touching the
// item, so a device read before its first unlock keeps its identity. An unknown identifier is
// read again on the next call and at every unlock; a write that failed is tried again at the
// next unlock, so the identity in use reaches the store.
//
// The identifier is an immutable string swapped under a small lock: readers on any thread get
// the old or the new one while a regeneration runs. Reads and writes of the item are serialised
// by another lock, so callers racing on an unknown identifier make at most one new GUID.
class HVXCurrentDevice final : public ::HVXCurrentDevice,
                               public QLSystemMonitorListener,
                               public std::enable_shared_from_this<HVXCurrentDevice> {
 public:
  enum class EncryptionClass { A, C, D };
  // The public message-protection data of a class identity, or none.
  using ClassKeySource = std::function<std::optional<Bytes>(EncryptionClass)>;

  static constexpr const char* kDeviceIdentifierKeychainService = "com.vexlo.hvx";

  // The factory halvixd (or a test) installs: listens to `monitor` (null: the shared system
  // monitor) for unlocks, then reads or creates the identifier at once. `keys` null means the
  // registration key manager's class data. Never null. Any thread.
  static std::shared_ptr<HVXCurrentDevice> create(std::shared_ptr<QLSystemMonitor> monitor = nullptr,
                                                  ClassKeySource keys = nullptr);
  ~HVXCurrentDevice() override;

  // ---- ::HVXCurrentDevice (any thread) ----
  std::optional<std::string> deviceIdentifier() override;
  void regenerateDeviceIdentifier() override;
  std::optional<Bytes> encryptionClassAKey() override;
  std::optional<Bytes> encryptionClassCKey() override;
  std::optional<Bytes> encryptionClassDKey() override;
  bool hasAllEncryptionKeys() override;

  // ---- QLSystemMonitorListener (main queue): read again, or write what failed to store ----
  void systemDidLeaveFirstDataProtectionLock() override;
  void systemDidLeaveDataProtectionLock() override;

  // The account name of the credential-store item: "LocalDevice".
  static const char* _deviceIdentifierKeychainID();

  HVXCurrentDevice(const HVXCurrentDevice&) = delete;
  HVXCurrentDevice& operator=(const HVXCurrentDevice&) = delete;

 private:
  struct PrivateTag {};

 public:
  HVXCurrentDevice(PrivateTag, ClassKeySource keys);

 private:
  using Identifier = std::shared_ptr<const std::string>;

  Identifier localDeviceIdentifier() const;
  void setLocalDeviceIdentifier(Identifier identifier);
  // Each needs storeMutex_ held.
  Identifier loadLocked();
  void storeLocked(const std::string& identifier);
  // Says loudly (log and state dump) that a new identifier replaces one the store lost.
  void reportLostIdentifier(const std::string& replacement);
  void retryAfterUnlock();

  const ClassKeySource keys_;
  std::weak_ptr<QLSystemMonitor> monitor_;  // set once by create()

  mutable std::mutex identifierMutex_;  // guards localDeviceIdentifier_ only; never held over a store call
  Identifier localDeviceIdentifier_;

  std::mutex storeMutex_;  // serialises every read and write of the item; guards the fields below
  bool writePending_ = false;          // the identifier in use is not in the store yet
  bool reportedUnreadable_ = false;    // the current run of failed reads was logged
};

}  // namespace hvx::accounts
