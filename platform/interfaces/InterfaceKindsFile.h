#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Data.h"

namespace platform {

// What the root's interface file (conf/network-interfaces) says of one interface. Linux has no
// functional types or extended flags, so this file names the interfaces that count as Wi-Fi
// (with the BSSID of their access point), cellular, expensive or Quidl.
struct InterfaceKinds {
  uint32_t functionalType = 0;  // kInterfaceFunctionalTypeWiFi / ...Cellular; 0 any other kind
  uint64_t extendedFlags = 0;   // kInterfaceExtendedFlag...
  std::optional<hvx::Data> bssid;
  // The one-host override: the interface is listed with exactly these addresses, up and not
  // loopback (so "lo" with 127.0.0.1, 127.0.0.2 and ::1 stands for a Wi-Fi interface).
  std::vector<std::string> presentedAddresses;
};

// Reads the file's text: one interface a line, "<name> <word>...", the words "wifi", "cellular",
// "expensive", "quidl", a BSSID ("02:11:22:33:44:55") and "addresses=<a>,<b>,..."; "#" starts a
// comment. A line with an unknown word is left out, with a line of `warnings` saying why.
std::map<std::string, InterfaceKinds> parseInterfaceKindsFile(std::string_view text, std::vector<std::string>* warnings);

// The file's path under the current root.
std::string interfaceKindsFilePath();

}  // namespace platform
