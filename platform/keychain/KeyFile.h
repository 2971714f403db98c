#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The file that holds the credential store's sealing key: the 8 bytes "HVXCKEY1" then the 32
// key bytes, mode 0600. Created once; never rewritten, since every stored item depends on it.
class KeyFile {
 public:
  static constexpr size_t kKeySize = 32;
  using Key = std::array<uint8_t, kKeySize>;

  enum class Outcome {
    loaded,     // the file was read
    created,    // there was none; a new random key was written durably
    missing,    // there was none and creation was not asked for
    malformed,  // the file exists but is not a key file (wrong size, wrong header, not a file)
    failed,     // an I/O error
  };

  // Reads the key from `file`; when the file does not exist and `createIfMissing` is set,
  // writes a fresh key first (a concurrent creator's key wins; both then read the same one).
  // A key file readable by group or others is narrowed to 0600. `error` says why on failure.
  // With `directorySyncOwed`, a new key's name is left for the caller to make durable (set true
  // when it must sync the directory) instead of a sync of its own. Any thread; touches only the
  // file.
  static Outcome load(const std::filesystem::path& file, bool createIfMissing, Key* key, std::string* error,
                      bool* directorySyncOwed = nullptr);
};

}  // namespace platform
