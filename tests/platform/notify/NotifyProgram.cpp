// Sets a notify name's state and posts it from a process of its own:
//   hvx_notify_test_program <notify directory> <name> <state>
// Exit status 0 when both were written.
#include <cstdlib>
#include <string>

#include "platform/notify/SystemNotify.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto notify = platform::SystemNotify::create(argv[1]);
  platform::SystemNotify::Token token = notify->registerCheck(argv[2]);
  if (token == platform::SystemNotify::kInvalidToken) return 3;
  if (!notify->setState(token, std::strtoull(argv[3], nullptr, 10))) return 4;
  if (!notify->post(argv[2])) return 5;
  return 0;
}
