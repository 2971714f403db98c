#pragma once

#include <cstdint>
#include <string>

#include "platform/instances/SharedInstance.h"

// The traffic monitor: counts what the daemon does on behalf of each service and compares the
// outgoing and query counts with the daily budgets of the messaging bag. A caller notes each
// action just before it performs it; a note with a result answers true while the action is
// within its budgets and false once it is over one (the caller then refuses the action). The
// counters start again every 24 hours from the monitor's creation. Any queue (one lock guards
// the counters).
class HVXTrafficMonitor : public hvx::SharedInstance<HVXTrafficMonitor> {
 public:
  // The service type that means none (every bit set): what the query and incoming notes pass.
  static constexpr uint32_t kNoServiceType = UINT32_MAX;

  virtual ~HVXTrafficMonitor() = default;

  // An outgoing message, a message that fell back from the paired device to the server, and a
  // server message of the daemon's own, under the service (the sub-service when the message has
  // one) and its ad-hoc service type; the requestor is only logged. An empty service is
  // accepted and not counted.
  virtual bool noteOutgoingMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t serviceType,
                                                                  const std::string& requestor) = 0;
  virtual bool noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string& service,
                                                                          uint32_t serviceType,
                                                                          const std::string& requestor) = 0;
  virtual bool noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string& service,
                                                                        uint32_t serviceType,
                                                                        const std::string& requestor) = 0;
  // A query the peer lookup sends, and a client's query request.
  virtual bool noteQueryForServiceRequestor(const std::string& service, const std::string& requestor) = 0;
  virtual bool noteQueryRequestForServiceRequestor(const std::string& service, const std::string& requestor) = 0;
  // A message received from the server, and one received from the paired device: counted, never
  // refused.
  virtual void noteIncomingMessageForService(const std::string& service) = 0;
  virtual void noteIncomingLocalMessageForService(const std::string& service) = 0;

  // Writes the traffic counters per service to the log.
  virtual void logState() = 0;
};
