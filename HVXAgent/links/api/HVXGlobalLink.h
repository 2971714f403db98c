#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXGlobalLinkSessionInfo.h"
#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkType.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXInterfaceAddress;
class HVXNAT64Prefix;

// A peer's link through relays and NAT traversal: the default paired device's cloud path and
// each real-time session's link. What the link manager uses of it, declared here because the
// link manager makes and drives these links; the global link's own subsystem implements it. Transport thread. Its header overhead is 28 (IPv4) or 48 (IPv6)
// by its default source address, plus 4 while its default relay channel is set; 255 otherwise.
// Every packet it hands up has `fromGlobalLink` set.
class HVXGlobalLink : public HVXLink {
 public:
  using ErrorHandler = std::function<void(const std::optional<HVXError>& error)>;

  // The link of a peer key, not started; none while no global link can be made (until the
  // subsystem is built). Any thread.
  static std::shared_ptr<HVXGlobalLink> initWithDeviceUniqueIDCbuuid(const std::optional<std::string>& deviceUniqueID,
                                                                     const std::string& cbuuid);

  // Starts the link; the options may hold HVXGlobalLinkOptionForceRelayKey = true.
  virtual void startWithOptions(const hvx::ValueDictionary& options) = 0;
  // HVXLinkTypeTrexaWWAN when the default candidate pair's local candidate is cellular,
  // HVXLinkTypeTrexaWiFi for another one, HVXLinkTypeNone while no default pair is chosen.
  virtual HVXLinkType defaultLinkType() const = 0;
  // Whether one of the link's local interface addresses is reachable for that IP version (0 any).
  virtual bool hasReachableInterface(int ipVersion) const = 0;

  // Starts the connection set-up through the relay and direct candidates. The handler is called
  // on the main queue: with an error when the call fails; otherwise kept and called with no
  // error when the link connects, and with an error when it later fails.
  virtual void connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
      const HVXGlobalLinkSessionInfo& sessionInfo, std::shared_ptr<const HVXInterfaceAddress> interfaceAddress,
      std::shared_ptr<const HVXNAT64Prefix> nat64Prefix, ErrorHandler completionHandler) = 0;
  // Not yet connected: to state 6 at once, then the handler on the main queue or, without one,
  // the delegate's linkDidDisconnectOverCloudCbuuid. Connected: disconnects, then reports the
  // same way. Already disconnecting or disconnected: only logs.
  virtual void disconnectWithCompletionHandler(ErrorHandler completionHandler) = 0;

  virtual void setAcceptedRelaySessionOptions(const std::string& relaySessionID, const hvx::ValueDictionary& options) = 0;
  virtual void sendSKEData(const hvx::Data& skeData) = 0;
  virtual void setDefaultUnderlyingLink(int8_t linkID) = 0;
  virtual void setPacketNotificationFilterUniqueTagIsEnabled(int8_t linkID, uint32_t uniqueTag, bool isEnabled) = 0;
  virtual void dropIPPacketsPayloadArray(int8_t linkID, const std::vector<hvx::ValueDictionary>& payloadArray) = 0;
  virtual void updateProtocolQualityOfServiceIsGood(int8_t linkID, bool isGood) = 0;
  virtual void stopKeepAlive(const std::vector<int8_t>& linkIDs) = 0;
  // Fills the three values for a call when all three are given; else leaves them.
  virtual void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                                      int32_t* signalGrade) = 0;
  // Recomputes the local addresses after a network change and adapts the candidates.
  virtual void handleNetworkAddressChangesHasIPv6AddressChange(bool ipv4Changed, bool ipv6Changed) = 0;
  // Re-reads the cellular RAT and MTU and reports them to the delegate.
  virtual void handleCellularRATChange() = 0;
};

// The direct peer-to-peer UDP link of a device, for sessions. Header overhead 28 or 48 by its
// source address's family, 255 otherwise. Transport thread.
class HVXUDPGlobalLink : public HVXLink {
 public:
  using ErrorHandler = std::function<void(const std::optional<HVXError>& error)>;
  using DataReadyHandler = std::function<void(const std::optional<hvx::Data>& data, const std::optional<HVXError>& error)>;

  // The link, with nothing opened; none while no such link can be made. Any thread.
  static std::shared_ptr<HVXUDPGlobalLink> initWithDeviceUniqueIDCbuuid(
      const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid);

  // Hands the local party's connection-data blob, or an error of domain "UDPGlobalLink" when the
  // link's state does not allow it, to the handler.
  virtual void createConnectionDataDataReadyHandler(const std::string& localPartyID, DataReadyHandler handler) = 0;
  // Reads the peer's blob and pairs local and remote addresses; failures reach the handler as
  // errors of domain "UDPGlobalLink".
  virtual void processRemoteConnectionDataCompletionHandler(const hvx::Data& remoteConnectionData,
                                                            ErrorHandler handler) = 0;
  virtual void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                              bool isInitiator,
                                                                              const std::string& remotePartyID,
                                                                              bool useStunMICheck) = 0;
};

// Makes global links. halvixd installs one that makes none until the global link is built.
class HVXGlobalLinkFactory : public hvx::SharedInstance<HVXGlobalLinkFactory> {
 public:
  virtual ~HVXGlobalLinkFactory() = default;
  virtual std::shared_ptr<HVXGlobalLink> globalLinkWithDeviceUniqueIDCbuuid(
      const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid) = 0;
  virtual std::shared_ptr<HVXUDPGlobalLink> udpGlobalLinkWithDeviceUniqueIDCbuuid(
      const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid) = 0;
};
