// Feeds the printf-style log formatter arbitrary texts and arguments of every kind. The
// input is a format text, a 0 byte, then arguments: one kind byte each, followed by its value.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogArgument.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/LogLineFormat.h"
#include "platform/log/TruncatedLoggingString.h"

namespace {

// Cursor over the argument bytes, which it borrows. Reading past the end yields zeros instead of
// failing, so a cut-off argument still gets a value.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Big-endian, zero-filled at the end: with only 01 02 left, the result is 0x0102000000000000.
  uint64_t word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string_view text() {
    const size_t wanted = byte();
    // The length byte is already consumed here, so the clamp counts only what follows it: a length
    // of 200 with 5 bytes left gives 5. The view points into the fuzz input.
    const size_t length = std::min(wanted, size_ - std::min(at_, size_));
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// `p` must point to a std::string, as the object case below ensures.
std::string describeText(const void* p) { return *static_cast<const std::string*>(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t formatLength = end ? static_cast<size_t>(end - data) : size;
  const std::string_view format(reinterpret_cast<const char*>(data), formatLength);
  // Skips the 0 byte only if there was one; without it the whole input is format text and no
  // arguments follow.
  Reader in(data + formatLength + (end ? 1 : 0), size - formatLength - (end ? 1 : 0));

  // Growing a deque at its end leaves existing elements in place; a vector could move them and
  // leave earlier arguments dangling.
  std::deque<std::string> objects;  // stable addresses for the object arguments
  std::vector<hvx::LogArgument> arguments;
  // Each pass consumes at least the kind byte, so the loop ends.
  while (!in.done() && arguments.size() < 64) {
    switch (in.byte() % 10) {
      case 0: arguments.push_back(hvx::LogArgument::null()); break;
      case 1: arguments.push_back(hvx::LogArgument::boolean(in.byte() & 1)); break;
      case 2: arguments.push_back(hvx::LogArgument::signedInteger(static_cast<int64_t>(in.word()), 64)); break;
      case 3: arguments.push_back(hvx::LogArgument::unsignedInteger(in.word(), 64)); break;
      case 4: {
        uint64_t bits = in.word();
        double d;
        // Copies the raw bits, so NaNs, infinities and denormals occur too.
        std::memcpy(&d, &bits, sizeof d);
        arguments.push_back(hvx::LogArgument::floating(d));
        break;
      }
      case 5: arguments.push_back(hvx::LogArgument::character(static_cast<char>(in.byte()))); break;
      case 6: arguments.push_back(hvx::LogArgument::textView(in.text())); break;
      case 7: arguments.push_back(hvx::LogArgument::pointer(reinterpret_cast<const void*>(in.word()))); break;
      // Consumes eight bytes but keeps the low 32 bits, the last four read.
      case 8: arguments.push_back(hvx::LogArgument::signedInteger(static_cast<int32_t>(in.word()), 32)); break;
      default:
        objects.emplace_back(in.text());
        arguments.push_back(hvx::LogArgument::object(&objects.back(), describeText));
        break;
    }
  }
  const std::string text = hvx::formatLogArguments(format, arguments);
  const std::string escaped = hvx::escapeLogText(text);
  // Escaped text must hold no raw newline, whatever the format or arguments contained.
  if (escaped.find('\n') != std::string::npos) __builtin_trap();
  (void)QLTruncatedLoggingStringForString(text);
  return 0;
}
