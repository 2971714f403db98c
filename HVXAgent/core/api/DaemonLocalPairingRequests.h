#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/LocalPairingNeighbours.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;

namespace hvx::core {

// The local-pairing error codes of HVXLocalPairingErrorDomain that the client requests give.
inline constexpr int64_t kLocalPairingNotSupportedOrNoRequestID = 1;
inline constexpr int64_t kLocalPairingNotEntitled = 3;
inline constexpr int64_t kLocalPairingEmptyDeviceID = 6;

// The local-pairing requests, the device info queries and the paired device's info, each with
// the calling client (null when it is gone). The daemon keeps decoding and dispatch and performs
// each on the main queue. Main queue.
class LocalPairingRequestHandlers {
 public:
  using Caller = std::shared_ptr<QLLocalObject>;
  using OptionalString = std::optional<std::string>;
  virtual ~LocalPairingRequestHandlers() = default;

  virtual void addPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                              const Caller& caller) = 0;
  virtual void connectPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                  const Caller& caller) = 0;
  virtual void setupCompletedForPairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                            const OptionalString& requestID, const Caller& caller) = 0;
  virtual void switchActivePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                       const Caller& caller) = 0;
  virtual void deletePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                 const Caller& caller) = 0;
  virtual void unpairStartForDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                   const Caller& caller) = 0;
  virtual void stopLocalPairingForDeviceWithIDRequestID(const OptionalString& deviceID,
                                                        const OptionalString& requestID, const Caller& caller) = 0;
  virtual void unpairDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                           const Caller& caller) = 0;
  virtual void getPairingDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) = 0;
  virtual void getPairedDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) = 0;
  virtual void setAllowedTrafficClassifiersForDeviceClassifiersRequestID(
      const OptionalString& deviceID, const std::optional<hvx::Value::Array>& classifiers,
      const OptionalString& requestID, const Caller& caller) = 0;
  virtual void dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(const OptionalString& deviceID,
                                                                            const OptionalString& requestID,
                                                                            const Caller& caller) = 0;

  // ---- the older forms ----
  virtual void startLocalSetup(const Caller& caller) = 0;
  virtual void addPairedDevice(const OptionalString& deviceID, const Caller& caller) = 0;
  virtual void connectPairedDevice(const OptionalString& deviceID, const Caller& caller) = 0;
  virtual void deletePairedDevice(const OptionalString& deviceID, const Caller& caller) = 0;
  virtual void localSetupCompleted(const Caller& caller) = 0;
  virtual void stopLocalSetup(const Caller& caller) = 0;
  virtual void localSetupUnpair(const Caller& caller) = 0;
  virtual void localSetupUnpairStart(const Caller& caller) = 0;
  virtual void dropAllMessagesWithoutAnyAllowedClassifier(const Caller& caller) = 0;
  virtual void setAllowedTrafficClasses(const std::optional<hvx::Value::Array>& classes, const Caller& caller) = 0;

  // ---- the info queries and the paired device's info ----
  virtual void getLocalDeviceInfo(const Caller& caller) = 0;
  virtual void getPairedDeviceInfo(const Caller& caller) = 0;
  virtual void setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& info, const Caller& caller) = 0;
};

// The delegate seam of the local-pairing requests: halvixd installs the maker (hvx::Instances),
// and the daemon asks it, on the first such request, for handlers over the daemon's neighbours.
// With none installed a request is logged as not yet available and dropped. Main queue.
class DaemonLocalPairingRequests : public hvx::SharedInstance<DaemonLocalPairingRequests> {
 public:
  virtual ~DaemonLocalPairingRequests() = default;
  virtual std::shared_ptr<LocalPairingRequestHandlers> handlersWithNeighbours(
      std::shared_ptr<LocalPairingNeighbours> neighbours) = 0;
};

}  // namespace hvx::core
