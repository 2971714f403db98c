#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace hvx::directoryd {

// One scripted fault: for requests of `key` (and, when set, naming `user` or carrying the push
// `token`, lower-case hexadecimal), answer with `code`, add `alert`, send an empty body, wait
// `delaySeconds` first, or hold the answer until the admin interface releases it. Kept until
// cleared; not across restarts.
struct DirectoryFault {
  std::string key;
  std::optional<std::string> user;
  std::optional<std::string> token;
  std::optional<int64_t> code;
  std::optional<hvx::ValueDictionary> alert;
  bool emptyBody = false;
  double delaySeconds = 0;
  bool hold = false;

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
  std::optional<DirectoryFault> match(const std::string& key, const std::vector<std::string>& users,
                                      const std::vector<std::string>& tokens) const;
  hvx::Value::Array list() const;

 private:
  std::vector<DirectoryFault> faults_;
};

}  // namespace hvx::directoryd
