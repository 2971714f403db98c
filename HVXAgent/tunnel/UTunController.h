#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/pairing/api/HVXPairingManagerDelegate.h"
#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"
#include "HVXAgent/tunnel/HVXGenericConnection.h"
#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"
#include "HVXAgent/tunnel/SimpleObjectTables.h"
#include "HVXAgent/tunnel/UTunControllerSettings.h"
#include "HVXAgent/tunnel/UTunTunnelPacket.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/error/HVXError.h"
#include "platform/vif/VirtualInterfaceFactory.h"

struct UTunCompressionMessage;
struct UTunChannelSetup;
class CRNFullIdentity;
class CRNPublicIdentity;

namespace hvx::tunnel {

// A step of a device's setup that a test makes fail.
enum class UTunSetupFault { none, createInterface, duplicateSocket, resolveAddress };
// A call of a flow's local socket open that a test makes fail, with the errno it fails with:
// socket(), making it non-blocking, each of its options, bind() or connect().
enum class UTunOpenSocketFault { none, socket, nonBlocking, socketOption, bind, connect };

// The faults the controller meets, read on the transport thread at each step (a test holding
// the object changes them between steps).
struct UTunControllerFaults {
  UTunSetupFault setup = UTunSetupFault::none;
  UTunOpenSocketFault openSocket = UTunOpenSocketFault::none;
  int openSocketErrno = 0;  // the errno the failing open call sets
};

// The identities the default paired device's control channel is protected with.
struct UTunDefaultPairedDeviceOptions {
  std::shared_ptr<CRNFullIdentity> localIdentity;    // this device's, class D
  std::shared_ptr<CRNPublicIdentity> remoteIdentity;  // the paired device's, class D
};

// What the controller is made with; an empty member takes the daemon's own.
struct UTunControllerDependencies {
  std::shared_ptr<platform::VirtualInterfaceFactory> interfaces;  // default: hvx::Instances'
  std::function<std::shared_ptr<HVXLinkManager>(std::weak_ptr<HVXLinkDelegate>)> makeLinkManager;  // default: factory
  std::function<bool()> isInternalInstall;  // default: the device facts
  // Whether device records open their control channels by themselves (at setup and after each
  // report); tests of single steps turn it off and call startControlChannelWithDevice themselves.
  bool startsControlChannels = true;
  // This device's identity whose view of a protected control message gives its replay hash;
  // default: the registration keys' class-D identity.
  std::function<std::shared_ptr<CRNFullIdentity>()> controlChannelHashIdentity;
  // The faults to meet; default: none.
  std::shared_ptr<const UTunControllerFaults> faults;
};

// The tunnel controller: one device record, TUN interface and read path per paired device it is
// asked for, the link manager it owns, its settings and test hooks. The api's calls may come from
// any queue and hop to the transport thread; everything else runs there, and each entry point
// asserts it.
// Forgets the outgoing path's UDP timing test (process-wide) between tests.
void utunResetUDPTimingTestForTesting();

// How the daemon ends when the default paired device's control channel cannot be opened for
// over 30 seconds (a supervisor starts it again); tests replace it.
using UTunControlChannelExitHook = std::function<void(int status)>;
UTunControlChannelExitHook& utunControlChannelExitHook();
// The control channel's open retry delay (seconds) and first-failure time are process-wide.
void utunResetControlChannelBackoffForTesting();
int64_t utunControlChannelRetryDelayForTesting();

// The priority level a data channel's socket gets: fixed for four services, else the priority.
int64_t utunSocketTrafficClassForServicePriority(const std::string& service, int64_t priority);

class UTunController final : public ::HVXUTunController,
                             public HVXLinkDelegate,
                             public HVXPairingManagerDelegate,
                             public std::enable_shared_from_this<UTunController> {
 public:
  using OptionalID = std::optional<std::string>;

  // The controller's creation in its order: the transport thread (none when it cannot run), the
  // timing logger, the device table, the link manager and the settings (on the transport
  // thread), the version cache. Any thread.
  static std::shared_ptr<UTunController> create(UTunControllerDependencies dependencies = {});
  ~UTunController() override;

  // ---- HVXUTunController ----
  void reloadSettings() override;
  void cleanupSocketsForClient(const std::string& listenerID) override;
  void stopGlobalLink(const std::string& deviceID) override;
  void startGlobalLinkForDefaultPairedDevice() override;
  std::shared_ptr<HVXLinkManager> linkManager() const override { return linkManager_; }
  std::optional<std::string> controlChannelVersionForCbuuid(const std::string& cbuuid) override;
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override;
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override;
  void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                    CloseSocketCompletion completion) override;

