/*
 * Reduces a phone number to its digits and looks for exactly that string in the listed emergency
 * numbers.
 */
#include "platform/device/QLEmergencyNumbers.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/device/DeviceFactsStore.h"

bool QLStringIsEmergencyPhoneNumber(std::string_view number) {
  std::string digits;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
      // Other characters reject the number instead of being dropped; otherwise "+112" would be
      // looked up as "112".
      return false;
    }
  }
  if (digits.empty()) return false;
  std::shared_ptr<const platform::DeviceFacts> facts = platform::DeviceFactsStore::shared()->snapshot();
  const std::vector<std::string>& listed = facts->emergencyNumbers();
  return std::find(listed.begin(), listed.end(), digits) != listed.end();
}
