/*
 * Turns each call into one formatted log line under a shared transport category.
 */
#include "platform/foundation/HVXNetworkingLogDump.h"

#include <string>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kNetworkingLogDumpLog = OSLogHandleForTransportCategory("UTun");

}  // namespace

void HVXNetworkingLogDump(std::string_view reason, int64_t flags) {
  // %lld expects long long, while int64_t may be plain long, hence the cast.
  QLLog(kNetworkingLogDumpLog, "Networking log dump (reason %@, flags %lld)", std::string(reason),
        static_cast<long long>(flags));
}

void HVXInternalAlertSimple(std::string_view date, std::string_view identifier, std::string_view title,
                            std::string_view message) {
  // The identifier is logged ahead of the date, unlike the parameter order.
  QLLog(kNetworkingLogDumpLog, "Internal alert %@ (%@): %@ - %@", std::string(identifier), std::string(date),
        std::string(title), std::string(message));
}
