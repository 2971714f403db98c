/*
 * Builds the listener description and writes the warning for exceptions caught during delivery.
 */
#include "platform/notifications/ListenerList.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log/QLLog.h"

namespace hvx {

std::string describeListener(const std::type_info& type, const void* address) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the raw type name when demangling fails.
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates with malloc; name already holds a copy, and freeing null does nothing.
  std::free(demangled);
  char where[32];
  std::snprintf(where, sizeof where, "%p", address);
  return "<" + name + ": " + where + ">";
}

void logListenerException(std::string_view exception, const std::string& listener, std::string_view operation) {
  QLWarn("Exception: %@ in handler: %@ while executing: %@", exception, listener, operation);
}

}  // namespace hvx
