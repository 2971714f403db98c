#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXGlobalLinkSessionInfo.h"
#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "HVXAgent/links/api/HVXLinkType.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXLinkDelegate;

// The companion link manager as its owner, the tunnel controller, sees it: it keeps the links of
// each paired device and session, sends every packet over the best connected link of its peer,
// and reports to its delegate through HVXLinkDelegate, naming itself as the link. Every operation
// runs on the transport thread; handlers say where they are called.
class HVXLinkManager {
 public:
  virtual ~HVXLinkManager() = default;

  using OptionalID = std::optional<std::string>;
  // Called with no error when the link becomes usable and with one when it fails; may be called
  // more than once.
  using ErrorHandler = std::function<void(const std::optional<HVXError>& error)>;
  using DataReadyHandler = std::function<void(const std::optional<hvx::Data>& data, const std::optional<HVXError>& error)>;

  // A new link manager reporting to `delegate`, made by the installed HVXLinkManagerFactory; null
  // (with a warning) when none is installed. Any thread.
  static std::shared_ptr<HVXLinkManager> initWithDelegate(std::weak_ptr<HVXLinkDelegate> delegate);

  // Starts the Bluetooth and proximity managers (and, in the fixed-destination test mode, the
  // fixed UDP link).
  virtual void start() = 0;

  // ---- the send path ----
  // Sends one packet to the peer's current link and takes the buffer: it is released after
  // sending or failing unless `callerOwned` is set. HVXLinkSendResultNotConnected (6) when the
  // peer has no usable link.
  virtual HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                    const OptionalID& deviceUniqueID,
                                                                    const OptionalID& cbuuid) = 0;
  // Passes a flush of direction 0 or 1 to the peer's Bluetooth classic link; nothing without one.
  virtual void flushBufferToDeviceUniqueIDCbuuid(int direction, const OptionalID& deviceUniqueID,
                                                 const OptionalID& cbuuid) = 0;
  // Fixed-destination test mode only: reports each fixed destination as connected.
  virtual void triggerFixedInterfaceLinksDidConnect() = 0;
  virtual HVXLinkType currentDefaultDeviceLinkType() const = 0;
  // The links' statistics (docs/formats.md, "Link statistics"): empty for a manager without
  // links.
  virtual hvx::ValueDictionary copyLinkStatsDict() const = 0;
  // Sets `linkType` and `ratType` (each may be null) to the device's link type and radio access
  // technology: for the default paired device its recorded link type and technology 0; for any
  // other device (a session's unique ID) the type of its current link (a global link's default
  // link type, 2 for a UDP link) and, for a global link on cellular (type 4), the cellular
  // monitor's radio access technology; both 0 without a link.
  virtual void currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType,
                                                    const std::string& deviceID) const = 0;

  // ---- paired devices and link control ----
  virtual void startLocalSetup() = 0;
  virtual void obliterateConnectionInfo() = 0;
  virtual void addPairedDevice(const std::string& peerUUID) = 0;
  virtual void connectPairedDevice(const std::string& peerUUID) = 0;
  virtual void deletePairedDevice(const OptionalID& peerUUID) = 0;
  virtual void setPreferInfraWiFi(bool prefer) = 0;
  virtual void setLinkPreferences(const hvx::ValueDictionary& preferences) = 0;
  // Whether the device has a current link.
  virtual bool isConnectedToDeviceID(const std::string& deviceID) = 0;
  virtual void triggerBTCorruptionRecoveryForCBUUID(const std::string& peerUUID) = 0;
  virtual void startLinkForDeviceUniqueIDCbuuid(const OptionalID& deviceUniqueID, const OptionalID& cbuuid) = 0;
  virtual void stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID& deviceUniqueID, const OptionalID& cbuuid,
                                                            bool disconnectRZ) = 0;
  virtual void startUDPGlobalLinkForDevice(const std::string& deviceID) = 0;
  virtual void stopUDPGlobalLinkForDevice(const std::string& deviceID) = 0;
  virtual void setIsOnPhoneCallForDeviceID(bool onPhoneCall, const std::string& deviceID) = 0;

  // ---- the default paired device's global link ----
  virtual void startGlobalLinkForDefaultPairedDevice() = 0;
  virtual void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) = 0;
  virtual void stopGlobalLinkForDefaultPairedDevice() = 0;
  virtual void stopGlobalLink(const std::string& deviceOrSessionID) = 0;

  // ---- a session's global link (the session ID is the table key) ----
  // Without a link: the handler, when given, is posted to the main queue with an error of domain
  // "GlobalLink", code 8006, "No GlobalLink is found.".
  virtual void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                               const HVXGlobalLinkSessionInfo& sessionInfo,
                                                               ErrorHandler connectReadyHandler) = 0;
  // Without a link nothing happens and the handler is not called.
  virtual void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler completionHandler) = 0;
  virtual void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID,
                                                            const std::string& relaySessionID,
                                                            const hvx::ValueDictionary& options) = 0;
  // Without a link the handler is called at once, on the calling thread, with an error of domain
  // "LinkManager", code 8006, "there is no link for sendSKEData"; with a link it is never called.
  virtual void sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data& skeData,
                                                   ErrorHandler completionHandler) = 0;
  virtual void setDefaultUnderlyingLinkLinkID(const std::string& sessionID, int8_t linkID) = 0;
  virtual void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string& sessionID, int8_t linkID,
                                                                   uint32_t uniqueTag, bool isEnabled) = 0;
  virtual void dropIPPacketsLinkIDPayloadArray(const std::string& sessionID, int8_t linkID,
                                               const std::vector<hvx::ValueDictionary>& payloadArray) = 0;
  virtual void updateProtocolQualityOfServiceLinkIDIsGood(const std::string& sessionID, int8_t linkID,
                                                          bool isGood) = 0;
  virtual void stopKeepAliveLinkIDs(const std::string& sessionID, const std::vector<int8_t>& linkIDs) = 0;
  // Leaves the three values untouched when the session has no link.
  virtual void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string& sessionID,
                                                                               int32_t* signalRaw,
                                                                               int32_t* signalStrength,
                                                                               int32_t* signalGrade) = 0;

  // ---- a device's peer-to-peer UDP global link ----
  // Without a link: the handler, when given, is posted to the main queue with no data and an
  // error of domain "UDPGlobalLink", code 8006, "No UDPGlobalLink is found".
  virtual void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                          const std::string& localPartyID,
                                                                          DataReadyHandler dataReadyHandler) = 0;
  // Without a link: as above, the handler posted with the error.
  virtual void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) = 0;
  // Without a link nothing happens.
  virtual void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                              bool isInitiator,
                                                                              const std::string& remotePartyID,
                                                                              bool useStunMICheck) = 0;
};

// Makes link managers: halvixd installs the real link manager's factory; the inert one serves
// tests and programs that run without links. Any thread.
class HVXLinkManagerFactory : public hvx::SharedInstance<HVXLinkManagerFactory> {
 public:
  virtual ~HVXLinkManagerFactory() = default;
  virtual std::shared_ptr<HVXLinkManager> linkManagerWithDelegate(std::weak_ptr<HVXLinkDelegate> delegate) = 0;
};

// The error domains and code of the link manager's "no such link" answers.
inline constexpr const char* kHVXLinkManagerErrorDomain = "LinkManager";
inline constexpr const char* kHVXGlobalLinkErrorDomain = "GlobalLink";
inline constexpr const char* kHVXUDPGlobalLinkErrorDomain = "UDPGlobalLink";
inline constexpr int64_t kHVXLinkManagerNoLinkErrorCode = 8006;
