/*
 * Collects distinct text lines in one process-wide list; a mutex guards each access, and readers
 * get a copy they can walk while other threads add more.
 */
#include "platform/keychain/CredentialStoreDamage.h"

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

struct Findings {
  std::mutex mutex;
  std::vector<std::string> lines;
};

Findings& findings() {
  static Findings f;
  return f;
}

}  // namespace

void recordCredentialStoreDamage(const std::string& finding) {
  Findings& f = findings();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Whole lines are compared, so two findings that differ only in a number are both kept.
  if (std::find(f.lines.begin(), f.lines.end(), finding) == f.lines.end()) f.lines.push_back(finding);
}

std::vector<std::string> credentialStoreDamage() {
  Findings& f = findings();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.lines;
}

void clearCredentialStoreDamageForTesting() {
  Findings& f = findings();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.lines.clear();
}

}  // namespace platform
