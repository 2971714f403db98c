/*
 * Turns the text of the interface file into a map from interface name to InterfaceKinds. The
 * parser goes line by line, cuts comments, takes the first word as the name and hands each further
 * word to a helper that updates the record being built. A record enters the map only once its
 * whole line was understood, so a bad word drops that line and leaves earlier entries as they
 * were.
 */
#include "platform/interfaces/InterfaceKindsFile.h"

#include <cstdio>
#include <sstream>

#include "platform/interfaces/InterfaceEntry.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

std::optional<hvx::Data> parseBSSIDWord(const std::string& word) {
  unsigned parts[6];
  char end = 0;
  // The trailing %c turns leftover text into a seventh conversion: "2:11:22:33:44:55z" is also 17
  // characters long, but gives 7 instead of 6 and is refused.
  if (word.size() != 17 ||
      std::sscanf(word.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                  &parts[5], &end) != 6) {
    return std::nullopt;
  }
  hvx::Data bssid;
  for (unsigned part : parts) bssid.push_back(static_cast<uint8_t>(part));
  return bssid;
}

std::vector<std::string> splitAddressList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Applies one word to `kinds`; false when the word means nothing here.
bool applyInterfaceWord(const std::string& word, InterfaceKinds& kinds) {
  if (word == "wifi") {
    kinds.functionalType = kInterfaceFunctionalTypeWiFi;
  } else if (word == "cellular") {
    kinds.functionalType = kInterfaceFunctionalTypeCellular;
  } else if (word == "expensive") {
    kinds.extendedFlags |= kInterfaceExtendedFlagExpensive;
  } else if (word == "quidl") {
    // Quidl also counts as Wi-Fi, because the enumeration passes over interfaces that are neither
    // Wi-Fi nor cellular. A later "cellular" on the line would replace the type but keep the
    // flags.
    kinds.functionalType = kInterfaceFunctionalTypeWiFi;
    kinds.extendedFlags |= kInterfaceExtendedFlagQuidl | kInterfaceExtendedFlagQuidlAllowed;
  } else if (word.rfind("addresses=", 0) == 0) {
    kinds.presentedAddresses = splitAddressList(word.substr(10));
    // Empty items are dropped, so "addresses=" and "addresses=," both end here and refuse the
    // line.
    if (kinds.presentedAddresses.empty()) return false;
  } else if (auto bssid = parseBSSIDWord(word)) {
    kinds.bssid = std::move(bssid);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::map<std::string, InterfaceKinds> parseInterfaceKindsFile(std::string_view text,
                                                              std::vector<std::string>* warnings) {
  std::map<std::string, InterfaceKinds> interfaces;
  std::stringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
    std::stringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    InterfaceKinds kinds;
    std::string word;
    bool valid = true;
    while (valid && words >> word) {
      if (!applyInterfaceWord(word, kinds)) {
        valid = false;
        if (warnings) warnings->push_back("line " + std::to_string(number) + ": \"" + word + "\" is not understood");
      }
    }
    // When a name has two valid lines, the later one replaces the earlier record whole; their
    // words are not merged.
    if (valid) interfaces[name] = std::move(kinds);
  }
  return interfaces;
}

std::string interfaceKindsFilePath() { return (RootDirectory::conf() / "network-interfaces").string(); }

}  // namespace platform
