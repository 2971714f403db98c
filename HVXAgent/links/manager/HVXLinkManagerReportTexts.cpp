#include "HVXAgent/links/manager/HVXLinkManagerReportTexts.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kReportTextsLog = OSLogHandleForTransportCategory("LinkReport");

// A missing key, a value that does not read as an integer and a negative number give 0, so the
// cast to unsigned cannot turn -1 into a huge count.
uint64_t reportTextsCount(const hvx::ValueDictionary& statistics, const char* key) {
  const hvx::Value* value = statistics.find(key);
  std::optional<int64_t> number = value ? value->int64Value() : std::nullopt;
  return number && *number > 0 ? static_cast<uint64_t>(*number) : 0;
}

// A time that is missing or not a number reads as 0, which the queue report takes as no known
// delivery and prints without an age.
double reportTextsSeconds(const hvx::ValueDictionary& statistics, const char* key) {
  const hvx::Value* value = statistics.find(key);
  std::optional<double> number = value ? value->doubleValue() : std::nullopt;
  return number.value_or(0);
}

// The widths are minimums: 7 pending messages print as two spaces and a 7, while a count with more
// digits than its column is printed whole and pushes the rest of the line to the right.
std::string reportTextsQueueCounts(uint64_t messages, uint64_t bytes, uint64_t delivered, uint64_t deliveredBytes) {
  char pending[32];
  char processed[32];
  std::snprintf(pending, sizeof pending, "%3llu", static_cast<unsigned long long>(messages));
  std::snprintf(processed, sizeof processed, "%5llu", static_cast<unsigned long long>(delivered));
  return std::string(pending) + " msgs " + HVXFormatByteCountBinary(bytes) + "B pending, " + processed + " msgs " +
         HVXFormatByteCountBinary(deliveredBytes) + "B processed\n";
}

std::string reportTextsUsageLine(const char* direction, uint64_t packets, uint64_t previousPackets, uint64_t bytes,
                                 uint64_t previousBytes) {
  char line[160];
  // The unsigned differences are read as signed, so a counter that went back shows a negative
  // change instead of a huge one: from 5000 to 2000 bytes gives -3000 / 1024, printed as -2 KB
  // because the division truncates toward zero.
  std::snprintf(line, sizeof line, "\t%s\t%5lld pkts %5lld KB  %5llu pkts %5llu KB\n", direction,
                static_cast<long long>(packets - previousPackets),
                static_cast<long long>(static_cast<int64_t>(bytes - previousBytes) / 1024),
                static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes / 1024));
  return line;
}

std::string reportTextsLocalTime(double wallDate) {
  const double unixTime = platform::Clock::unixTimeFromDate(wallDate);
  // Rounding down keeps the remaining fraction from going negative for times before 1970: -0.25
  // becomes second -1 plus 750000 microseconds.
  time_t seconds = static_cast<time_t>(std::floor(unixTime));
  long micros = std::lround((unixTime - static_cast<double>(seconds)) * 1e6);
  // Rounding can fill up the second: a fraction of 0.9999997 gives 1000000 microseconds, which
  // does not fit the six digits, so it is carried into the seconds before the local time is worked
  // out.
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  struct tm local {};
  localtime_r(&seconds, &local);
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%Z", &local);
  char text[160];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%06d %s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros), zone);
  return text;
}

std::string reportTextsMessageCount(uint64_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%3llu msgs", static_cast<unsigned long long>(count));
  return text;
}

}  // namespace

std::string HVXLinkManagerReportPadding(const std::string& name) {
  // The subtraction is signed so that a name longer than 55 characters gives a negative room and
  // no tabs, where size_t would wrap. A name of 20 characters leaves 35 and gets 4 tabs: after the
  // 8 leading columns it ends at 28, the caller's own tab moves to 32 and the padding to 64, where
  // the counts start.
  const int64_t room = 55 - static_cast<int64_t>(name.size());
  return room > 7 ? std::string(static_cast<size_t>(room / 8), '\t') : std::string();
}

std::string HVXLinkManagerDeliveryQueueReport(const hvx::ValueDictionary& queues, double now) {
  if (queues.empty()) return "\tNone\n";
  std::string text;
  uint64_t messages = 0, bytes = 0, delivered = 0, deliveredBytes = 0;
  for (const auto& [name, value] : queues) {
    // A value that is not a dictionary is read as this empty one, so its queue is still listed,
    // with zero counts and no age.
    static const hvx::ValueDictionary kNoStatistics;
    const hvx::ValueDictionary& statistics = value.dictionaryValue() ? *value.dictionaryValue() : kNoStatistics;
    const double last = reportTextsSeconds(statistics, kHVXLocalDeliveryQueueStatsLastDeliveredTimeKey);
    char head[64];
    // Both times must come from the same clock for the difference to mean anything. The eight
    // spaces are as wide as the age column, seven digits and a space, so names line up with or
    // without an age. A delivery at 100.0 seen at 112.6 prints 13.
    if (now == 0 || last == 0) {
      text += "        " + name + "\t";
    } else {
      std::snprintf(head, sizeof head, "%7d ", static_cast<int>(std::lround(now - last)));
      text += head + name + "\t";
    }
    text += HVXLinkManagerReportPadding(name);
    const uint64_t count = reportTextsCount(statistics, kHVXLocalDeliveryQueueStatMessageCountKey);
    const uint64_t size = reportTextsCount(statistics, kHVXLocalDeliveryQueueStatBytesKey);
    const uint64_t done = reportTextsCount(statistics, kHVXLocalDeliveryQueueStatDeliveredMessageCountKey);
    const uint64_t doneSize = reportTextsCount(statistics, kHVXLocalDeliveryQueueStatDeliveredBytesKey);
    text += reportTextsQueueCounts(count, size, done, doneSize);
    messages += count;
    bytes += size;
    delivered += done;
    deliveredBytes += doneSize;
  }
  // The total adds up the counts after negative ones became 0, so it matches the lines above it.
  // Its seven tabs lead from the end of "Total" to the same column 64.
  return text + "\n\tTotal\t\t\t\t\t\t\t" + reportTextsQueueCounts(messages, bytes, delivered, deliveredBytes);
}

