/*
 * Wraps a borrowed descriptor in a small heap object and moves bytes through it. Creation stores
 * the descriptor, writing finds out whether it is a socket and remembers the answer, and
 * destruction frees only the wrapper. Interrupted calls are repeated here; errors such as EAGAIN
 * reach the caller through errno.
 */
#include "platform/foundation/HVXOSDataChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

struct HVXOSDataChannel {
  int fd = -1;
  bool isSocket = true;  // cleared after the first ENOTSOCK: then plain write()
};

HVXOSDataChannel* HVXOSDataChannelCreate(int fd, void* kernelChannel) {
  if (kernelChannel != nullptr || fd < 0) return nullptr;  // no kernel channels on this host
  HVXOSDataChannel* channel = new (std::nothrow) HVXOSDataChannel;
  if (channel) channel->fd = fd;
  return channel;
}

ssize_t HVXOSDataChannelRead(HVXOSDataChannel* channel, uint8_t* bytes, size_t length) {
  if (!channel) {
    errno = EBADF;
    return -1;
  }
  ssize_t got;
  do {
    got = ::read(channel->fd, bytes, length);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t HVXOSDataChannelWrite(HVXOSDataChannel* channel, const uint8_t* bytes, size_t length, int /*flags0*/,
                              int /*flags1*/, uint32_t* pendingTx, int* outFlag) {
  if (outFlag) *outFlag = 0;
  if (!channel) {
    errno = EBADF;
    return -1;
  }
  ssize_t put;
  do {
    put = channel->isSocket ? ::send(channel->fd, bytes, length, MSG_NOSIGNAL) : ::write(channel->fd, bytes, length);
    if (put < 0 && errno == ENOTSOCK && channel->isSocket) {
      channel->isSocket = false;
      put = -1;
      // Posing as an interrupted call makes the loop condition go round again; isSocket is already
      // false by then, so this happens at most once per channel.
      errno = EINTR;  // retry with write()
    }
  } while (put < 0 && errno == EINTR);
  // Counts only accepted bytes: if 3 of 10 are taken, the total grows by 3.
  if (put > 0 && pendingTx) *pendingTx += static_cast<uint32_t>(put);
  return put;
}

int HVXOSDataChannelSync(HVXOSDataChannel* /*channel*/, bool /*isTransmit*/, uint32_t* pendingTx) {
  if (pendingTx) *pendingTx = 0;
  return 0;
}

int HVXOSDataChannelFd(const HVXOSDataChannel* channel) { return channel ? channel->fd : -1; }

void HVXOSDataChannelDestroy(HVXOSDataChannel* channel) { delete channel; }
