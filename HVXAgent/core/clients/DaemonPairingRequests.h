#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/clients/LocalPairingNeighbours.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;

namespace hvx::core {

// Trace points of the add request's steps (kernel-trace codes, four zero arguments).
inline constexpr uint32_t kTraceAddLocalPairedDeviceStart = 0x2B090020;
inline constexpr uint32_t kTraceAddLocalPairedDeviceEnd = 0x2B090024;
inline constexpr uint32_t kTraceAccountsLocalSetupStart = 0x2B090004;
inline constexpr uint32_t kTraceAccountsLocalSetupEnd = 0x2B090008;
inline constexpr uint32_t kTraceAccountsLocalSetupDone = 0x2B090000;
inline constexpr uint32_t kTraceTunnelAddPairedDeviceStart = 0x2B09001C;
inline constexpr uint32_t kTraceTunnelAddPairedDeviceEnd = 0x2B090028;
inline constexpr uint32_t kTraceAddPairedDeviceAnswered = 0x2B09002C;

// The local-pairing error codes of HVXLocalPairingErrorDomain that the requests give.
inline constexpr int64_t kLocalPairingNotSupportedOrNoRequestID = 1;
inline constexpr int64_t kLocalPairingNotEntitled = 3;
inline constexpr int64_t kLocalPairingEmptyDeviceID = 6;

// The local-pairing requests: a client with the local-pairing entitlement adds, connects,
// switches, deletes, unpairs or stops pairing a companion device named by its Bluetooth
// identifier, lists the devices paired or still pairing, and (with the traffic-classes
// entitlement) restricts the traffic classes allowed to it; the older request forms forward
// without a request ID; the local and paired device info queries; and the paired device's info
// delivered by a client with the encryption-keys entitlement. Every answer goes to the calling
// client alone, and a refused request changes nothing. Made shared (the completions of the
// reset and the switch hold it weakly). Main queue.
class DaemonPairingRequests : public std::enable_shared_from_this<DaemonPairingRequests> {
 public:
  using Caller = std::shared_ptr<QLLocalObject>;
  using OptionalString = std::optional<std::string>;

  explicit DaemonPairingRequests(std::shared_ptr<LocalPairingNeighbours> neighbours)
      : neighbours_(std::move(neighbours)) {}

  void addPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                      const Caller& caller);
  void connectPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                          const Caller& caller);
  void setupCompletedForPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                    const Caller& caller);
  void switchActivePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                               const Caller& caller);
  void deletePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                         const Caller& caller);
  void unpairStartForDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                           const Caller& caller);
  void stopLocalPairingForDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                const Caller& caller);
  void unpairDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                   const Caller& caller);
  void getPairingDevicesWithRequestID(const OptionalString& requestID, const Caller& caller);
  void getPairedDevicesWithRequestID(const OptionalString& requestID, const Caller& caller);
  void setAllowedTrafficClassifiersForDeviceClassifiersRequestID(const OptionalString& deviceID,
                                                                 const std::optional<hvx::Value::Array>& classifiers,
                                                                 const OptionalString& requestID, const Caller& caller);
  void dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(const OptionalString& deviceID,
                                                                    const OptionalString& requestID,
                                                                    const Caller& caller);

  // ---- the older forms ----
  // Accepted and does nothing.
  void startLocalSetup(const Caller& caller);
  void addPairedDevice(const OptionalString& deviceID, const Caller& caller);
  void connectPairedDevice(const OptionalString& deviceID, const Caller& caller);
  void deletePairedDevice(const OptionalString& deviceID, const Caller& caller);
  void localSetupCompleted(const Caller& caller);
  void stopLocalSetup(const Caller& caller);
  void localSetupUnpair(const Caller& caller);
  void localSetupUnpairStart(const Caller& caller);
  void dropAllMessagesWithoutAnyAllowedClassifier(const Caller& caller);
  void setAllowedTrafficClasses(const std::optional<hvx::Value::Array>& classes, const Caller& caller);

  // ---- the info queries (local-pairing entitlement; a refused query gets no answer) ----
  void getLocalDeviceInfo(const Caller& caller);
  void getPairedDeviceInfo(const Caller& caller);

  // ---- the paired device's info (encryption-keys entitlement, no answer) ----
  void setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& info, const Caller& caller);

 private:
  // True when the caller holds the local-pairing entitlement; otherwise logs the refusal and
  // gives the error through `error`.
  bool validateCallerForLocalPairing(const Caller& caller, std::optional<HVXError>* error);
  void respond(const Caller& caller, const OptionalString& requestID, const std::optional<HVXError>& error);
  void respondWithDevices(const Caller& caller, const OptionalString& requestID, const std::optional<HVXError>& error,
                          const std::optional<hvx::Value::Array>& devices);
  void finishAdd(const std::string& deviceID, const OptionalString& requestID, const Caller& caller);

  const std::shared_ptr<LocalPairingNeighbours> neighbours_;
};

}  // namespace hvx::core
