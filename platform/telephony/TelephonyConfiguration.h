#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/telephony/TelephonyService.h"

namespace platform {

// How the telephony simulator answers a phone-number-registration request.
enum class TelephonyAnswer {
  normal,                  // accepted; the carrier's signature comes back in the reply
  unreachable,             // domain 2: the daemon cannot be reached
  stop,                    // domain 1, code 45: no more identification requests
  deliveryFailed,          // accepted, then "finished" with result NO
  replyWithheld,           // accepted and delivered; no reply comes
  replyGarbledNumber,      // the reply's number is not text
  replyGarbledSignature,   // the reply's signature is not bytes
  replyFailedStatus,       // the reply's status is not the success value
};

// "normal", "unreachable", "stop", "delivery-failed", "reply-withheld", "reply-garbled-number",
// "reply-garbled-signature", "reply-failed-status".
const char* telephonyAnswerName(TelephonyAnswer answer);
std::optional<TelephonyAnswer> telephonyAnswerNamed(const std::string& name);
// Every name, in the order above.
std::vector<std::string> telephonyAnswerNames();

// "data-interface-name", "radio-technology", "data-status", "current-mtu",
// "notification-registration", "packet-notification-filter", "drop-ip-packets",
// "protocol-quality-of-service".
const char* telephonyCellularOperationName(TelephonyCellularOperation operation);
std::optional<TelephonyCellularOperation> telephonyCellularOperationNamed(const std::string& name);

// conf/telephony.plist (docs/formats.md, "Telephony simulator"). Every key is optional.
struct TelephonyConfiguration {
  std::optional<std::string> phoneNumber;  // "PhoneNumber"; none: the device facts' telephoneNumber
  std::optional<std::string> carrierURL;   // "CarrierURL": https, or http to loopback
  int64_t signalGrade = 3;                 // "SignalGrade", 0 to 5
  std::optional<double> responseTimeout;   // "ResponseTimeout": seconds, told with each delivery
  double replyDelay = 0;                   // "ReplyDelay": seconds from delivery to reply, 0 to 3600
  bool definesResponseStatus = true;       // "ResponseStatus"
  bool hasNotificationCenter = true;       // "NotificationCenter"
  TelephonyAnswer answer = TelephonyAnswer::normal;  // "Answer"
  // Cellular data.
  std::optional<std::string> dataInterface;                           // "DataInterface"; "" none
  std::optional<std::string> radioTechnology = std::string("LTE");    // "RadioTechnology"; "" none
  std::optional<std::string> dataIndicator;                           // "DataIndicator"
  uint32_t mtu = 1400;                                                // "MTU", 0 to 65535
  std::vector<std::string> missingDataOperations;                     // "MissingDataOperations"

  // The file read: missing gives the defaults; a refused file (not a property-list dictionary)
  // gives the defaults and the reason; a refused entry keeps its default and is named in
  // `problems`. Any thread.
  static TelephonyConfiguration read(const std::filesystem::path& file, std::vector<std::string>* problems);
  // RootDirectory::conf()/telephony.plist.
  static std::filesystem::path defaultPath();
};

}  // namespace platform
