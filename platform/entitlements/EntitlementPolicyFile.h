#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace platform {

// conf/entitlements.plist: a property-list dictionary (XML or binary) keyed by executable path,
// each value a dictionary keyed by uid in decimal, or "*" for any uid, each value in turn a
// dictionary of entitlement name to a boolean or a list of service identifiers:
//
//   { "/usr/libexec/halvix/hvxctl": { "1000": { "com.vexlo.private.hvx.messaging": true },
//                                     "*":    { "com.vexlo.private.hvx.registration": ["svc"] } } }
class EntitlementPolicyFile {
 public:
  enum class Status { missing, refused, loaded };

  struct Identity {  // what tells a changed file apart
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  struct Result {
    Status status = Status::missing;
    std::string reason;  // why it was refused
    Identity identity;
    // executable path -> uid text or "*" -> entitlement name -> value
    std::map<std::string, std::map<std::string, hvx::ValueDictionary>> table;
  };

  // The file's identity without reading it; none when it does not exist. Any thread.
  static std::optional<Identity> identityOf(const std::filesystem::path& path);

  // Reads and checks the file. Refused: not a regular file (a symbolic link included), owned
  // by a uid other than `trustedUid` and 0, writable by group or others, larger than 1 MiB,
  // not a property list, or any part not of the layout above. Any thread.
  static Result load(const std::filesystem::path& path, uid_t trustedUid);

  // The table's checks on a decoded value (tests). True when it has the layout above.
  static bool parseTable(const hvx::Value& value, Result& into);
};

}  // namespace platform
