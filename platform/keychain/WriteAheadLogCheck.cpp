/*
 * Reads a SQLite write-ahead log and its shared-memory index straight from disk and says in words
 * when committed data would be lost. One check walks the log frame by frame, recomputing the
 * chained checksums; the other compares the index's frame counts and salts with the log's size and
 * header. Both open the files read-only and keep no state between calls. They differ on failure:
 * the index check stays silent when it cannot read what it needs, while the log check returns that
 * as its text.
 */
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
constexpr uint32_t kWriteAheadLogMagic = 0x377f0682;  // the low bit says whether checksum words are big-endian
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

// The order applies only to the words being summed; the header fields themselves are read as
// big-endian whatever the magic says. Bytes 00 00 00 01 give 1 in big-endian order and 0x01000000
// in the other.
uint32_t checksumWord(const uint8_t* bytes, bool bigEndian) {
  if (bigEndian) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  }
  return (uint32_t{bytes[3]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[0];
}

// SQLite's running checksum, carried on over `bytes` (a multiple of 8 long).
Checksum extend(Checksum sum, std::span<const uint8_t> bytes, bool bigEndian) {
  // The second half adds the first half just updated, so both the order of the words and the order
  // of these two lines matter. From {0, 0}, the words 1 and 2 give first = 1, then second = 0 + 2
  // + 1 = 3. The sums wrap modulo 2^32, which unsigned arithmetic defines.
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    sum.first += checksumWord(bytes.data() + at, bigEndian) + sum.second;
    sum.second += checksumWord(bytes.data() + at + 4, bigEndian) + sum.first;
  }
  return sum;
}

// Offsets must leave four bytes inside the reader, as the outcome of the read is not passed on.
// The furthest one used, 28, ends exactly at the 32-byte header's end.
uint32_t field(const hvx::ByteReader& reader, uint64_t at) {
  uint64_t value = 0;
  reader.readBigEndian(at, 4, value);
  return static_cast<uint32_t>(value);
}

