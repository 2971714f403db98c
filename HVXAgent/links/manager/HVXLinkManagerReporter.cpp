// The link report: its FIFO in a private directory under the root, the 5 s timer a reader
// starts, and one report's link text. Counters and the descriptor belong to the transport
// thread; the delivery section is built on main and its text comes back here to be written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "HVXAgent/links/api/HVXLinkServiceUsageSource.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/manager/HVXLinkManagerReportTexts.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kLinkReporterLog = OSLogHandleForTransportCategory("LinkManager");
constexpr const char* kLinkReporterSeparator = "=======================================================\n";

// Opens the reports' directory, made 0700 when missing: a real directory (no link) of ours,
// closed to others. -1 when it cannot be had in that form.
int linkReporterOpenDirectory(const std::string& path) {
  // EEXIST is no failure yet: the checks below decide whether what is already there can be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  // The checks run on the open descriptor, not the path, so they describe the same directory the
  // later calls work in. Mode 0755 has the bits 055 set for others and is narrowed to 0700; the
  // directory is refused if that change fails.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the FIFOs of earlier processes from the directory (which stays open).
void linkReporterRemoveOldFiles(int directoryFd, const std::string& directory) {
  // closedir also closes the descriptor behind the listing, so the listing gets a duplicate and
  // the caller's descriptor stays usable for creating the FIFO.
  const int listFd = ::dup(directoryFd);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  // A failed fdopendir has not taken over the duplicate, so it must be closed here.
  if (!listing) {
    ::close(listFd);
    return;
  }
  const size_t prefixLength = std::strlen(HVXLinkManager::kReporterFilePrefix);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, HVXLinkManager::kReporterFilePrefix, prefixLength) != 0) continue;
    QLLog(kLinkReporterLog, "removing old fifo file %s", directory + "/" + entry->d_name);
    ::unlinkat(directoryFd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Opens the FIFO for writing without blocking and without following a link; anything but a
// FIFO in its place is refused (EINVAL). -1 with `*error` set on failure.
int linkReporterOpenFifo(const std::string& path, int* error) {
  // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO while nobody has it open for
  // reading, which the callers treat as the normal wait for a reader. The flag also stays in force
  // for writes, so a full pipe ends a write with an error instead of stalling the thread.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    ::close(fd);
    *error = EINVAL;
    return -1;
  }
  return fd;
}

std::string linkReporterCountColumn(uint64_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%6llu", static_cast<unsigned long long>(count));
  return text;
}

// Bits per second over the interval, 0 over no elapsed time.
uint64_t linkReporterBitRate(uint64_t bytes, double elapsed) {
  // Written as a negation so that NaN is caught along with zero and negative intervals. Otherwise
  // 1250000 bytes over 5 s give 2000000 bits per second.
  if (!(elapsed > 0)) return 0;
  return static_cast<uint64_t>(std::llround(static_cast<double>(bytes) * 8 / elapsed));
}

}  // namespace

// Prepares the FIFO on internal installs and tries to open it once. Each failure leaves
// reporterFd_ at -1, and reporterFile_ is set once the FIFO exists, for the later attempts in
// openReporterFile.
void HVXLinkManager::_startReporter() {
  reporterFd_ = -1;
  if (!settings_.isInternalInstall) return;
  const std::filesystem::path root = platform::RootDirectory::current();
  if (root.empty()) {
    QLLog(kLinkReporterLog, "_startReporter cannot locate temporary directory");
    return;
  }
  const std::string directory = (root / kReporterDirectoryName).string();
  const int directoryFd = linkReporterOpenDirectory(directory);
  if (directoryFd < 0) {
    QLLog(kLinkReporterLog, "_startReporter cannot open %s", directory);
    return;
  }
  // Cleaning up comes before mkfifoat, which would fail on a leftover FIFO carrying the same
  // process id.
  linkReporterRemoveOldFiles(directoryFd, directory);
  const std::string name = kReporterFilePrefix + std::to_string(static_cast<unsigned>(::getpid()));
  const bool made = ::mkfifoat(directoryFd, name.c_str(), 0644) == 0;
  ::close(directoryFd);
  if (!made) return;
  reporterFile_ = directory + "/" + name;
  int error = 0;
  reporterFd_ = linkReporterOpenFifo(reporterFile_, &error);
  if (reporterFd_ >= 0) {
    QLLog(kLinkReporterLog, "opened FIFO file %s for writing", reporterFile_);
  } else if (error != ENXIO) {
    QLLog(kLinkReporterLog, "cannot open reporting FIFO file %s, errno=%d", reporterFile_, error);
  }
}

bool HVXLinkManager::openReporterFile() {
  int error = 0;
  reporterFd_ = linkReporterOpenFifo(reporterFile_, &error);
  if (reporterFd_ < 0) {
    if (error != ENXIO) QLLog(kLinkReporterLog, "cannot open reporting FIFO file %s, errno=%d", reporterFile_, error);
    return false;
  }
  QLLog(kLinkReporterLog, "opened FIFO file %s for writing", reporterFile_);
  // A timer from an earlier opening is stopped first, so that two do not produce reports side by
  // side.
  if (reporterTimer_) reporterTimer_->invalidate();
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  // The timer fires on main, but the counters belong to the transport thread, so each tick hops
  // there. Both blocks hold the manager weakly, so a running timer does not keep it alive. Forcing
  // the report keeps a tick that comes slightly early from being dropped by the minimum interval.
  reporterTimer_ = platform::Timer::start(platform::Queue::main(), kReportTimerInterval, kReportTimerInterval, [weakSelf] {
    HVXTransportThreadAddBlock([weakSelf](bool cancelled) {
      if (cancelled) return;
      if (std::shared_ptr<HVXLinkManager> manager = weakSelf.lock()) {
        manager->generateLinkReportForceReport(platform::Clock::monotonicNow(), true);
      }
    });
  });
  return true;
}

