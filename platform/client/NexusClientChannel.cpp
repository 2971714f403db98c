/*
 * Opens a datagram channel through an agent's Unix socket and then moves datagrams over the
 * descriptor the agent hands back. connect() sends one request, waits for one answer and builds
 * the object only when both an assignment and a descriptor came with it. From then on send() and
 * receive() use just the channel descriptor, while the agent socket is kept open because closing
 * it ends the daemon's side. Whether bodies carry a metadata block is settled once, from the
 * request's port, and applies in both directions.
 */
#include "platform/client/NexusClientChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/nexus/DatagramBody.h"

namespace platform {

namespace {

// False means a time-out or a failed poll, including one interrupted by a signal. A hang-up or
// socket error counts as ready, so the read that follows is what discovers it.
bool nexusClientWait(int fd, int timeoutMilliseconds) {
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, timeoutMilliseconds) > 0;
}

}  // namespace

NexusClientChannel::NexusClientChannel(hvx::UniqueFd agent, hvx::UniqueFd channel, NexusAssignment assignment,
                                       bool hasMetadata)
    : agent_(std::move(agent)), channel_(std::move(channel)), assignment_(assignment), hasMetadata_(hasMetadata) {}

NexusClientChannel::Connected NexusClientChannel::connect(const std::filesystem::path& agentSocket,
                                                          const NetworkAgentRequest& request,
                                                          int timeoutMilliseconds) {
  Connected result;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = agentSocket.string();
  // The path must leave room for its terminating zero, hence >= and not >: with a sun_path of 108
  // bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    result.error = "socket path too long";
    return result;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one whole request and one recvmsg
  // takes one whole answer; no length framing is needed.
  hvx::UniqueFd agent(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!agent || ::connect(agent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result.error = std::string("connect: ") + std::strerror(errno);
    return result;
  }
  std::vector<uint8_t> message = encodeNetworkAgentRequest(request);
  if (::send(agent.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    result.error = std::string("send: ") + std::strerror(errno);
    return result;
  }
  if (!nexusClientWait(agent.get(), timeoutMilliseconds)) {
    result.error = "no answer";
    return result;
  }
  uint8_t answer[64];
  iovec vector{answer, sizeof answer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  // The flag sets close-on-exec on the received descriptor as it arrives, leaving no moment in
  // which another thread's fork and exec could inherit it.
  ssize_t got = ::recvmsg(agent.get(), &header, MSG_CMSG_CLOEXEC);
  if (got <= 0) {
    result.error = "the agent closed the connection";
    return result;
  }
  // The descriptor gets an owner before the answer is decoded, so each return below closes it
  // unless it is moved into the result.
  hvx::UniqueFd channel;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS && part->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
      channel.reset(fd);
    }
  }
  std::span<const uint8_t> bytes(answer, static_cast<size_t>(got));
  if (auto refusal = decodeNetworkAgentRefusal(bytes)) {
    result.refusal = refusal;
    result.error = "refused";
    return result;
  }
  std::optional<NexusAssignment> assignment = decodeNexusAssignment(bytes);
  if (!assignment || !channel) {
    result.error = "malformed answer";
    return result;
  }
  // The constructor is private, so std::make_unique could not call it. A port of 0 gives a channel
  // without metadata, 1 or more gives one with it.
  result.channel.reset(new NexusClientChannel(std::move(agent), std::move(channel), *assignment, request.port > 0));
  return result;
}

int NexusClientChannel::send(std::span<const uint8_t> data, std::span<const uint8_t> metadata) {
  // No body can be made when the metadata does not fit, and nothing is sent then.
  std::optional<std::vector<uint8_t>> body = makeDatagramBody(data, metadata, hasMetadata_);
  if (!body) return EMSGSIZE;
  return sendBody(*body);
}

int NexusClientChannel::sendBody(std::span<const uint8_t> body) {
  if (::send(channel_.get(), body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size())) {
    return errno;
  }
  return 0;
}

std::optional<NexusClientChannel::Datagram> NexusClientChannel::receive(int timeoutMilliseconds) {
  if (!nexusClientWait(channel_.get(), timeoutMilliseconds)) return std::nullopt;
  std::vector<uint8_t> body(65536);
  ssize_t got = ::recv(channel_.get(), body.data(), body.size(), 0);
  if (got < 0) return std::nullopt;
  body.resize(static_cast<size_t>(got));
  std::optional<DatagramBodyParts> parts = parseDatagramBody(body, hasMetadata_);
  if (!parts) return std::nullopt;
  // Both parts are copied into vectors of their own, so the result does not depend on the local
  // receive buffer.
  return Datagram{std::vector<uint8_t>(parts->datagram.begin(), parts->datagram.end()),
                  std::vector<uint8_t>(parts->metadata.begin(), parts->metadata.end())};
}

void NexusClientChannel::close() {
  agent_.reset();
  channel_.reset();
}

}  // namespace platform
