/*
 * Passes diagnostic lines to one process-wide sink, or to stderr while none is set, with one mutex
 * guarding both use and replacement.
 */
#include "platform/keychain/KeychainDiagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

KeychainDiagnosticSink& sinkStorage() {
  static KeychainDiagnosticSink sink;
  return sink;
}

}  // namespace

void reportKeychainDiagnostic(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkStorage()) {
    // Runs under the lock, so a sink must not report a line or replace the sink itself: the mutex
    // is not recursive.
    sinkStorage()(line);
    return;
  }
  std::fprintf(stderr, "credential store: %s\n", line.c_str());
}

void setKeychainDiagnosticSink(KeychainDiagnosticSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkStorage() = std::move(sink);
}

}  // namespace platform