// May be called when nothing is open, since the timer and the descriptor are checked separately.
// Setting the descriptor back to -1 makes the next generateLinkReportForceReport try to open the
// FIFO again.
void HVXLinkManager::closeReporterFile() {
  if (reporterTimer_) {
    reporterTimer_->invalidate();
    reporterTimer_.reset();
  }
  if (reporterFd_ < 0) return;
  ::close(reporterFd_);
  reporterFd_ = -1;
  QLLog(kLinkReporterLog, "closed FIFO file %s", reporterFile_);
}

// Returns true as soon as part of the text got through: if the pipe takes 4096 of 6000 bytes and
// is then full, the rest is lost but the reader is kept. If not a single byte was written, or the
// reader has gone, the FIFO is closed.
bool HVXLinkManager::writeToReporterFile(const std::string& text) {
  if (reporterFd_ < 0) return false;
  size_t written = 0;
  bool readerLeft = false;
  while (written < text.size()) {
    const ssize_t count = ::write(reporterFd_, text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      // A full pipe keeps the reader; the rest of this text is dropped.
      readerLeft = count < 0 && errno == EPIPE;
      break;
    }
  }
  if (written == 0 || readerLeft) {
    closeReporterFile();
    return false;
  }
  return true;
}

std::string HVXLinkManager::linkReportText(double now, double elapsed) {
  char header[128];
  std::snprintf(header, sizeof header, "                            Since last report (for %.1fs)\tCumulative total\n",
                elapsed);
  std::string text = header;
  for (const auto& [cbuuid, table] : cbuuidToLinks_) {
    const std::shared_ptr<HVXLink> current = currentLinkForDeviceID(cbuuid);
    for (const auto& [key, link] : table) {
      if (std::optional<std::string> lines = link->generateLinkReportIsCurrentLink(now, link == current)) text += *lines;
    }
  }
  const uint64_t bytesSent = totalBytesSent_ - previousBytesSent_;
  const uint64_t bytesReceived = totalBytesReceived_ - previousBytesReceived_;
  text += "  Combined              Tx " + linkReporterCountColumn(totalPacketsSent_ - previousPacketsSent_) + " pkts " +
          HVXFormatByteCountBinary(bytesSent) + "B " + HVXFormatByteCountDecimal(linkReporterBitRate(bytesSent, elapsed)) +
          "bps     " + linkReporterCountColumn(totalPacketsSent_) + " pkts " + HVXFormatByteCountBinary(totalBytesSent_) +
          "B\n";
  text += "                        Rx " + linkReporterCountColumn(totalPacketsReceived_ - previousPacketsReceived_) +
          " pkts " + HVXFormatByteCountBinary(bytesReceived) + "B " +
          HVXFormatByteCountDecimal(linkReporterBitRate(bytesReceived, elapsed)) + "bps     " +
          linkReporterCountColumn(totalPacketsReceived_) + " pkts " + HVXFormatByteCountBinary(totalBytesReceived_) +
          "B\n";
  text += "                   Dropped " + linkReporterCountColumn(totalPacketsDropped_ - previousPacketsDropped_) +
          " pkts                       " + linkReporterCountColumn(totalPacketsDropped_) + " pkts";
  std::map<std::string, HVXServiceStatistics> usage;
  if (std::shared_ptr<HVXLinkServiceUsageSource> source = HVXLinkServiceUsageSource::sharedInstance()) {
    usage = source->onTransportThread_UsageForDevice(std::string(kHVXDefaultPairedDeviceID));
  }
  return text + "\n\nStreaming Usage Statistics:\n" + usageReporter_.report(usage);
}

void HVXLinkManager::generateLinkReportForceReport(double now, bool force) {
  const double elapsed = now - previousReportTime_;
  if (elapsed < kReportMinimumInterval && !force) return;
  if (previousReportTime_ == 0) {
    previousReportTime_ = now;
    return;
  }
  if (reporterFd_ < 0) {
    if (now - previousReportFileOpenTime_ < static_cast<double>(settings_.reportFileOpenTimeInterval)) return;
    previousReportFileOpenTime_ = now;
    if (!openReporterFile()) return;
  }
  writeToReporterFile(kLinkReporterSeparator);
  std::string linkText = linkReportText(now, elapsed);
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, linkText = std::move(linkText)]() mutable {
    std::shared_ptr<HVXLinkDeliveryDelegate> delivery = HVXLinkDeliveryDelegate::sharedInstance();
    std::string report = HVXLinkManagerDeliverySectionReport(delivery.get(), platform::Clock::monotonicNow(),
                                                             platform::Clock::now()) +
                         linkText + "\n";
    // The descriptor is the transport thread's: the text goes back there to be written.
    HVXTransportThreadAddBlock([weakSelf, report = std::move(report)](bool cancelled) {
      if (cancelled) return;
      if (std::shared_ptr<HVXLinkManager> manager = weakSelf.lock()) manager->writeToReporterFile(report);
    });
  });
  previousBytesSent_ = totalBytesSent_;
  previousPacketsSent_ = totalPacketsSent_;
  previousBytesReceived_ = totalBytesReceived_;
  previousPacketsReceived_ = totalPacketsReceived_;
  previousPacketsDropped_ = totalPacketsDropped_;
  previousReportTime_ = now;
}

}  // namespace hvx::links
