/*
 * Forwards both lookups to the process's registry, fetched anew on each call, with the library
 * name moved to the front.
 */
#include "platform/weaklink/QLWeakLink.h"

hvx::WeakLinkedFunction QLWeakLinkSymbol(std::string_view symbolName, std::string_view libraryName) {
  return hvx::WeakLinkRegistry::shared()->symbol(libraryName, symbolName);
}

std::shared_ptr<QLWeakLinkedClass> QLWeakLinkClass(std::string_view className, std::string_view libraryName) {
  return hvx::WeakLinkRegistry::shared()->classNamed(libraryName, className);
}
