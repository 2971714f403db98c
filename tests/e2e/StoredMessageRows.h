#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

// What a daemon root's message databases hold, read from outside with the sqlite3 program while
// the daemon runs: a reader sees what the daemon committed.
namespace hvx::e2e {

// The values of `column` of every row of `table` in all of the root's message databases (one
// per data-protection class), one a line; none when sqlite3 could not read one of them.
inline std::optional<std::vector<std::string>> storedMessageColumn(const std::filesystem::path& root,
                                                                   const std::string& table,
                                                                   const std::string& column) {
  std::vector<std::string> values;
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(root / "Library" / "Halvix", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("hvx", 0) != 0 || entry.path().extension() != ".db") continue;
    hvx::test::ChildProcess query(
        {"/usr/bin/sqlite3", entry.path().string(), "SELECT " + column + " FROM " + table + ";"},
        hvx::test::ChildProcess::Options{.readErrors = true});
    if (query.waitForExitCode() != 0) return std::nullopt;
    for (const std::string& line : query.lines()) values.push_back(line);
  }
  return values;
}

// The GUIDs of the incoming messages the root's databases hold; none when they cannot be read.
inline std::optional<std::vector<std::string>> storedIncomingGUIDs(const std::filesystem::path& root) {
  return storedMessageColumn(root, "incoming_message", "guid");
}

}  // namespace hvx::e2e