// Reads exactly `out.size()` bytes at `offset`; false on an error or an early end.
bool readAt(int fd, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    // pread may deliver less than asked, so each round continues where the last one stopped. A
    // return of 0 means the file ended before the buffer was full.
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

// SQLite's log index: two copies of a 48-byte header, then the checkpoint record; native byte
// order, as the index is shared memory.
constexpr size_t kIndexHeaderBytes = 48;
// 2 * 48 + 4 = 100 bytes, so the copied-frame count at offset 96 is the last word read.
constexpr size_t kIndexBytes = 2 * kIndexHeaderBytes + 4;  // the headers and the copied-frame count
constexpr size_t kIndexIsInit = 12;
constexpr size_t kIndexPageSize = 14;
constexpr size_t kIndexLastFrame = 16;
constexpr size_t kIndexSalts = 32;
constexpr size_t kIndexCopiedFrames = 96;
constexpr size_t kLogSalts = 16;
constexpr size_t kSaltBytes = 8;

// Copying the bytes out avoids a misaligned or wrongly typed access into the byte buffer.
template <typename T>
T nativeAt(const uint8_t* bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

}  // namespace

std::optional<std::string> findLostWriteAheadLogFrames(const std::filesystem::path& log,
                                                       const std::filesystem::path& index) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting if the path is a FIFO.
  hvx::UniqueFd indexFd(::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!indexFd) return std::nullopt;
  uint8_t bytes[kIndexBytes];
  if (!readAt(indexFd.get(), bytes, 0)) return std::nullopt;
  // Copies that differ were being written when the process died; SQLite rebuilds such an index.
  if (std::memcmp(bytes, bytes + kIndexHeaderBytes, kIndexHeaderBytes) != 0 ||
      nativeAt<uint32_t>(bytes, 0) != kVersion || bytes[kIndexIsInit] != 1) {
    return std::nullopt;
  }
  const uint32_t lastFrame = nativeAt<uint32_t>(bytes, kIndexLastFrame);
  const uint32_t copiedFrames = nativeAt<uint32_t>(bytes, kIndexCopiedFrames);
  // With 10 frames counted and 4 copied, 6 exist only in the log. When every frame has been
  // copied, losing the log costs nothing.
  if (lastFrame == 0 || copiedFrames >= lastFrame) return std::nullopt;
  const uint16_t storedPageBytes = nativeAt<uint16_t>(bytes, kIndexPageSize);
  // The field has 16 bits and cannot hold 65536, so that size is stored as 1.
  const uint64_t pageBytes = storedPageBytes == 1 ? kMaxPageBytes : storedPageBytes;
  if (pageBytes < kMinPageBytes) return std::nullopt;

  const std::string lost = log.string() + ": the write-ahead log lost committed items: its index counts " +
                           std::to_string(lastFrame) + " frames, " + std::to_string(lastFrame - copiedFrames) +
                           " of them not in the main file, ";
  hvx::UniqueFd logFd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!logFd) {
    if (errno == ENOENT) return lost + "and the log is missing";
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(logFd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // Three frames of 4096-byte pages need 32 + 3 * 4120 = 12392 bytes. Widening lastFrame first
  // keeps the product from wrapping at 32 bits.
  const uint64_t needed = kHeaderBytes + uint64_t{lastFrame} * (kFrameHeaderBytes + pageBytes);
  if (size < needed) {
    // Only whole frames count: 8300 bytes with 4096-byte pages hold (8300 - 32) / 4120 = 2. The
    // test against the header size keeps the unsigned subtraction from wrapping.
    const uint64_t held = size < kHeaderBytes ? 0 : (size - kHeaderBytes) / (kFrameHeaderBytes + pageBytes);
    return lost + "and the log holds " + std::to_string(held) + " (" + std::to_string(size) + " bytes)";
  }
  uint8_t salts[kSaltBytes];
  if (!readAt(logFd.get(), salts, kLogSalts)) return std::nullopt;
  // The salts are compared as raw bytes, so neither side needs a byte-order conversion.
  if (std::memcmp(salts, bytes + kIndexSalts, kSaltBytes) != 0) return lost + "and the log is another one";
  return std::nullopt;
}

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
  // The checksum covers the first 24 header bytes; the last 8 hold the sum itself. A page size
  // must be a power of two: 4096 & 4095 is 0, while 5000 & 4999 is not. Its range is settled here,
  // before it sizes the frame buffer below.
  if ((magic & ~uint32_t{1}) != kWriteAheadLogMagic || field(header, 4) != kVersion || pageBytes < kMinPageBytes ||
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
  // Only complete frames are visited. A 10000-byte log with 4096-byte pages has two, and the
  // remaining 1728 bytes are treated as a write that was cut off.
  for (uint64_t index = 0; kHeaderBytes + (index + 1) * frameBytes <= size; ++index) {
    if (!readAt(fd.get(), frame, kHeaderBytes + index * frameBytes)) {
      return log.string() + ": cannot read the write-ahead log";
    }
    const hvx::ByteReader reader(frame);
    const Checksum stored{field(reader, 16), field(reader, 20)};
    // A frame's sum takes in the first 8 bytes of its header and then the page, leaving out the
    // salts and the stored checksum between them.
    Checksum sum = extend(previous, std::span<const uint8_t>(frame.data(), 8), bigEndian);
    sum = extend(sum, std::span<const uint8_t>(frame.data() + kFrameHeaderBytes, pageBytes), bigEndian);
    // Requiring the header's salts keeps frames left over from an earlier use of the same file
    // from counting as valid. Page numbers start at 1, so 0 is never a real page.
    const bool valid = field(reader, 0) != 0 && field(reader, 8) == salt1 && field(reader, 12) == salt2 && sum == stored;
    // The second word is the database size in pages on a commit frame and 0 on the others.
    const bool commits = field(reader, 4) != 0;
    if (!valid && !firstBroken) firstBroken = index;
    if (valid && commits && firstBroken) {
      return damaged(log, "frame " + std::to_string(*firstBroken + 1) + " does not check, yet frame " +
                              std::to_string(index + 1) + " commits a transaction after it");
    }
    // Taking the stored sum, not the computed one, lets the chain resume after a break. If only
    // the page of frame 3 is damaged, frames 4 and 5 still check, and a commit in frame 5 is
    // reported as coming after broken frame 3.
    previous = stored;
  }
  return std::nullopt;
}

}  // namespace platform
