/*
 * Formats printf-style messages into single lines and delivers each to the installed sink, or to
 * stderr when there is none. One mutex guards the sink and stays held during delivery, so lines
 * from several threads do not mix. A sink must therefore neither report a diagnostic nor replace
 * the sink itself, since the mutex is not recursive.
 */
#include "platform/runtime/RuntimeDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/runtime/Turn.h"

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

std::string formatLine(const char* format, va_list args) {
  char buffer[1024];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return "(unprintable diagnostic)";
  // vsnprintf returns the length it wanted, not what it wrote: a 2000-character message gives n =
  // 2000 and is cut to 1023 characters.
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fprintf(stderr, "halvix runtime: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void runtimeDiagnostic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = formatLine(format, args);
  va_end(args);
  emit(line);
}

void runtimeFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = formatLine(format, args);
  va_end(args);
  emit(line);
  flushTurnOutput();  // the lines before the fatal one, and the fatal one itself when logged
  std::abort();
}

void setRuntimeDiagnosticSink(std::function<void(const std::string& line)> newSink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace platform
