#pragma once

namespace hvx {
class WeakLinkRegistry;
}

// The push connection as the optional push service library "VexloPushService": callers that
// find it by weak linking (QLWeakLinkSymbol) read its error domain through the symbol
// "VPSErrorDomain", a function of type VPSErrorDomainFunction that gives kVPSErrorDomain.
// halvixd files it at start; a process without it plays a host without the push service.
inline constexpr const char* kVexloPushServiceLibraryName = "VexloPushService";
inline constexpr const char* kVPSErrorDomainSymbolName = "VPSErrorDomain";
using VPSErrorDomainFunction = const char* (*)();

// Files the library's symbols in `registry`. Any thread.
void registerVexloPushServiceSymbols(hvx::WeakLinkRegistry& registry);
