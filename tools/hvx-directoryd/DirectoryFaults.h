#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace hvx::directoryd {

// One scripted fault: for requests of `key` (and, when set, naming `user` or carrying the push
// `token`, lower-case hexadecimal), answer with `code`, add `alert`, send an empty body, wait
// `delaySeconds` first, hold the answer until the admin interface releases it, or reset the
// connection instead of answering. Kept until cleared, or until it has applied to `count`
// requests; not across restarts.
struct DirectoryFault {
  std::string key;
  std::optional<std::string> user;
  std::optional<std::string> token;
  std::optional<int64_t> code;
  std::optional<hvx::ValueDictionary> alert;
  bool emptyBody = false;
  double delaySeconds = 0;
  bool hold = false;
  bool reset = false;
  std::optional<int64_t> count;  // the requests it still applies to; none: every one

  // From the admin interface's dictionary; none with a reason.
  static std::optional<DirectoryFault> fromDictionary(const hvx::ValueDictionary& entry, std::string* error);
  hvx::ValueDictionary dictionary() const;
};

// The faults in force; the newest of several that match wins.
class DirectoryFaults {
 public:
  static constexpr size_t kMaxFaults = 256;

  // Replaces a fault of the same key, user and token. False when full.
  bool set(DirectoryFault fault);
  void clear() { faults_.clear(); }
  // The newest fault that applies to a request of `key` naming one of `users` or `tokens`,
  // counted as applied: a fault with a count lapses when it reaches 0.
  std::optional<DirectoryFault> take(const std::string& key, const std::vector<std::string>& users,
                                     const std::vector<std::string>& tokens);
  hvx::Value::Array list() const;

 private:
  std::vector<DirectoryFault> faults_;
};

}  // namespace hvx::directoryd
