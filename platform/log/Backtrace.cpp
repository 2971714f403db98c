/*
 * Captures the calling thread's stack as numbered, demangled text and hands it to the logger. The
 * QLLogBacktrace functions take the stack first; only then is it decided whether the structured
 * log, the legacy log or neither wants it. All lines go to the logger in one write, so the trace
 * is passed on as a unit.
 */
#include "platform/log/Backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "platform/log/Logger.h"

namespace hvx {
namespace {

constexpr int kMaxFrames = 128;

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]": demangle the name part.
std::string demangleFrame(const char* frame) {
  std::string text(frame);
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // "app(_Z3foov+0x1f)" yields "_Z3foov". With "app(+0x1f)" there is no name between the bracket
  // and the plus, so the text is returned as it came.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free. A plain C name such as main
  // fails to demangle and keeps its original text.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                               std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

void logBacktrace(const LogHandle* handle, std::vector<std::string> frames) {
  Logger& logger = Logger::shared();
  const LogLevel level = LogLevel::Default;
  const bool structured = handle ? logger.willLog(level, handle->category) : logger.willLogDefaultCategory(level);
  const bool legacy = logger.willLogLegacy(level);
  if (!structured && !legacy) return;
  std::vector<LogRecord> records;
  records.push_back(logger.recordForBoth(level, handle, structured, legacy, "Backtrace:"));
  for (std::string& frame : frames) {
    records.push_back(logger.recordForBoth(level, handle, structured, legacy, "  " + std::move(frame)));
  }
  logger.write(std::move(records));
}

}  // namespace

std::vector<std::string> currentBacktrace(size_t skipFrames) {
  void* addresses[kMaxFrames];
  const int count = ::backtrace(addresses, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
  std::vector<std::string> frames;
  // With skipFrames 1, first is 2 and entry 2 is labelled #0. Skipping more frames than were
  // captured gives an empty list.
  const size_t first = 1 + skipFrames;  // leave out this function
  for (size_t i = first; i < static_cast<size_t>(count); ++i) {
    std::string frame = symbols ? demangleFrame(symbols.get()[i]) : std::string("?");
    std::string numbered = "#";
    numbered += std::to_string(i - first);
    numbered += ' ';
    numbered += frame;
    frames.push_back(std::move(numbered));
  }
  return frames;
}

}  // namespace hvx

// The 1 leaves out QLLogBacktrace itself, so #0 is its caller.
void QLLogBacktrace() { hvx::logBacktrace(nullptr, hvx::currentBacktrace(1)); }

void QLLogBacktrace(const hvx::LogHandle& handle) { hvx::logBacktrace(&handle, hvx::currentBacktrace(1)); }
