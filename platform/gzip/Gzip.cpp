/*
 * Packs and unpacks gzip data in memory through zlib's streaming calls. Both directions set up a
 * z_stream, run it in a loop over an output buffer that grows as needed, end the stream, and
 * return content only if zlib reported the end of the stream. Unpacking also counts its output
 * against the caller's bound on every pass.
 */
#include "platform/gzip/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace hvx::gzip {
namespace {

// windowBits 15 with 16 added: a gzip wrapper rather than a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kChunk = 64 * 1024;

}  // namespace

std::optional<hvx::Data> compress(std::span<const uint8_t> bytes) { return compress(bytes, Z_DEFAULT_COMPRESSION); }

std::optional<hvx::Data> compress(std::span<const uint8_t> bytes, int level) {
  if (level < -1 || level > 9) level = Z_DEFAULT_COMPRESSION;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  hvx::Data out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.total_out >= out.size()) out.resize(out.size() * 2);
    // Set again on each pass, because resize() may have moved the buffer; total_out is the offset
    // of the next free byte.
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - stream.total_out, std::numeric_limits<uInt>::max()));
    status = deflate(&stream, Z_FINISH);
  }
  const size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

InflateResult decompress(std::span<const uint8_t> member, size_t maxOutput) {
  InflateResult result;
  if (member.size() > std::numeric_limits<uInt>::max()) return result;
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return result;
  stream.next_in = const_cast<Bytef*>(member.data());
  stream.avail_in = static_cast<uInt>(member.size());
  hvx::Data out;
  int status = Z_OK;
  // With maxOutput 100 the first pass offers min(65536, 101) = 101 bytes; content that fills all
  // of them is over the bound.
  for (;;) {
    // One byte past the bound tells "exactly the bound" from "more than the bound".
    const size_t room = std::min(kChunk, maxOutput + 1 - out.size());
    const size_t before = out.size();
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    // Cuts the buffer back to what inflate() wrote, so that out.size() is the true total for the
    // bound check and for the next pass's room.
    out.resize(before + (room - stream.avail_out));
    if (status == Z_STREAM_END) break;
    if (out.size() > maxOutput) {
      inflateEnd(&stream);
      result.status = InflateStatus::tooLarge;
      return result;
    }
    // Z_BUF_ERROR with input left means no progress was possible: a truncated member.
    if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
      inflateEnd(&stream);
      return result;
    }
  }
  const bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);
  // The stream can end on the very pass that wrote the extra byte, so the bound is tested again
  // here; tooLarge wins over trailing input.
  if (trailing || out.size() > maxOutput) {
    result.status = out.size() > maxOutput ? InflateStatus::tooLarge : InflateStatus::malformed;
    return result;
  }
  result.status = InflateStatus::ok;
  result.bytes = std::move(out);
  return result;
}

}  // namespace hvx::gzip
