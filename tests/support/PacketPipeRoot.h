#pragma once

#include <filesystem>
#include <fstream>
#include <system_error>

namespace hvx::test {

// A daemon started on the host must add no interface to the host's network namespace (nor race
// another test's daemon for an interface name): its root asks for user-space packet pipes. Writes
// the setting into `root` and returns `root`, so it can stand where the root's path is passed.
inline const std::filesystem::path& rootWithPacketPipes(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / "conf", ec);
  std::ofstream(root / "conf" / "virtual-interface.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PacketPipe</key><true/></dict></plist>";
  return root;
}

}  // namespace hvx::test
