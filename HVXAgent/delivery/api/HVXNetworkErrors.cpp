/*
 * Classifies the error of a failed request by its domain first and then by its code, since one
 * number means different things in different domains. Both public functions walk the domains in
 * turn and search that domain's table of codes; an unknown domain or an unlisted code gives false.
 * The network tables are subsets of the retry tables, so an error that counts as a network error
 * is also one worth retrying. The only shared state is the remembered push service domain, which
 * the retry check alone consults.
 */
#include "HVXAgent/delivery/api/HVXNetworkErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/delivery/URLLoadingError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/instances/Instances.h"
#include "platform/push/VexloPushServiceSymbols.h"
#include "platform/weaklink/QLWeakLink.h"

namespace {

constexpr int64_t kNotConnectedToInternet = -1009;

// Codes 1, -1003, -1005, -1006, -1009 and -1019 are listed here but not in kNetworkURLCodes: they
// allow a retry without counting as a network error.
constexpr int64_t kRetryableURLCodes[] = {1,     2,     310,   311,   -1,    -998,  -999,  -1001, -1002, -1003,
                                          -1004, -1005, -1006, -1008, -1009, -1011, -1019, -1200, -2000};
constexpr int64_t kNetworkURLCodes[] = {2, 310, 311, -1, -998, -999, -1001, -1002, -1004, -1008, -1011, -1200, -2000};
constexpr int64_t kRetryablePushCodes[] = {4, 5, 6};
constexpr int64_t kRetryableMessagingRemoteURLCodes[] = {-1};
constexpr int64_t kRetryableIdentityRemoteURLCodes[] = {1, 2};
constexpr int64_t kRetryablePOSIXCodes[] = {ENETDOWN,  ENETUNREACH, ENETRESET,    ECONNABORTED, ECONNRESET,
                                            ENOTCONN,  ETIMEDOUT,   ECONNREFUSED, EHOSTDOWN,    EHOSTUNREACH};
constexpr int64_t kNetworkPOSIXCodes[] = {ENETRESET, ECONNABORTED, ECONNRESET,   ENOTCONN,
                                          ETIMEDOUT, ECONNREFUSED, EHOSTDOWN,    EHOSTUNREACH};

template <size_t N>
bool contains(const int64_t (&codes)[N], int64_t code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool isURLLoadingDomain(const std::string& domain) {
  return domain == kHVXURLLoadingErrorDomain || domain == kHVXHTTPStackErrorDomain;
}

// The push service's error domain, looked up once (per instance table, so that a test can play
// a host with or without the library) and remembered; none without the library.
struct PushServiceErrorDomain {
  std::once_flag once;
  std::optional<std::string> domain;
};

std::optional<std::string> pushServiceErrorDomain() {
  static std::once_flag factoryInstalled;
  std::call_once(factoryInstalled, [] {
    hvx::Instances::setFactory<PushServiceErrorDomain>([] { return std::make_shared<PushServiceErrorDomain>(); });
  });
  std::shared_ptr<PushServiceErrorDomain> lookup = hvx::Instances::sharedInstance<PushServiceErrorDomain>();
  if (!lookup) return std::nullopt;
  // The flag is spent even when the symbol is missing or the function returns null, so a failed
  // lookup is not repeated for this instance. Nothing writes the domain afterwards, which is why
  // it can be read below without a lock.
  std::call_once(lookup->once, [&lookup] {
    hvx::WeakLinkedFunction symbol = QLWeakLinkSymbol(kVPSErrorDomainSymbolName, kVexloPushServiceLibraryName);
    if (!symbol) return;
    const char* domain = reinterpret_cast<VPSErrorDomainFunction>(symbol)();
    if (domain) lookup->domain = std::string(domain);
  });
  return lookup->domain;
}

}  // namespace

bool HVXShouldRetryAfterError(const HVXError& error, bool* wasOffline) {
  const int64_t code = error.code();
  // Runs before any domain is examined, so a POSIX error with code -1009 sets the flag and still
  // returns false.
  if (code == kNotConnectedToInternet && wasOffline) *wasOffline = true;
  const std::string& domain = error.domain();
  if (domain == QLRemoteURLConnectionErrorDomain) return contains(kRetryableMessagingRemoteURLCodes, code);
  if (isURLLoadingDomain(domain)) return contains(kRetryableURLCodes, code);
  if (domain == HVXRemoteURLConnectionErrorDomain) return contains(kRetryableIdentityRemoteURLCodes, code);
  if (domain == kHVXPOSIXErrorDomain) return contains(kRetryablePOSIXCodes, code);
  // Comes last so that errors of the other domains never trigger the library lookup.
  const std::optional<std::string> pushDomain = pushServiceErrorDomain();
  if (pushDomain && domain == *pushDomain) return contains(kRetryablePushCodes, code);
  return false;
}

bool HVXIsNetworkError(const HVXError& error) {
  const std::string& domain = error.domain();
  if (isURLLoadingDomain(domain)) return contains(kNetworkURLCodes, error.code());
  if (domain == kHVXPOSIXErrorDomain) return contains(kNetworkPOSIXCodes, error.code());
  return false;
}
