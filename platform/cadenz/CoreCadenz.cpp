/*
 * Formats a device as one line, leaving out an empty name.
 */
#include "platform/cadenz/CoreCadenz.h"

std::string CZDevice::description() const {
  return "<CZDevice identifier=" + std::to_string(identifier) + (name.empty() ? "" : " name=" + name) + ">";
}
