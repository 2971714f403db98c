#include "platform/keychain/WriteAheadLogCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/ByteReader.h"
#include "platform/base/UniqueFd.h"

namespace platform {
namespace {

// SQLite's log layout: a 32-byte header, then frames of a 24-byte header and one page.
constexpr uint32_t kMagic = 0x377f0682;  // the low bit says whether checksum words are big-endian
constexpr uint32_t kVersion = 3007000;
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kFrameHeaderBytes = 24;
constexpr uint32_t kMinPageBytes = 512;
constexpr uint32_t kMaxPageBytes = 65536;

struct Checksum {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const Checksum&) const = default;
};

uint32_t checksumWord(const uint8_t* bytes, bool bigEndian) {
  if (bigEndian) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  }
  return (uint32_t{bytes[3]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[0];
}

// SQLite's running checksum, carried on over `bytes` (a multiple of 8 long).
Checksum extend(Checksum sum, std::span<const uint8_t> bytes, bool bigEndian) {
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    sum.first += checksumWord(bytes.data() + at, bigEndian) + sum.second;
    sum.second += checksumWord(bytes.data() + at + 4, bigEndian) + sum.first;
  }
  return sum;
}

uint32_t field(const hvx::ByteReader& reader, uint64_t at) {
  uint64_t value = 0;
  reader.readBigEndian(at, 4, value);
  return static_cast<uint32_t>(value);
}

// Reads exactly `out.size()` bytes at `offset`; false on an error or an early end.
bool readAt(int fd, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string damaged(const std::filesystem::path& log, const std::string& why) {
  return log.string() + ": damaged write-ahead log: " + why;
}

}  // namespace

std::optional<std::string> findWriteAheadLogDamage(const std::filesystem::path& log) {
  hvx::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return log.string() + ": cannot check the write-ahead log: " + std::strerror(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return log.string() + ": cannot check the write-ahead log: not a regular file";
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size == 0) return std::nullopt;
  if (size < kHeaderBytes) return damaged(log, "shorter than its header (" + std::to_string(size) + " bytes)");

  uint8_t headerBytes[kHeaderBytes];
  if (!readAt(fd.get(), headerBytes, 0)) return log.string() + ": cannot read the write-ahead log";
  const hvx::ByteReader header(headerBytes);
  const uint32_t magic = field(header, 0);
  const uint32_t pageBytes = field(header, 8);
  const bool bigEndian = (magic & 1) != 0;
  const Checksum headerSum{field(header, 24), field(header, 28)};
  if ((magic & ~uint32_t{1}) != kMagic || field(header, 4) != kVersion || pageBytes < kMinPageBytes ||
      pageBytes > kMaxPageBytes || (pageBytes & (pageBytes - 1)) != 0 ||
      extend({}, std::span<const uint8_t>(headerBytes, 24), bigEndian) != headerSum) {
    return damaged(log, "its header does not check");
  }
  const uint32_t salt1 = field(header, 16);
  const uint32_t salt2 = field(header, 20);

  // Frames are valid while each carries the header's salts and its checksum carries on from the
  // frame before. Past the first one that does not, frames are checked against the checksum the
  // frame before them stores: a committed transaction among them was written after the break and
  // is what SQLite would drop.
  const uint64_t frameBytes = kFrameHeaderBytes + pageBytes;
  std::vector<uint8_t> frame(frameBytes);
  std::optional<uint64_t> firstBroken;
  Checksum previous = headerSum;
  for (uint64_t index = 0; kHeaderBytes + (index + 1) * frameBytes <= size; ++index) {
    if (!readAt(fd.get(), frame, kHeaderBytes + index * frameBytes)) {
      return log.string() + ": cannot read the write-ahead log";
    }
    const hvx::ByteReader reader(frame);
    const Checksum stored{field(reader, 16), field(reader, 20)};
    Checksum sum = extend(previous, std::span<const uint8_t>(frame.data(), 8), bigEndian);
    sum = extend(sum, std::span<const uint8_t>(frame.data() + kFrameHeaderBytes, pageBytes), bigEndian);
    const bool valid = field(reader, 0) != 0 && field(reader, 8) == salt1 && field(reader, 12) == salt2 && sum == stored;
    const bool commits = field(reader, 4) != 0;
    if (!valid && !firstBroken) firstBroken = index;
    if (valid && commits && firstBroken) {
      return damaged(log, "frame " + std::to_string(*firstBroken + 1) + " does not check, yet frame " +
                              std::to_string(index + 1) + " commits a transaction after it");
    }
    previous = stored;
  }
  return std::nullopt;
}

}  // namespace platform
