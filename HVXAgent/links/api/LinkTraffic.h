#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/value/ValueDictionary.h"

// The bytes and packets a link has moved each way, and what its periodic report and statistics
// show of them. `Count` is uint64_t for a link counted on one thread, std::atomic<uint64_t> for
// one counted on several while another reads the totals; the report's snapshot is kept by the
// one caller that reports.
template <typename Count>
class BasicLinkTraffic {
 public:
  enum class Direction { Sent, Received };

  // `reportStart` is when the first report's interval begins; 0 means no report has a start yet,
  // and the first report then only records.
  explicit BasicLinkTraffic(double reportStart = 0) : previousReportTime_(reportStart) {}
  BasicLinkTraffic(const BasicLinkTraffic&) = delete;
  BasicLinkTraffic& operator=(const BasicLinkTraffic&) = delete;

  // Adds `bytes` and `packets` to one direction; a stream counts bytes and frames apart.
  void record(Direction direction, uint64_t bytes, uint64_t packets = 1) {
    Totals& totals = direction == Direction::Sent ? sent_ : received_;
    totals.bytes += bytes;
    totals.packets += packets;
  }

  // Counts a packet a link was handed to read; false (nothing counted) for none or an empty one,
  // which the link refuses.
  bool recordReceived(const HVXLinkPacketBuffer* packet) {
    if (!packet || packet->length <= 0) return false;
    record(Direction::Received, static_cast<uint64_t>(packet->length));
    return true;
  }

  uint64_t bytesSent() const { return sent_.bytes; }
  uint64_t packetsSent() const { return sent_.packets; }
  uint64_t bytesReceived() const { return received_.bytes; }
  uint64_t packetsReceived() const { return received_.packets; }

  // Begins the first report's interval at `start`, for a link whose clock is read after construction.
  void beginReportAt(double start) { previousReportTime_ = start; }
  // Whether a report interval has begun (a start was given, or a report was made at a time other than 0).
  bool hasReportStart() const { return previousReportTime_ != 0; }

  // bytesReceived, bytesSent, packetsReceived and packetsSent: the totals.
  hvx::ValueDictionary statsDictionary() const;

  // Two lines, "* <label>Tx ...\n" and the Rx line under it, covering the traffic since the last
  // report ('*' for the current link, else a space); none when no interval had begun. Either way
  // the interval starts again at `now`. `label` is the link's name and state as the link shows them.
  std::optional<std::string> reportLine(double now, bool isCurrentLink, std::string_view label);

 private:
  struct Totals {
    Count bytes{0};
    Count packets{0};
  };
  struct Snapshot {
    uint64_t bytes = 0;
    uint64_t packets = 0;
  };

  Totals sent_;
  Totals received_;
  Snapshot previousSent_;
  Snapshot previousReceived_;
  double previousReportTime_;
};

using LinkTraffic = BasicLinkTraffic<uint64_t>;
using SharedLinkTraffic = BasicLinkTraffic<std::atomic<uint64_t>>;

extern template class BasicLinkTraffic<uint64_t>;
extern template class BasicLinkTraffic<std::atomic<uint64_t>>;
