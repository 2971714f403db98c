/*
 * Turns a link's running totals into a statistics dictionary and a two-line text report of the
 * traffic since the previous report.
 */
#include "HVXAgent/links/api/LinkTraffic.h"

#include "HVXAgent/links/api/HVXLinkReport.h"

template <typename Count>
hvx::ValueDictionary BasicLinkTraffic<Count>::statsDictionary() const {
  return hvx::ValueDictionary{{"bytesReceived", hvx::Value(bytesReceived())},
                              {"bytesSent", hvx::Value(bytesSent())},
                              {"packetsReceived", hvx::Value(packetsReceived())},
                              {"packetsSent", hvx::Value(packetsSent())}};
}

template <typename Count>
std::optional<std::string> BasicLinkTraffic<Count>::reportLine(double now, bool isCurrentLink,
                                                               std::string_view label) {
  // Each total is read once, so the line and the next snapshot agree while counting goes on.
  const Snapshot sent{bytesSent(), packetsSent()};
  const Snapshot received{bytesReceived(), packetsReceived()};
  std::optional<std::string> report;
  if (previousReportTime_ != 0) {
    const double interval = now - previousReportTime_;
    // The differences are what moved in the interval: with 500 packets at the last report and 620
    // now, the Tx part is given 120 beside the total of 620.
    report = std::string(1, isCurrentLink ? '*' : ' ') + " " + std::string(label) +
             HVXLinkReportDirection("Tx", sent.packets - previousSent_.packets, sent.bytes - previousSent_.bytes,
                                    interval, sent.packets, sent.bytes) +
             "\n" + std::string(24, ' ') +
             HVXLinkReportDirection("Rx", received.packets - previousReceived_.packets,
                                    received.bytes - previousReceived_.bytes, interval, received.packets,
                                    received.bytes) +
             "\n";
  }
  previousReportTime_ = now;
  previousSent_ = sent;
  previousReceived_ = received;
  return report;
}

// The member templates are defined in this source file and the header declares both instantiations
// extern, so a further Count type needs a line here or its users fail to link.
template class BasicLinkTraffic<uint64_t>;
template class BasicLinkTraffic<std::atomic<uint64_t>>;
