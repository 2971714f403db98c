// A second process for the IPC process test: connects to an endpoint of a root, asks once,
// prints the answer and exits 0 (1 on any failure).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/paths/RootDirectory.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT ENDPOINT\n", argv[0]);
    return 1;
  }
  platform::RootDirectory::setCurrent(argv[1]);
  std::string error;
  auto client = hvx::client::BlockingServiceConnection::connect(argv[2], &error);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", error.c_str());
    return 1;
  }
  hvx::ValueDictionary body;
  body.set("pid", hvx::Value(int64_t{::getpid()}));
  platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(std::move(body)), 20);
  if (!reply) {
    std::fprintf(stderr, "reply: %s\n", reply.error.c_str());
    return 1;
  }
  std::printf("%s\n", QLGetBraskStringFromDictionary(reply.message->body(), "answer").value_or("").c_str());
  client->close();
  client->waitForDisconnect(5);
  return 0;
}
