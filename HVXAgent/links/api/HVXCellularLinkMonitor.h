#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// The keys of a payload dictionary of dropIPPacketsLocalAddressRemoteAddressIsRelay.
inline constexpr const char* HVXDataChannelQualityOfServiceOffsetBytesKey = "HVXDataChannelQualityOfServiceOffsetBytes";
inline constexpr const char* HVXDataChannelQualityOfServicePayloadTypeKey = "HVXDataChannelQualityOfServicePayloadType";
inline constexpr const char* HVXDataChannelQualityOfServiceTransactionIDKey =
    "HVXDataChannelQualityOfServiceTransactionID";
inline constexpr const char* HVXDataChannelQualityOfServiceTimestampValueKey =
    "HVXDataChannelQualityOfServiceTimestampValue";
inline constexpr const char* HVXDataChannelQualityOfServiceDropOperationKey =
    "HVXDataChannelQualityOfServiceDropOperation";

// Radio access technology values and their texts.
enum HVXRadioAccessTechnology : uint64_t {
  HVXRATNone = 0,
  HVXRATUMTS = 1,
  HVXRATGSM = 2,
  HVXRATCDMA2000 = 3,
  HVXRAT1x = 4,
  HVXRATLTE = 5,
  HVXRATHSPAPlus = 6,
  HVXRATTDSCDMA = 7,
  HVXRATUnknown = 8,
};
// "NONE", "UMTS", "GSM", "CDMA2000", "1x", "LTE", "HSPA+", "TDSCDMA", "Unknown"; "Unknown" beyond.
inline const char* HVXRadioAccessTechnologyString(uint64_t rat) {
  static constexpr const char* kNames[] = {"NONE", "UMTS", "GSM", "CDMA2000", "1x", "LTE", "HSPA+", "TDSCDMA", "Unknown"};
  return rat < 9 ? kNames[rat] : "Unknown";
}

// Hears of cellular radio changes from the cellular link monitor, on the transport thread.
class HVXCellularLinkDelegate {
 public:
  virtual ~HVXCellularLinkDelegate() = default;
  virtual void cellularRATDidChange() = 0;
};

// The cellular data path as the telephony service reports it: the data interface's name, its
// radio access technology and MTU, and the packet filter, drop and quality-of-service requests
// of the global link. Created on first use and kept while the daemon runs. Without a telephony
// connection every telephony operation is a logged no-op and the data interface name stays none
// (so no cellular interface is ever listed). Delegates are held weakly.
class HVXCellularLinkMonitor : public hvx::SharedInstance<HVXCellularLinkMonitor> {
 public:
  virtual ~HVXCellularLinkMonitor() = default;

  // Adds (once) or removes a delegate; a null one is ignored. Any thread.
  virtual void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) = 0;
  virtual void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) = 0;

  // Installs the packet notification filter for the pair (replacing any earlier one); false when
  // it could not be installed. Transport thread.
  virtual bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr* local, const sockaddr* remote,
                                                          uint32_t uniqueTag) = 0;
  virtual void removePacketNotificationFilter() = 0;
  // Whether the telephony service accepted the drop request. Transport thread.
  virtual bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>& payloadArray,
                                                             const sockaddr* localAddress,
                                                             const sockaddr* remoteAddress, bool isRelay) = 0;
  virtual void updateProtocolQualityOfServiceLocalAddress(bool isGood, const sockaddr* localAddress) = 0;
  // Fills the three values from the telephony service; leaves them untouched when it cannot.
  virtual void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                                      int32_t* signalGrade) = 0;

  // The interface carrying the Internet data service, or none. Any thread.
  virtual std::optional<std::string> cellularDataInterfaceName() const = 0;
  // 0 until first read.
  virtual uint64_t radioAccessTechnology() const = 0;
  // 0 until known.
  virtual uint32_t cellularMTU() const = 0;
};
