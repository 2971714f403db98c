// Reads or posts system-wide notify names from a process of its own:
//   hvx_capabilities_notify_program read <notify directory> <name>...   prints each state, one a line
//   hvx_capabilities_notify_program post <notify directory> <name>
// Exit status 0 when every name was read or posted.
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/notify/SystemNotify.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  auto notify = platform::SystemNotify::create(argv[2]);
  if (mode == "post") return argc == 4 && notify->post(argv[3]) ? 0 : 3;
  if (mode != "read") return 2;
  for (int i = 3; i < argc; ++i) {
    platform::SystemNotify::Token token = notify->registerCheck(argv[i]);
    std::optional<uint64_t> state = notify->getState(token);
    if (!state) return 4;
    std::printf("%" PRIu64 "\n", *state);
  }
  return std::fflush(stdout) == 0 ? 0 : 5;
}
