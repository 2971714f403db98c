#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace hvx::test {

// Writes ROOT/conf/entitlements.plist whole: a new file renamed over the old one, so that a
// daemon or an agent reading it again never reads half of it. Each pair is a program's path and
// its entitlements for every client ("*"): plist <key>NAME</key>VALUE pairs, empty for none.
inline void writeEntitlementPolicyFile(const std::filesystem::path& root,
                                       const std::vector<std::pair<std::string, std::string>>& programs) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "conf");
  const fs::path written = root / "conf" / "entitlements.plist.new";
  {
    std::ofstream out(written);
    out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    for (const auto& [program, entries] : programs) {
      out << "<key>" << program << "</key><dict><key>*</key><dict>" << entries << "</dict></dict>";
    }
    out << "</dict></plist>";
  }
  ::chmod(written.c_str(), 0644);
  fs::rename(written, root / "conf" / "entitlements.plist");
}

// The plist entries that hold each of `names` as a boolean true.
inline std::string trueEntitlementEntries(const std::vector<std::string>& names) {
  std::string entries;
  for (const std::string& name : names) entries += "<key>" + name + "</key><true/>";
  return entries;
}

// The path of this test program, as a daemon or an agent names its client.
inline std::string thisTestProgram() { return std::filesystem::canonical("/proc/self/exe").string(); }

}  // namespace hvx::test