  // ---- the pairing flow and obliteration (UTunPairingEvents.cpp) ----
  void startLocalSetup() override;
  void addPairedDevice(const std::string& cbuuid) override;
  void connectPairedDevice(const std::string& cbuuid) override;
  void deletePairedDevice(const std::string& cbuuid) override;
  void obliterateConnectionInfo() override;
  void obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                  platform::Queue completionQueue) override;
  // On the transport thread: the device's tunnel state dropped (the default paired device's
  // delivery connections disabled and the link manager told), then `completion` with true on the
  // queue when both are given. Without a link manager nothing is dropped and the completion hears
  // false.
  void obliterateConnectionInfoForCbuuidCompletionBlockCompletionQueue(const std::string& cbuuid,
                                                                       ObliterationCompletion completion,
                                                                       platform::Queue completionQueue);
  void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                const std::optional<std::string>& cbuuid) override;
  void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token, uint32_t negotiationCount,
                                                                const hvx::Data& negotiationData) override;
  void sendSuspendOTRNegotiationMessage(const std::string& token) override;
  // Flows removed (5031), channel cleared and closed, reading stopped, waiting opens ended (5204),
  // record invalidated and out of the table; nothing without a record. On the transport thread.
  void dropTunnelStateForCbuuid(const std::string& cbuuid);

  // ---- HVXPairingManagerDelegate ----
  void didAddPairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  // The transport thread's half of an update: the first options protect the default paired
  // device's channel; once it is paired locally the controller leaves the pairing manager.
  void applyDefaultPairedDeviceOptions(const std::optional<UTunDefaultPairedDeviceOptions>& options);

  // ---- forwards to the link manager (UTunLinkManagerForwards.cpp) ----
  void startUDPGlobalLinkForDevice(const std::string& deviceID) override;
  void stopUDPGlobalLinkForDevice(const std::string& deviceID) override;
  void stopUDPGlobalLinkForDefaultPairedDevice() override;
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                  const std::string& localPartyID,
                                                                  DataReadyHandler dataReadyHandler) override;
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) override;
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const OptionalID& remotePartyID,
                                                                      bool useStunMICheck) override;
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) override;
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& sessionInfo,
                                                       ErrorHandler connectReadyHandler) override;
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler completionHandler) override;
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID, const OptionalID& relaySessionID,
                                                    const hvx::ValueDictionary& options) override;
  // The link manager's link type and radio access technology for the device, read on the
  // transport thread; the handler on the main queue, (0, 0) without a link manager.
  void getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                    LinkInformationHandler completionHandler) override;
  void setPreferInfraWiFi(bool prefer) override;
  void setLinkPreferences(const std::string& service) override;

  // ---- link statistics (UTunLinkStatistics.cpp): the link manager's, read on the transport
  // thread; empty without a manager ----
  hvx::ValueDictionary copyLinkStatsDict() override;

  // ---- per-service statistics (UTunServiceStatistics.cpp) ----
  std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) override;
  std::map<std::string, HVXServiceStatistics> onTransportThread_PerServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) override;
  PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string& deviceID,
                                                                const std::vector<std::string>& services) override;
  PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(const std::string& deviceID,
                                                                    const std::vector<std::string>& services) override;
  uint64_t totalPacketsSentForDeviceServices(const std::string& deviceID,
                                             const std::vector<std::string>& services) override;
  uint64_t totalPacketsReceivedForDeviceServices(const std::string& deviceID,
                                                 const std::vector<std::string>& services) override;
  void clearStats() override;

  // ---- the socket API's work on the transport thread (UTunSocketAPI.cpp) ----
  void openSocketNow(const hvx::ValueDictionary& options, const platform::Queue& queue,
                     const std::shared_ptr<OpenSocketCompletion>& completion);
  void closeSocketNow(const hvx::ValueDictionary& options, const platform::Queue& queue,
                      const std::shared_ptr<CloseSocketCompletion>& completion);
  void cleanupSocketsForClientNow(const std::string& clientID);
  void suspendSocketWithOptions(const hvx::ValueDictionary& options) override;
  void resumeSocketWithOptions(const hvx::ValueDictionary& options) override;
  void suspendOrResumeSocketNow(const hvx::ValueDictionary& options, bool suspend);

  // ---- HVXLinkDelegate: the link state of a device's record ----
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                             const OptionalID& cbuuid) override;
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                    HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, bool available,
                                                 const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;

  // ---- the packet paths (docs/formats.md, "Tunnel packets"); on the transport thread ----
  // One segment read from the device's interface, as one tunnel packet to the link manager (the
  // addresses are not used). *callerShouldStop, when given, becomes true only when the link asks
  // the sender to stop.
  void handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
      const uint8_t* bytes, size_t length, const sockaddr_in6* source, const sockaddr_in6* destination,
      uint8_t upperProtocol, HVXDeviceConnectionInfo& record, bool flush, bool* callerShouldStop);
  // A batch read from the interface: queued into the urgent and regular lists, then sent.
  void handleMultipleIPPayload(HVXDeviceConnectionInfo& record,
                               std::span<const platform::VirtualInterface::IPPayload> payloads);
  // Sends the queued packets, urgent first; *stopped (when given) tells whether the link stopped it.
  void processOutgoingPackets(HVXDeviceConnectionInfo& record, bool* stopped);
  // Reads filled slots of the channel's receive ring (at most `limit`; 0: no limit).
  void handleUtunChannelReadLimit(HVXDeviceConnectionInfo& record, uint32_t limit);
  // One tunnel packet from the link for the device `token` (its Bluetooth identifier) → true when
  // it was delivered or dropped for a reason that says nothing about the link, false when it could
  // not be decoded. The buffer's bytes are changed in place.
  bool handleIncomingPacketFromDeviceToken(HVXLinkPacketBuffer* packet, const std::string& token);
  // Pauses or resumes the read events of the record's watched descriptor.
  void suspendReadingForDevice(HVXDeviceConnectionInfo& record);
  void resumeReadingForDevice(HVXDeviceConnectionInfo& record);

  // Reads the settings on the calling thread and pushes two of them to every record.
  void reloadSettingsNow();
  // Runs the test hook `value` (on the transport thread, after a reload).
  void runCustomTest(int64_t value);

  // A new record for the device, with its interface, addresses and read path, in the device
  // table; none (and nothing left behind) when a step fails or the interface would be a packet
  // pipe. On the transport thread.
  std::shared_ptr<HVXDeviceConnectionInfo> setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
      const std::string& cbuuid, const std::string& deviceUniqueID,
      const std::optional<UTunDefaultPairedDeviceOptions>& defaultPairedDeviceOptions);
  // Both identities of the default paired device, or none when either is missing. Any queue.
  static std::optional<UTunDefaultPairedDeviceOptions> defaultPairdDeviceOptions();
  // The record of the device, or null. On the transport thread.
  HVXDeviceConnectionInfo* deviceConnectionInfoForCbuuid(const std::string& cbuuid) const;
  // Takes the record out of the table (its teardown removes the interface). On the transport thread.
  void removeDeviceConnectionInfoForCbuuid(const std::string& cbuuid);
  int32_t deviceCount() const { return deviceConnectionInfoTableByCbuuid_.elementCount; }

  // ---- flows (UTunFlowRemoval.h); on the transport thread ----
  void removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(const std::shared_ptr<HVXGenericConnection>& flow,
                                                                      HVXDeviceConnectionInfo& record, int64_t code,
                                                                      const std::string& reason);
  void resetTCPConnectionForDeviceConnectionInfo(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record);
  // Removes every flow with 5031, then the device's traffic-suspension check (with waiting).
  void resetAllConnectionsForDevice(HVXDeviceConnectionInfo& record);
  // The device's traffic-suspension check: at once without waiting; with waiting 10 s after the
  // last such request (timers on the main queue, the decision on the transport thread).
  void checkSuspendTrafficForDeviceWait(HVXDeviceConnectionInfo& record, bool wait);
  // Every flow suspended (or none): the interface is not read, traffic is suspended and the link
  // stopped; otherwise only the suspension flag is cleared.
  void doCheckSuspendTrafficForDevice(HVXDeviceConnectionInfo& record);

  // ---- the control channel's messages (docs/formats.md, "Control channel"); transport thread ----
  // The Hello this end sends first on every new control connection of the record.
  std::vector<uint8_t> buildHelloForDeviceConnectionInfo(const HVXDeviceConnectionInfo& record);
  // One message the device's channel delivered; acts on the record the table holds for cbuuid.
  void receiveControlChannelMessageFromCbuuidDeviceUniqueID(const std::vector<uint8_t>& message,
                                                            const std::string& cbuuid,
                                                            const std::optional<std::string>& deviceUniqueID);
  // ---- header-compression negotiation (docs/formats.md, "Control channel", types 4 and 5) ----
  // Asks the peer for compression of what this side sends on the flow: a local CID taken from the
  // record and a request queued on its channel; nothing when no CID is free.
  void startCompressionForConnectionDeviceConnectionInfo(HVXGenericConnection* flow, HVXDeviceConnectionInfo* record);
  // The peer's request: the decompression context made and answered → true; false when refused.
  bool processCompressionRequestFromDeviceConnectionInfo(const std::vector<uint8_t>& body,
                                                         HVXDeviceConnectionInfo& record);
  // The peer's answer: the compression context made, the flow compresses from now on → true.
  bool processCompressionResponseFromDeviceConnectionInfo(const std::vector<uint8_t>& body,
                                                          HVXDeviceConnectionInfo& record);
  // ---- the opening end of data channels (docs/formats.md, "Data channels and the socket API") ----
  // A client's set-up for the device: the flow the peer announced adopted, or a new flow on a free
  // local port (remote port 1025) asked of the peer; the completion runs on `queue` once the
  // flow's socket is connected, or with an "HVXUTun" error.
  void setupDataConnectionWithDeviceConnectionInfoOptions(HVXDeviceConnectionInfo& record,
                                                          const hvx::ValueDictionary& options, platform::Queue queue,
                                                          OpenSocketCompletion completion);
  // A client's close: a CloseChannel to the peer and the flow removed (5103).
  void closeDataConnectionWithDeviceConnectionInfoOptions(HVXDeviceConnectionInfo& record,
                                                          const hvx::ValueDictionary& options);
  // A random local port neither the port map nor a flow's key holds, now taken; none after many draws.
  std::optional<uint16_t> takeFreeLocalPort(HVXDeviceConnectionInfo& record);

  // ---- data-channel set-up and close from the peer (docs/formats.md, "Data channels and the socket API") ----
  // The peer's SetupChannel or SetupEncryptedChannel: a flow made or completed, answered when new,
  // and its local socket connected; a refused message is logged and dropped.
  void handleChannelSetupMessage(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record);
  // The peer's CloseChannel: the flow it names removed (5051) when it is the sender's.
  void handleChannelCloseMessage(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record);
  // The flow of the identity in the record's connectionsByID, or null; and the key it is filed under.
  static std::shared_ptr<HVXGenericConnection> connectionForID(HVXDeviceConnectionInfo& record,
                                                               const HVXGenericConnectionID& id);
  static std::string connectionsByIDKey(const HVXGenericConnectionID& id);
  // Opens the local socket of a flow: non-blocking, bound to localSA, connect to remoteSA started;
  // completion once, before the call returns, with the socket or -1 and an "HVXUTun" error
  // (5001 socket, 5002 bind, 5003 connect).
  using InternalOpenCompletion = std::function<void(int socket, const std::optional<HVXError>& error)>;
  void internalOpenSocketWithDestinationLocalSARemoteSAProtocolTrafficClassCompletionHandler(
      const std::string& destination, const HVXSockAddrWrapper& localSA, const HVXSockAddrWrapper& remoteSA,
      int protocol, int64_t trafficClass, const InternalOpenCompletion& completion);
  // (Re)opens the record's control channel: a new control flow, its socket, the Hello first; a
  // failed open is retried after the process-wide back-off (4, 6, 9, ... 63 s).
  void startControlChannelWithDevice(HVXDeviceConnectionInfo& record);
  // The control channel's receive handler, for the channel of cbuuid.
  void controlChannelReceived(const std::string& cbuuid, const std::optional<std::string>& deviceUniqueID,
                              const std::optional<std::vector<uint8_t>>& message, bool resetAll, bool decryptionFailed,
                              bool corruptionDetected);
  // The record's control-channel flow (local port 1024 to remote port 1024), or null.
  static std::shared_ptr<HVXGenericConnection> controlChannelFlowForDeviceConnectionInfo(HVXDeviceConnectionInfo& record);
  static constexpr uint32_t kUTunControlChannelFlowKey = (1024u << 16) | 1024u;

  // ---- the settings in force ----
  const UTunControllerSettings& settings() const { return settings_; }
  bool isSimulateResetLoopTest() const { return isSimulateResetLoopTest_; }
  bool pipeDevicesRefused() const { return pipeDevicesRefused_; }

  // ---- tests ----
  // Puts a record made by the test into the device table.
  void setDeviceConnectionInfoForTesting(const std::string& cbuuid, std::shared_ptr<HVXDeviceConnectionInfo> record) {
    SimpleStringToObjectTable_SetObjectForKey(&deviceConnectionInfoTableByCbuuid_, cbuuid, std::move(record));
  }
  void setSettingsForTesting(const UTunControllerSettings& settings) { settings_ = settings; }
  // Whether the record's reading is suspended by the packet paths or the link events.
  bool readingSuspendedForTesting(const HVXDeviceConnectionInfo& record) const { return record.readingSuspended; }
  // Packets each read path has taken from the interfaces since creation.
  struct ReadCounts {
    uint64_t kernelChannel = 0;
    uint64_t readMultipleBatches = 0;
    uint64_t readMultiplePackets = 0;
    uint64_t largestMultipleBatch = 0;
    uint64_t singlePackets = 0;
  };
  const ReadCounts& readCountsForTesting() const { return readCounts_; }

 private:
  explicit UTunController(UTunControllerDependencies dependencies);

  // Set before the first socket request of a client is handed to the transport thread: until
  // then no client has a socket or a waiting open, and a client's clean-up (at every set-up that
  // replaces a registration) wakes nothing.
  std::atomic<bool> clientSocketsRequested_{false};

  void chooseReadPath(HVXDeviceConnectionInfo& record);
  void installReadHandler(HVXDeviceConnectionInfo& record);
  void handleReadable(HVXDeviceConnectionInfo& record);
  bool interfaceIsPacketPipe(platform::VirtualInterface& vif);
  // The outgoing path's shared part: a queued or direct packet built, bookkept and sent.
  struct OutgoingSend {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint8_t protocol = 0;
    UTunSegmentInfo info;
    std::shared_ptr<HVXGenericConnection> flow;  // none: sent uncompressed and unencrypted, flags clear
    bool flush = false;
    bool queued = false;  // from the batch lists: the control-channel flag stays clear
  };
  HVXLinkSendResult sendOutgoingPacket(const OutgoingSend& send, HVXDeviceConnectionInfo& record, bool* dropped);
  void writeLocalResetForDroppedSegment(HVXDeviceConnectionInfo& record, const uint8_t* segment, bool throughChannel);
  void flushAfterDrop(HVXDeviceConnectionInfo& record, bool flush);
  bool runOutgoingList(HVXDeviceConnectionInfo& record, HVXDCI_OutgoingPacketList& list);
  void switchInterfaceAvailability(HVXDeviceConnectionInfo& record, bool available);
  void controlChannelOpenFailed(HVXDeviceConnectionInfo& record, const HVXError& error);
  void startControlChannelLaterIfStillInTable(const std::string& cbuuid, const HVXDeviceConnectionInfo* record);
  void startControlChannelNowOrOnLinkConnect(HVXDeviceConnectionInfo& record);
  void replayCachedControlChannelSYN(HVXDeviceConnectionInfo& record, HVXGenericConnection& flow);
  void handleControlChannelHello(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record);
  void handleEncryptControlChannel(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record);
  // The flow a compression message names (by identity) when its GUIDs match this side's crossed.
  std::shared_ptr<HVXGenericConnection> compressionFlowForMessage(const UTunCompressionMessage& message,
                                                                  HVXDeviceConnectionInfo& record);
  void sendCloseChannel(HVXDeviceConnectionInfo& record, const std::optional<std::string>& first,
                        const std::optional<std::string>& second, const UTunChannelSetup& about);
  // An accepted flow's socket: opened (or not), then its first write readiness.
  void dataChannelSocketOpened(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record, int sd,
                               const std::optional<HVXError>& error);
  void dataChannelConnectReady(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record);
  void scheduleTrafficCheck(HVXDeviceConnectionInfo& record, double delay);
  // A pure SYN of the record while its peer re-opens the control channel: true when it is held back.
  bool holdSYNWhilePeerReestablishes(HVXDeviceConnectionInfo& record, const HVXGenericConnection& flow);
  // The peer's new control-channel SYN: the old connection reset, the SYN kept for the restart.
  void handleControlChannelReestablishment(HVXDeviceConnectionInfo& record, HVXGenericConnection& flow,
                                           const uint8_t* segment, size_t length);

  // A posted call of the link manager; without one only `failureLog` (when given) is logged.
  void postToLinkManager(const char* failureLog, std::function<void(HVXLinkManager&)> work);
  // Visits the flows of the record with a non-empty service that `services` lists (or, when
  // `emptyMeansAll`, any service when it is empty), in the port table's order.
  void forEachCountingFlow(HVXDeviceConnectionInfo& record, const std::vector<std::string>& services,
                           bool emptyMeansAll,
                           const std::function<void(const std::string&, HVXGenericConnection&)>& visit);
  PerServiceQueueStatistics perServiceQueueStatistics(const std::string& deviceID,
                                                      const std::vector<std::string>& services, bool sent);
  uint64_t totalPackets(const std::string& deviceID, const std::vector<std::string>& services, bool sent);

  UTunControllerDependencies dependencies_;
  // Lock order: the two locks below are leaves, never held together, and nothing is called with
  // either held. The device table belongs to the transport thread (its lock only frames the
  // insert); the version cache is read from any queue.
  SimpleStringToObjectTable deviceConnectionInfoTableByCbuuid_;
  std::mutex deviceConnectionInfoTableByCbuuidLock_;
  std::shared_ptr<HVXLinkManager> linkManager_;
  UTunControllerSettings settings_;
  std::mutex controlChannelVersionCacheLock_;
  std::map<std::string, std::string> controlChannelVersionCache_;
  bool isSimulateResetLoopTest_ = false;
  bool pipeDevicesRefused_ = false;  // set (and logged) once, at the first pipe
  ReadCounts readCounts_;
};

}  // namespace hvx::tunnel