std::string HVXLinkManagerServiceUsageReporter::report(const std::map<std::string, HVXServiceStatistics>& current) {
  // The names of both maps are merged so that a service which has gone still gets its lines. The
  // map sorts them; its bool value is not used.
  std::map<std::string, bool> services;
  for (const auto& [name, counters] : current) services[name] = true;
  for (const auto& [name, counters] : previous_) services[name] = true;
  std::string text;
  for (const auto& [name, unused] : services) {
    auto now = current.find(name);
    auto before = previous_.find(name);
    // A service without earlier counters is compared with freshly initialised ones. For one that
    // is missing now, the previous counters serve as the current ones too.
    const HVXServiceStatistics prev = before != previous_.end() ? before->second : HVXServiceStatistics{};
    const HVXServiceStatistics cur = now != current.end() ? now->second : prev;
    text += "\t" + name + "\t" + HVXLinkManagerReportPadding(name);
    text += reportTextsUsageLine("Tx", cur.packetsSent, prev.packetsSent, cur.bytesSent, prev.bytesSent);
    // The second line has no name, and eight tabs bring it to column 64, where the first line's
    // figures begin as well.
    text += std::string(8, '\t');
    text += reportTextsUsageLine("Rx", cur.packetsReceived, prev.packetsReceived, cur.bytesReceived, prev.bytesReceived);
  }
  // This has to follow the loop, which still compares against the old values. Entries are
  // overwritten but not erased, so a service that returns is measured from its last known
  // counters.
  for (const auto& [name, counters] : current) previous_[name] = counters;
  return text;
}

std::string HVXLinkManagerDeliverySectionReport(const HVXLinkDeliveryDelegate* controller, double monotonicNow,
                                                double wallDate) {
  const bool present = controller && controller->isPresent();
  std::string head =
      reportTextsLocalTime(wallDate) + "  LocalDelivery " + (present ? "Connected" : "Disconnected");
  QLLog(kReportTextsLog, "%@", head);
  std::string text = head + "\n";
  struct QueueSection {
    const char* title;
    const char* logFormat;
    hvx::ValueDictionary (HVXLinkDeliveryDelegate::*statistics)() const;
    bool withAges;
  };
  static constexpr QueueSection kSections[] = {
      {"Sync priority messages queued:\n", "Sync priority messages queued: %@",
       &HVXLinkDeliveryDelegate::syncPriorityMessageStatistics, true},
      {"\nDefault priority messages queued:\n", "Default priority messages queued: %@",
       &HVXLinkDeliveryDelegate::defaultPriorityMessageStatistics, true},
      {"\nUrgent priority messages queued:\n", "Urgent priority messages queued: %@",
       &HVXLinkDeliveryDelegate::urgentPriorityMessageStatistics, true},
      {"\nUrgent Cloud priority messages queued:\n", "Urgent Cloud priority messages queued: %@",
       &HVXLinkDeliveryDelegate::urgentCloudPriorityMessageStatistics, true},
      {"\nMessages being sent:\n", "Messages being sent: %@", &HVXLinkDeliveryDelegate::sendingMessageStatistics,
       false},
  };
  for (const QueueSection& section : kSections) {
    const hvx::ValueDictionary queues = controller ? (controller->*section.statistics)() : hvx::ValueDictionary{};
    const std::string queueText = HVXLinkManagerDeliveryQueueReport(queues, section.withAges ? monotonicNow : 0);
    QLLog(kReportTextsLog, section.logFormat, queueText);
    text += section.title + queueText;
  }
  text += "\nIncoming messages not claimed yet:\n";
  QLLog(kReportTextsLog, "Incoming messages not claimed yet:");
  const hvx::ValueDictionary incoming =
      controller ? controller->queuedIncomingMessageDictionary() : hvx::ValueDictionary{};
  if (incoming.empty()) {
    QLLog(kReportTextsLog, "\tNone");
    return text + "\tNone\n";
  }
  uint64_t total = 0;
  for (const auto& [name, value] : incoming) {
    const std::optional<int64_t> number = value.int64Value();
    const uint64_t count = number && *number > 0 ? static_cast<uint64_t>(*number) : 0;
    total += count;
    QLLog(kReportTextsLog, "\t%s\t%3llu msgs", name, count);
    text += "\t" + name + "\t" + HVXLinkManagerReportPadding(name) + reportTextsMessageCount(count) + "\n";
  }
  QLLog(kReportTextsLog, "\tTotal\t\t\t\t\t\t\t%3llu msgs", total);
  return text + "\n\tTotal\t\t\t\t\t\t\t" + reportTextsMessageCount(total) + "\n";
}

}  // namespace hvx::links
