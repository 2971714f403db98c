/*
 * Opens channels over fresh socketpairs: openChannel makes the pair, passes both ends to a new
 * FrameChannel with two random UUIDs, and counts the channel only once it exists.
 */
#include "platform/nexus/UserNexus.h"

#include <sys/socket.h>

#include <cerrno>

namespace platform {

std::shared_ptr<UserNexus> UserNexus::create(std::string name) {
  if (name.empty()) return nullptr;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<UserNexus>(new UserNexus(std::move(name)));
}

std::shared_ptr<FrameChannel> UserNexus::openChannel(Queue deliveryQueue, int* error) {
  auto fail = [error](int code) -> std::shared_ptr<FrameChannel> {
    if (error) *error = code;
    return nullptr;
  };
  if (!deliveryQueue) return fail(EINVAL);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return fail(errno);
  // Both descriptors are owned from here on, so a failed channel creation does not leak them.
  hvx::UniqueFd daemonEnd(fds[0]);
  hvx::UniqueFd clientEnd(fds[1]);
  std::shared_ptr<FrameChannel> channel = FrameChannel::create(randomNexusUUID(), randomNexusUUID(),
                                                               std::move(daemonEnd), std::move(clientEnd),
                                                               std::move(deliveryQueue));
  if (!channel) return fail(EIO);
  ++opened_;
  if (error) *error = 0;
  return channel;
}

}  // namespace platform
