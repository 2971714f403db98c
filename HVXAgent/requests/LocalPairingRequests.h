#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/DaemonLocalPairingRequests.h"
#include "HVXAgent/core/api/LocalPairingNeighbours.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;

namespace hvx::requests {

// Trace points of the add request's steps (kernel-trace codes, four zero arguments).
inline constexpr uint32_t kTraceAddLocalPairedDeviceStart = 0x2B090020;
inline constexpr uint32_t kTraceAddLocalPairedDeviceEnd = 0x2B090024;
inline constexpr uint32_t kTraceAccountsLocalSetupStart = 0x2B090004;
inline constexpr uint32_t kTraceAccountsLocalSetupEnd = 0x2B090008;
inline constexpr uint32_t kTraceAccountsLocalSetupDone = 0x2B090000;
inline constexpr uint32_t kTraceTunnelAddPairedDeviceStart = 0x2B09001C;
inline constexpr uint32_t kTraceTunnelAddPairedDeviceEnd = 0x2B090028;
inline constexpr uint32_t kTraceAddPairedDeviceAnswered = 0x2B09002C;

// The local-pairing requests: a client with the local-pairing entitlement adds, connects,
// switches, deletes, unpairs or stops pairing a companion device named by its Bluetooth
// identifier, lists the devices paired or still pairing, and (with the traffic-classes
// entitlement) restricts the traffic classes allowed to it; the older request forms forward
// without a request ID; the local and paired device info queries; and the paired device's info
// delivered by a client with the encryption-keys entitlement. Every answer goes to the calling
// client alone, and a refused request changes nothing. Made shared (the completions of the
// reset and the switch hold it weakly). Main queue.
class LocalPairingRequests final : public hvx::core::LocalPairingRequestHandlers,
                                   public std::enable_shared_from_this<LocalPairingRequests> {
 public:
  using LocalPairingNeighbours = hvx::core::LocalPairingNeighbours;

  explicit LocalPairingRequests(std::shared_ptr<LocalPairingNeighbours> neighbours)
      : neighbours_(std::move(neighbours)) {}

  void addPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                      const Caller& caller) override;
  void connectPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                          const Caller& caller) override;
  void setupCompletedForPairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                    const Caller& caller) override;
  void switchActivePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                               const Caller& caller) override;
  void deletePairedDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                         const Caller& caller) override;
  void unpairStartForDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                           const Caller& caller) override;
  void stopLocalPairingForDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                                const Caller& caller) override;
  void unpairDeviceWithIDRequestID(const OptionalString& deviceID, const OptionalString& requestID,
                                   const Caller& caller) override;
  void getPairingDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) override;
  void getPairedDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) override;
  void setAllowedTrafficClassifiersForDeviceClassifiersRequestID(const OptionalString& deviceID,
                                                                 const std::optional<hvx::Value::Array>& classifiers,
                                                                 const OptionalString& requestID, const Caller& caller) override;
  void dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(const OptionalString& deviceID,
                                                                    const OptionalString& requestID,
                                                                    const Caller& caller) override;

  // ---- the older forms ----
  // Accepted and does nothing.
  void startLocalSetup(const Caller& caller) override;
  void addPairedDevice(const OptionalString& deviceID, const Caller& caller) override;
  void connectPairedDevice(const OptionalString& deviceID, const Caller& caller) override;
  void deletePairedDevice(const OptionalString& deviceID, const Caller& caller) override;
  void localSetupCompleted(const Caller& caller) override;
  void stopLocalSetup(const Caller& caller) override;
  void localSetupUnpair(const Caller& caller) override;
  void localSetupUnpairStart(const Caller& caller) override;
  void dropAllMessagesWithoutAnyAllowedClassifier(const Caller& caller) override;
  void setAllowedTrafficClasses(const std::optional<hvx::Value::Array>& classes, const Caller& caller) override;

  // ---- the info queries (local-pairing entitlement; a refused query gets no answer) ----
  void getLocalDeviceInfo(const Caller& caller) override;
  void getPairedDeviceInfo(const Caller& caller) override;

  // ---- the paired device's info (encryption-keys entitlement, no answer) ----
  void setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& info, const Caller& caller) override;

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

// Installs the maker of these requests as the daemon's local-pairing request delegate.
void installLocalPairingRequestHandlers();

}  // namespace hvx::requests
