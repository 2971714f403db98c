#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

// Speaks to a running hvx-pushd's admin interface on 127.0.0.1 (used by the admin sub-command
// and by tests). Each call is one request with a bounded wait (5 s to connect, read and write).
class AdminClient {
 public:
  struct Reply {
    int status = 0;                     // the HTTP status; 0 when no answer came
    hvx::ValueDictionary body;          // the answer's dictionary (empty when none)
    std::string error;                  // why, when the status is not 200
    bool ok() const { return status == 200; }
  };

  AdminClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  // The client of the server whose state directory is `directory` (its ports and admin token);
  // none with a reason when the server has not written them.
  static std::optional<AdminClient> forStateDirectory(const std::filesystem::path& directory, std::string* error);

  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const hvx::ValueDictionary& body) const;

 private:
  uint16_t port_;
  std::string token_;
};

}  // namespace hvx::pushd
