#pragma once

#include <memory>
#include <string_view>

#include "platform/weaklink/QLWeakLinkedClass.h"
#include "platform/weaklink/WeakLinkRegistry.h"

// The foundation library's run-time lookups of optional platform components, over the process's
// WeakLinkRegistry. Callers look a name up once, keep the answer, and do without the component
// when it is absent. Any thread.

// The function `symbolName` of the library `libraryName`, as a generic function pointer to be
// cast back to its documented type; null when the library or the function is absent.
hvx::WeakLinkedFunction QLWeakLinkSymbol(std::string_view symbolName, std::string_view libraryName);

// The class `className` of the library `libraryName`; null when absent.
std::shared_ptr<QLWeakLinkedClass> QLWeakLinkClass(std::string_view className, std::string_view libraryName);
