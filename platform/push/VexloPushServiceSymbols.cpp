/*
 * Registers a function that returns the push error domain under a library and symbol name.
 */
#include "platform/push/VexloPushServiceSymbols.h"

#include "platform/push/VPSError.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace {

const char* errorDomain() { return kVPSErrorDomain; }

}  // namespace

void registerVexloPushServiceSymbols(hvx::WeakLinkRegistry& registry) {
  // The typed pointer has the compiler check the signature before the cast erases it.
  VPSErrorDomainFunction function = &errorDomain;
  registry.registerSymbol(kVexloPushServiceLibraryName, kVPSErrorDomainSymbolName,
                          reinterpret_cast<hvx::WeakLinkedFunction>(function));
}
