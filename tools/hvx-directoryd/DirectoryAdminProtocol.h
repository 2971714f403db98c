#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::directoryd {

// The admin interface's bodies (and the served bags): XML property lists whose top is a
// dictionary. Requests carry the admin token as "Authorization: Bearer <token>".
struct DirectoryAdminProtocol {
  static constexpr const char* kContentType = "application/x-plist";

  static std::string encode(const hvx::ValueDictionary& body);
  // The dictionary of a body (an empty body reads as an empty dictionary); none with a reason.
  static std::optional<hvx::ValueDictionary> decode(const std::string& body, std::string* error);
};

// Speaks to a running hvx-directoryd's admin interface (the admin sub-command and the tests).
// Each call is one request with a bounded wait (5 s to connect, read and write).
class DirectoryAdminClient {
 public:
  struct Reply {
    int status = 0;              // the HTTP status; 0 when no answer came
    hvx::ValueDictionary body;   // the answer's dictionary (empty when none)
    std::string error;           // why, when the status is not 200
    bool ok() const { return status == 200; }
  };

  DirectoryAdminClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  // The client of the server whose state directory is `directory`; none with a reason.
  static std::optional<DirectoryAdminClient> forStateDirectory(const std::filesystem::path& directory,
                                                               std::string* error);

  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const hvx::ValueDictionary& body) const;

 private:
  uint16_t port_;
  std::string token_;
};

}  // namespace hvx::directoryd
