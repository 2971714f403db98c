#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/links/btclassic/HVXBTLinkManager.h"
#include "HVXAgent/links/manager/HVXLinkManagerReportTexts.h"
#include "platform/foundation/HVXSockAddrWrapper.h"

class HVXUDPLink;
class HVXGlobalLink;
class HVXUDPGlobalLink;

namespace platform {
class Timer;
}

namespace hvx::links {

// What the link manager reads once at creation; `fromPreferences` reads the daemon's domains.
struct HVXLinkManagerSettings {
  bool isInternalInstall = false;
  bool demoMode = false;
  // Fixed-destination test mode is on only when both are set.
  std::optional<std::string> fixedInterface;
  std::optional<std::string> fixedInterfaceDestination;
  // Whether to bring up the Bluetooth classic link manager (outside the test mode).
  bool withBluetoothClassic = true;
  // The radio the Bluetooth classic link manager uses; none: the installed platform::RadioServices.
  std::shared_ptr<platform::RadioServices> radio;
  // Seconds between two attempts to open the report FIFO ("ReportFileOpenTimeInterval").
  uint64_t reportFileOpenTimeInterval = 1;

  static HVXLinkManagerSettings fromPreferences();
};

// The fixed-destination map "ID=address/ID=address": pieces without exactly one "=" and
// addresses that do not parse are skipped.
std::map<std::string, HVXSockAddrWrapper> HVXLinkManagerParseDestinationMap(const std::string& text,
                                                                              const std::optional<std::string>& interface);
// A numeric IPv4 or IPv6 address with `port`; an IPv6 link-local one takes `interface` as scope.
std::optional<HVXSockAddrWrapper> HVXLinkManagerSockAddrFromString(const std::string& text, uint16_t port,
                                                                   const std::optional<std::string>& interface);

// The companion link manager: the per-peer link tables, the choice of each peer's current link,
// the send path, the default paired device's connectivity reports and the links' callbacks.
// Everything runs on the transport thread, each entry point asserts it, and it takes no locks;
// only currentDefaultDeviceLinkType() may be read from any thread.
class HVXLinkManager final : public ::HVXLinkManager,
                             public ::HVXLinkDelegate,
                             public ::HVXCellularLinkDelegate,
                             public HVXBTLinkManagerDelegate,
                             public ::HVXRZLinkManagerDelegate,
                             public std::enable_shared_from_this<HVXLinkManager> {
 public:
  using OptionalID = std::optional<std::string>;
  static constexpr uint16_t kFixedDestinationPort = 49888;
  // Seconds after a loss of the Bluetooth classic link before the nearby state is reported.
  static constexpr double kNearbyLossDelay = 10;
  // The Wi-Fi manager's names for this client.
  static constexpr const char* kWiFiClientName = "HVXLinkManager";
  static constexpr const char* kWiFiClientToken = "HVXLinkManager_WiFi";
  // The handshake of the UDP link (wants Wi-Fi, immediately) → whether one was started or
  // scheduled; a test may put its own in place of the manager's.
  using HandshakeHook = std::function<bool(bool wantsWiFi, bool immediately)>;
  // The link-manager commands (first byte of a packet in 0x40..0x5F).
  static constexpr uint8_t kCommandInterfaceAddress = 0x40;
  static constexpr uint8_t kCommandInterfaceDown = 0x41;
  static constexpr uint8_t kCommandInterfaceAddressReply = 0x42;
  static constexpr uint8_t kCommandInterfaceDownReply = 0x43;
  static constexpr uint8_t kCommandCorruptionDetected = 0x44;
  static constexpr uint8_t kCommandInterfaceAddressPreferInfraWiFi = 0x45;
  static constexpr uint8_t kCommandInterfaceAddressPreferInfraWiFiReply = 0x46;
  // Seconds: a handshake not sent at once goes this much later; Wi-Fi brought up for one goes
  // down again after the check delay without an address of the peer over Wi-Fi.
  static constexpr double kHandshakeDelay = 10;
  static constexpr double kWiFiCheckDelay = 60;
  // Seconds from the first send after which the address is no longer retransmitted.
  static constexpr double kAddressGiveUpOnBluetooth = 30;
  static constexpr double kAddressGiveUpOffBluetooth = 60;
  static constexpr double kAddressRetransmissionMaxInterval = 4;
  static constexpr const char* kNetworkListenerName = "com.vexlo.hvxlinkmanager.networkinterfacelistener";
  static constexpr const char* kNetworkListenerPattern = "State:/Network/Interface/*/IPv[46]";

  static std::shared_ptr<HVXLinkManager> initWithDelegateSettings(std::weak_ptr<HVXLinkDelegate> delegate,
                                                                  HVXLinkManagerSettings settings);
  ~HVXLinkManager() override;

  // ---- ::HVXLinkManager, the core ----
  void start() override;
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                            const OptionalID& cbuuid) override;
  void flushBufferToDeviceUniqueIDCbuuid(int direction, const OptionalID& deviceUniqueID,
                                         const OptionalID& cbuuid) override;
  void triggerFixedInterfaceLinksDidConnect() override;
  HVXLinkType currentDefaultDeviceLinkType() const override { return currentDefaultDeviceLinkType_.load(); }
  bool isConnectedToDeviceID(const std::string& deviceID) override;
  // Both 0 first; the default device's type (and RAT 0), or the current link's for another one.
  void currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType,
                                            const std::string& deviceID) const override;

  // ---- paired devices and link control ----
  void startLocalSetup() override;
  void obliterateConnectionInfo() override;
  void addPairedDevice(const std::string& peerUUID) override;
  void connectPairedDevice(const std::string& peerUUID) override;
  void deletePairedDevice(const OptionalID& peerUUID) override;
  void setPreferInfraWiFi(bool prefer) override;
  void setLinkPreferences(const hvx::ValueDictionary& preferences) override;
  void triggerBTCorruptionRecoveryForCBUUID(const std::string& peerUUID) override;
  void startLinkForDeviceUniqueIDCbuuid(const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;
  void stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID& deviceUniqueID, const OptionalID& cbuuid,
                                                    bool disconnectRZ) override;
  void startUDPGlobalLinkForDevice(const std::string& deviceID) override;
  void stopUDPGlobalLinkForDevice(const std::string& deviceID) override;

  // ---- the global links: the default paired device's cloud path, sessions, UDP global links ----
  void setIsOnPhoneCallForDeviceID(bool onPhoneCall, const std::string& deviceID) override;
  void startGlobalLinkForDefaultPairedDevice() override;
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) override;
  void stopGlobalLinkForDefaultPairedDevice() override;
  void stopGlobalLink(const std::string& deviceOrSessionID) override;
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& sessionInfo,
                                                       ErrorHandler connectReadyHandler) override;
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler completionHandler) override;
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID, const std::string& relaySessionID,
                                                    const hvx::ValueDictionary& options) override;
  void sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data& skeData,
                                           ErrorHandler completionHandler) override;
  void setDefaultUnderlyingLinkLinkID(const std::string& sessionID, int8_t linkID) override;
  void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string& sessionID, int8_t linkID,
                                                           uint32_t uniqueTag, bool isEnabled) override;
  void dropIPPacketsLinkIDPayloadArray(const std::string& sessionID, int8_t linkID,
                                       const std::vector<hvx::ValueDictionary>& payloadArray) override;
  void updateProtocolQualityOfServiceLinkIDIsGood(const std::string& sessionID, int8_t linkID, bool isGood) override;
  void stopKeepAliveLinkIDs(const std::string& sessionID, const std::vector<int8_t>& linkIDs) override;
  void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string& sessionID, int32_t* signalRaw,
                                                                       int32_t* signalStrength,
                                                                       int32_t* signalGrade) override;
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                  const std::string& localPartyID,
                                                                  DataReadyHandler dataReadyHandler) override;
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) override;
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const std::string& remotePartyID,
                                                                      bool useStunMICheck) override;
  // Whether a relay allocation for the default paired device is to be requested now (creating
  // its global link when missing).
  bool _shouldStartTXAllocation();
  // Requests the allocation (on the main queue) when _shouldStartTXAllocation says so.
  void _startGlobalLinkForDefaultPairedDevice();
  // The peer's global link, or a new one created, started (forced relay for the default paired
  // device) and filed; none when no global link can be made.
  std::shared_ptr<::HVXGlobalLink> _newGlobalLinkForDeviceUniqueIDCbuuidOptions(const OptionalID& deviceUniqueID,
                                                                                const std::string& cbuuid,
                                                                                const hvx::ValueDictionary& options);
  std::shared_ptr<::HVXUDPGlobalLink> _newUDPGlobalLinkForDeviceUniqueIDCbuuid(const OptionalID& deviceUniqueID,
                                                                               const std::string& cbuuid);
  bool isGlobalLinkBroughtUp() const { return isGlobalLinkBroughtUp_; }
  bool delayedGlobalLinkBringUp() const { return delayedGlobalLinkBringUp_; }
  bool isDefaultDeviceOnPhoneCall() const { return isDefaultDeviceOnPhoneCall_; }
  void setCurrentDefaultDeviceLinkTypeForTesting(HVXLinkType type) { currentDefaultDeviceLinkType_ = type; }

  // ---- HVXLinkDelegate: the links' events ----
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                             const OptionalID& cbuuid) override;
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                                const OptionalID& cbuuid) override;
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, bool available,
                                                 const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;
  void linkHostAwakeDidChangeDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, bool awake,
                                                  const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;

  void linkDidConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                     const OptionalID& cbuuid) override;
  void linkDidFailToConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                           const OptionalID& cbuuid) override;
  void linkDidDisconnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                        const OptionalID& cbuuid) override;
  // A session's global link's own events, passed on to the link's session (its alternate
  // delegate; else the manager's delegate) with the link that had them.
  void linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& link, const hvx::Data& skeData) override;
  void linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(const std::shared_ptr<HVXLink>& link, int8_t linkID,
                                                                   const hvx::ValueDictionary& localAttributes,
                                                                   const hvx::ValueDictionary& remoteAttributes) override;
  void linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& link, int8_t linkID) override;
  void linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>& link,
                                                                       bool succeeded,
                                                                       int8_t currentDefaultLinkID) override;
  void linkDidRATChange(const std::shared_ptr<HVXLink>& link, uint8_t radioAccessTechnology) override;
  void linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& link, uint16_t mtu) override;
  void linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& link, const hvx::ValueDictionary& event) override;

  // ---- the Bluetooth classic and proximity managers' events (posted to the transport thread) ----
  void managerDidPowerStateChange(HVXBTLinkManager& manager, bool poweredOn) override;
  void managerLinkDidConnect(HVXBTLinkManager& manager, const std::shared_ptr<HVXBTLink>& link) override;
  void managerLinkDidDisconnect(HVXBTLinkManager& manager, const std::shared_ptr<HVXBTLink>& link) override;
  void managerDidPairedDeviceChange(HVXBTLinkManager& manager, bool changed) override;
  void managerDidPowerStateChange(::HVXRZLinkManager& manager, bool powered) override;
  void managerLinkDidConnect(::HVXRZLinkManager& manager, const std::shared_ptr<::HVXBTLELink>& link) override;
  void managerLinkDidDisconnect(::HVXRZLinkManager& manager, const std::shared_ptr<::HVXBTLELink>& link) override;
  // The work of those events, by the kind of manager (the link key of its links).
  void radioPoweredOffForLinkKey(std::string_view linkKey);
  void adoptManagerLinkForLinkKey(const std::shared_ptr<HVXLink>& link, std::string_view linkKey);
  void dropManagerLinkForLinkKey(const std::shared_ptr<HVXLink>& link, std::string_view linkKey);
  void classicPairedDeviceChanged();

  // ---- the link-manager commands and the UDP link's handshake ----
  // Handles one command received over `link` from the peer `cbuuid`.
  void _processLMCommandPacketFromLinkDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::shared_ptr<HVXLink>& link,
                                                           const OptionalID& deviceUniqueID, const OptionalID& cbuuid);
  // Sends the local Wi-Fi address (or link down) to the default device and keeps retransmitting
  // it until the peer's address arrives or the limit passes.
  void _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(const std::shared_ptr<HVXUDPLink>& link,
                                                                       const std::string& cbuuid,
                                                                       bool isRetransmission, bool isReply);
  // Starts a handshake now or in 10 s; true when one was started or scheduled.
  bool _startUDPLinkHandshakeForDefaultDeviceImmediately(bool wantsWiFi, bool immediately);
  // Enters (suspending the Bluetooth classic link) or leaves prefer-infrastructure-Wi-Fi mode.
  void _suspendBTLinkCbuuid(bool suspend, const std::string& cbuuid);
  // Whether a peer's address may become the UDP link's destination: an address and a port,
  // unicast and not loopback.
  static bool isAcceptableCommandAddress(const HVXSockAddrWrapper& address);

  // ---- network changes and the radio manager ----
  void _startNetworkInterfaceListener(bool start);
  bool hasNetworkInterfaceListener() const { return networkListenerToken_ != 0; }
  void _handleNetworkChanges(const std::vector<std::string>& changedKeys);
  static std::string _getHVXLinkTypeString(uint64_t type);
  static HVXLinkType _getHVXLinkTypeFromRQMLinkType(uint64_t rqmType);
  static uint64_t _getRQMLinkTypeFromHVXLinkType(uint64_t type);
  void _subscribeToRQMForLinkRecommendation(uint64_t recommendationType);
  void _unsubscribeFromRQMForLinkRecommendation();
  void _handleRQMLinkRecommendation(HVXLinkType recommended);
  void cellularRATDidChange() override;

  // ---- the link tables ----
  // Files `link` under `linkKey` of the peer (replacing a link of that key, which is
  // invalidated) and makes the manager its delegate; no reselection (the link's connect does it).
  void fileLinkForDeviceIDLinkKey(const std::shared_ptr<HVXLink>& link, const std::string& cbuuid,
                                  std::string_view linkKey);
  // The peer's UDP link, created with its socket when missing.
  std::shared_ptr<HVXLink> _newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(const OptionalID& deviceUniqueID,
                                                                           const std::string& cbuuid,
                                                                           uint32_t ipVersion, uint16_t port);
  // Removes the link under the key, only when `verifyWithLink` (if given) is that link.
  void _removeLinkForDeviceIDLinkKeyVerifyWithLink(const std::string& cbuuid, std::string_view linkKey,
                                                   const std::shared_ptr<HVXLink>& verifyWithLink);
  void _removeAllLinksForDeviceID(const std::string& cbuuid);
  // The connected link of the smallest overhead below 255; the first met among equals.
  using LinkTable = std::map<std::string, std::shared_ptr<HVXLink>, std::less<>>;
  static std::shared_ptr<HVXLink> _selectBestLink(const LinkTable* links);
  void _setBestLinkToCurrent(const std::string& cbuuid);

  std::shared_ptr<HVXLink> linkForDeviceIDLinkKey(const std::string& cbuuid, std::string_view linkKey) const;
  std::shared_ptr<HVXLink> currentLinkForDeviceID(const std::string& cbuuid) const;
  bool hasTableForDeviceID(const std::string& cbuuid) const { return cbuuidToLinks_.count(cbuuid) != 0; }

  // ---- totals ----
  // One entry per link of the default paired device under its linkTypeString (links without
  // statistics left out) and "total": {"bytesReceived", "bytesSent", "packetsDropped",
  // "packetsReceived", "packetsSent"}.
  hvx::ValueDictionary copyLinkStatsDict() const override;
  uint64_t totalBytesSent() const { return totalBytesSent_; }
  uint64_t totalPacketsSent() const { return totalPacketsSent_; }
  uint64_t totalPacketsDropped() const { return totalPacketsDropped_; }
  uint64_t totalBytesReceived() const { return totalBytesReceived_; }
  uint64_t totalPacketsReceived() const { return totalPacketsReceived_; }

  // ---- the link report (internal builds and demo mode; transport thread) ----
  // Seconds: reports asked for by the send path come at most this often; a reader of the FIFO
  // gets a forced one on this period.
  static constexpr double kReportMinimumInterval = 30;
  static constexpr double kReportTimerInterval = 5;
  // The FIFO's private directory under the root, and its name's prefix (the pid follows).
  static constexpr const char* kReporterDirectoryName = "tmp";
  static constexpr const char* kReporterFilePrefix = "hvx-report.";
  // Prepares the FIFO (internal builds only): removes old ones, makes this process's and opens
  // it when a reader waits.
  void _startReporter();
  // One report unless unforced within 30 s of the previous one; the first call only starts the
  // clock. Writes go to the FIFO once it opens; the delivery section is built on main.
  void generateLinkReportForceReport(double now, bool force);
  const std::string& reporterFile() const { return reporterFile_; }
  bool isReporterFileOpen() const { return reporterFd_ >= 0; }
  bool hasReporterTimer() const { return reporterTimer_ != nullptr; }

  // ---- the default paired device ----
  bool hasFixedDestination() const { return hasFixedDestination_; }
  bool doesDefaultDevicePreferInfraWiFi() const { return doesDefaultDevicePreferInfraWiFi_; }
  bool isDefaultDeviceUsingBTLink() const { return isDefaultDeviceUsingBTLink_; }
  bool isDefaultDeviceNearby() const { return isDefaultDeviceNearby_; }
  bool hasDelayedNoConnectivityNotification() const { return hasDelayedNoConnectivityNotification_; }
  void _connectivityChangedForDefaultDeviceIsCloudConnected(bool local, bool cloud);
  // Whether a connected link other than Bluetooth or a global link carries the default device's
  // traffic now: the UDP link only while this device has a Wi-Fi interface for it.
  bool linkCarriesDefaultDeviceTraffic(const std::shared_ptr<HVXLink>& link) const;
  // Holds Wi-Fi up or lets it go (a bring-down waits for the end of a phone call, or for the
  // global link while it is up).
  void _bringUpWiFi(bool up);
  bool isWiFiBroughtUp() const { return isWiFiBroughtUp_; }
  bool shouldBringWiFiDown() const { return shouldBringWiFiDown_; }
  // Set by the phone-call and global-link operations once they are built.
  void setIsDefaultDeviceOnPhoneCallForTesting(bool onCall) { isDefaultDeviceOnPhoneCall_ = onCall; }
  void setIsGlobalLinkBroughtUpForTesting(bool up) { isGlobalLinkBroughtUp_ = up; }
  // Bluetooth classic went away: report the nearby state 10 s later, and a held-back loss.
  void armNearbyLossTimer();
  void _nearbyChangedForDefaultDevice();
  void setHandshakeHookForTesting(HandshakeHook hook) { handshakeHook_ = std::move(hook); }
  double addressRetransmissionInterval() const { return addressRetransmissionInterval_; }
  bool mayBringUpWiFi() const { return mayBringUpWiFi_; }
  bool shouldKeepWiFiUp() const { return shouldKeepWiFiUp_; }
  bool shouldStartAllocation() const { return shouldStartAllocation_; }
  const std::optional<HVXSockAddrWrapper>& localWiFiAddressUsedForDefaultDevice() const {
    return localWiFiAddressUsedForDefaultDevice_;
  }
  void setLocalWiFiAddressForTesting(std::optional<HVXSockAddrWrapper> address) {
    localWiFiAddressUsedForDefaultDevice_ = std::move(address);
  }
  bool hasBTLinkManager() const { return btLinkManager_ != nullptr; }
  const std::shared_ptr<HVXBTLinkManager>& btLinkManager() const { return btLinkManager_; }
  // Prefer-infrastructure-Wi-Fi mode, as entering it would set it (without the Bluetooth link).
  void setPreferInfraWiFiModeForTesting(bool prefer) { doesDefaultDevicePreferInfraWiFi_ = prefer; }
  // The fixed-destination map as start() sets it, without opening the fixed link's socket.
  void setDestinationMapForTesting(std::map<std::string, HVXSockAddrWrapper> map) {
    deviceIDToUDPDestinations_ = std::move(map);
    hasDestinationMap_ = true;
  }

 private:
  HVXLinkManager(std::weak_ptr<HVXLinkDelegate> delegate, HVXLinkManagerSettings settings);

  struct CurrentLink {
    std::shared_ptr<HVXLink> link;
    std::string linkKey;
  };

  std::string linkKeyInTable(const std::string& cbuuid, const std::shared_ptr<HVXLink>& link) const;
  HVXLinkSendResult _sendPacketBufferToDeviceUniqueIDCbuuidLink(HVXLinkPacketBuffer* packet,
                                                                const OptionalID& deviceUniqueID,
                                                                const OptionalID& cbuuid,
                                                                const std::shared_ptr<HVXLink>& link);
  HVXLinkSendResult sendOverFixedPath(HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                      const OptionalID& cbuuid);
  HVXLinkSendResult dropPacket(HVXLinkPacketBuffer* packet);
  void countSendResult(HVXLinkSendResult result, int64_t length);
  void _processLinkChangeForDefaultDeviceFromTo(const std::optional<CurrentLink>& oldLink,
                                                const std::optional<CurrentLink>& newLink);
  bool startHandshake(bool wantsWiFi, bool immediately);
  void runHandshakeStep(uint32_t counter, bool wantsWiFi, bool send, double scheduledAt);
  void checkWiFiBringUp(uint32_t counter);
  void scheduleAddressRetransmission(const std::shared_ptr<HVXUDPLink>& link, const std::string& cbuuid);
  void sendCommandPacket(HVXLinkPacketBuffer* packet, const std::string& cbuuid);
  std::shared_ptr<HVXUDPLink> defaultDeviceUDPLink();
  bool isUsableUDPCommandSource(const HVXUDPLink& link, const HVXLinkPacketBuffer& packet) const;
  std::shared_ptr<::HVXLinkDelegate> upwardDelegateFor(const std::shared_ptr<HVXLink>& link) const;
  std::shared_ptr<HVXLink> self();
  bool openReporterFile();
  void closeReporterFile();
  // Writes `text` to the open FIFO; one that takes no byte of it (its reader left) is closed and
  // the timer stopped.
  bool writeToReporterFile(const std::string& text);
  std::string linkReportText(double now, double elapsed);
  template <class Link>
  std::shared_ptr<Link> sessionLink(const std::string& sessionID, std::string_view linkKey) const;

  std::weak_ptr<::HVXLinkDelegate> delegate_;
  HVXLinkManagerSettings settings_;
  std::shared_ptr<HVXBTLinkManager> btLinkManager_;
  std::shared_ptr<::HVXRZLinkManager> wpLinkManager_;
  std::map<std::string, LinkTable, std::less<>> cbuuidToLinks_;
  std::map<std::string, CurrentLink, std::less<>> deviceIDToCurrentLink_;
  std::map<std::string, HVXSockAddrWrapper> deviceIDToUDPDestinations_;
  bool hasDestinationMap_ = false;
  bool hasFixedDestination_ = false;
  bool doesDefaultDevicePreferInfraWiFi_ = false;
  bool isDefaultDeviceUsingBTLink_ = false;
  bool isDefaultDeviceNearby_ = false;
  bool lastSentDefaultDeviceNearby_ = false;
  bool lastSentDefaultDeviceConnectivity_ = false;
  bool lastSentDefaultDeviceCloudConnectivity_ = false;
  bool lastSentDefaultPeerConnectivity_ = false;
  bool hasDelayedNoConnectivityNotification_ = false;
  bool rqmSubscribed_ = false;
  bool isWiFiBroughtUp_ = false;
  bool shouldBringWiFiDown_ = false;
  bool isDefaultDeviceOnPhoneCall_ = false;
  bool isGlobalLinkBroughtUp_ = false;
  bool delayedGlobalLinkBringUp_ = false;
  std::atomic<HVXLinkType> currentDefaultDeviceLinkType_{HVXLinkTypeNone};  // read by the connections' queues
  HandshakeHook handshakeHook_;
  std::optional<HVXSockAddrWrapper> localWiFiAddressUsedForDefaultDevice_;
  bool mayBringUpWiFi_ = false;
  bool shouldKeepWiFiUp_ = false;
  bool shouldStartAllocation_ = false;
  uint32_t handshakeCounter_ = 0;
  uint32_t WiFiBringUpCounter_ = 0;
  double addressRetransmissionInterval_ = 0;
  uint64_t networkListenerToken_ = 0;
  uint64_t totalBytesSent_ = 0;
  uint64_t totalPacketsSent_ = 0;
  uint64_t totalPacketsDropped_ = 0;
  uint64_t totalBytesReceived_ = 0;
  uint64_t totalPacketsReceived_ = 0;
  uint64_t previousBytesSent_ = 0;
  uint64_t previousPacketsSent_ = 0;
  uint64_t previousBytesReceived_ = 0;
  uint64_t previousPacketsReceived_ = 0;
  uint64_t previousPacketsDropped_ = 0;
  double previousReportTime_ = 0;
  double previousReportFileOpenTime_ = 0;
  std::string reporterFile_;
  int reporterFd_ = -1;
  std::shared_ptr<platform::Timer> reporterTimer_;
  // The per-service counters of the previous report (one link manager per daemon).
  HVXLinkManagerServiceUsageReporter usageReporter_;
};

// Makes the link managers of halvixd, each with the daemon's settings.
class HVXLinkManagerRealFactory final : public ::HVXLinkManagerFactory {
 public:
  std::shared_ptr<::HVXLinkManager> linkManagerWithDelegate(std::weak_ptr<::HVXLinkDelegate> delegate) override;
};

// Installs that factory in place of the inert one.
void installLinkManagerFactory();

}  // namespace hvx::links
