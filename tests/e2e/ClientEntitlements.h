#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// The entitlement policy of a daemon root for the programs an end-to-end test drives it with.
namespace hvx::e2e {

// What a policy grants beyond the registration and messaging entitlements for the services.
struct ClientGrants {
  // hvxctl's messaging (and urgent-priority) services, when not the test program's.
  std::optional<std::vector<std::string>> hvxctlMessaging = std::nullopt;
  // The urgent-priority messaging entitlement for the same services as messaging.
  bool urgentPriority = false;
  // The real-time session entitlement for the services.
  bool sessions = false;
};

// Writes `root`/conf/entitlements.plist granting this test program (the client) and hvxctl
// (HVX_HVXCTL) the registration and messaging entitlements for `services`, and the ID-status
// query endpoint (which admits on a boolean entitlement only), for every uid.
// Written by hand so that the daemon's own policy reader checks it.
inline void grantClientEntitlements(const std::filesystem::path& root, const std::vector<std::string>& services,
                                    const ClientGrants& grants = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "conf");
  const auto list = [](const std::vector<std::string>& names) {
    std::string text = "<array>";
    for (const std::string& name : names) text += "<string>" + name + "</string>";
    return text + "</array>";
  };
  const std::string hvxctl = fs::canonical(HVX_HVXCTL).string();
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const std::string& program : {fs::canonical("/proc/self/exe").string(), hvxctl}) {
    const std::string messaging =
        list(program == hvxctl && grants.hvxctlMessaging ? *grants.hvxctlMessaging : services);
    file << "<key>" << program << "</key><dict><key>*</key><dict>"
         << "<key>com.vexlo.private.hvx.registration</key>" << list(services)
         << "<key>com.vexlo.private.hvx.messaging</key>" << messaging;
    if (grants.urgentPriority) file << "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" << messaging;
    if (grants.sessions)
      file << "<key>com.vexlo.private.hvx.session</key>" << list(services)
           << "<key>com.vexlo.private.hvx.session-private</key>" << list(services);
    file << "<key>com.vexlo.private.hvx.id-query-cache</key><true/>"
         << "</dict></dict>";
  }
  file << "</dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

}  // namespace hvx::e2e
