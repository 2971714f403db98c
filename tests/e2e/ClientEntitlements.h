#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The entitlement policy of a daemon root for the programs an end-to-end test drives it with.
namespace hvx::e2e {

// Writes `root`/conf/entitlements.plist granting this test program (the client) and hvxctl
// (HVX_HVXCTL) the registration and messaging entitlements for `services`, and the ID-status
// query endpoint (which admits on a boolean entitlement only), for every uid.
// Written by hand so that the daemon's own policy reader checks it.
inline void grantClientEntitlements(const std::filesystem::path& root, const std::vector<std::string>& services) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "conf");
  std::string list;
  for (const std::string& service : services) list += "<string>" + service + "</string>";
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const std::string& program : {fs::canonical("/proc/self/exe").string(), fs::canonical(HVX_HVXCTL).string()}) {
    file << "<key>" << program << "</key><dict><key>*</key><dict>"
         << "<key>com.vexlo.private.hvx.registration</key><array>" << list << "</array>"
         << "<key>com.vexlo.private.hvx.messaging</key><array>" << list << "</array>"
         << "<key>com.vexlo.private.hvx.id-query-cache</key><true/>"
         << "</dict></dict>";
  }
  file << "</dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

}  // namespace hvx::e2e
