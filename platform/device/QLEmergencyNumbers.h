#pragma once

#include <string_view>

// Whether `number` (a phone number without its "tel:" prefix) calls the emergency services:
// with the formatting characters (space, "-", ".", "(", ")") removed it is one of the numbers
// the device facts list (DeviceFacts::emergencyNumbers). A number in international form ("+"
// first) is not. Reads the facts in use at the moment of the call; any thread.
bool QLStringIsEmergencyPhoneNumber(std::string_view number);
