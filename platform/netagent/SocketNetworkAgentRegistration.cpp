/*
 * Serves agent clients over a Unix socket. Registration binds and watches the listener; each
 * accepted peer is checked by its credentials and gets a watched Connection, whose first message
 * is decoded, filed under the client's UUID and passed to the agent. The agent's assignment goes
 * back over the same connection, and dropping it removes the client and tells the agent. mutex_
 * guards the filed clients and is released before the agent is called or a message is sent; each
 * connection's sendMutex then keeps its sends apart.
 */
#include "platform/netagent/SocketNetworkAgentRegistration.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ipc/PeerCredentialSource.h"
#include "platform/log/QLLog.h"
#include "platform/process/Process.h"

namespace platform {

namespace {

constexpr hvx::LogHandle kAgentSocketLog = OSLogHandleForTransportCategory("HVXNexusAgent");

// Sends one message without waiting; a descriptor of -1 means the bytes go alone. A full socket
// buffer counts as failure and nothing is retried. The kernel gives the receiver its own
// duplicate, so the caller still owns `descriptor`.
bool agentSendWithDescriptor(int fd, const std::vector<uint8_t>& message, int descriptor) {
  iovec vector{const_cast<uint8_t*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  // The CMSG macros treat this char buffer as a cmsghdr, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &descriptor, sizeof(int));
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
  // the process.
  return ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(message.size());
}

}  // namespace

// One accepted client. Its path holds pid, start time and uid from the accept on, so a malformed
// request can be logged with its pid; the request part is filled in later. sendMutex is needed
// because refusals go out on the main queue while assignments may come from another thread.
struct SocketNetworkAgentRegistration::Connection {
  hvx::UniqueFd fd;
  std::unique_ptr<ReadSource> source;
  std::optional<NetworkAgentClientPath> path;  // set once its request was taken
  std::mutex sendMutex;
};

SocketNetworkAgentRegistration::SocketNetworkAgentRegistration(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), registrationUUID_(randomNexusUUID()) {}

std::string SocketNetworkAgentRegistration::exitCloseName() const { return "network agent socket " + socketPath_.string(); }

SocketNetworkAgentRegistration::~SocketNetworkAgentRegistration() {
  // The sources go first because their handlers call into this object. The socket file is removed
  // only if this object did register, since otherwise the path may be in use by another.
  listenerSource_.reset();
  for (auto& [fd, connection] : connections_) connection->source.reset();
  if (listener_) {
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
    Process::unregisterExitClose(exitCloseName());
  }
}

bool SocketNetworkAgentRegistration::registerNetworkAgent(std::weak_ptr<NetworkAgent> agent, std::string* error) {
  auto fail = [error](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  // listener_ is set only near the end of a successful call, so a failed attempt can be repeated.
  if (listener_) return fail("registered already");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  // The test with >= leaves room for the closing NUL: where sun_path has 108 bytes, the longest
  // path is 107.
  if (path.empty() || path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  hvx::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(std::string("socket: ") + std::strerror(errno));
  std::error_code ignored;
  std::filesystem::create_directories(socketPath_.parent_path(), ignored);
  ::unlink(path.c_str());  // a stale socket of an earlier run
  // bind fails on a path that exists, so the unlink above has to come first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
    return fail("bind " + path + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), 0600);  // the daemon's user (and root) only, as the other sockets of run/
  std::string sourceError;
  listenerSource_ = ReadSource::createWatchedByQueue(fd.get(), Queue::main(), [this] { acceptClients(); }, nullptr,
                                                    &sourceError);
  if (!listenerSource_) {
    ::unlink(path.c_str());
    return fail("cannot watch the socket: " + sourceError);
  }
  // Moving the UniqueFd keeps the descriptor number the source already watches.
  listener_ = std::move(fd);
  agent_ = std::move(agent);
  // An orderly exit leaves no socket file in run/, whether or not this object is destroyed.
  Process::registerExitClose(exitCloseName(), [path] { ::unlink(path.c_str()); });
  return true;
}

bool SocketNetworkAgentRegistration::isRegistered() const { return listener_.valid(); }

bool SocketNetworkAgentRegistration::addNetworkAgentToInterfaceNamed(const std::string& interfaceName) {
  // Must follow a successful registerNetworkAgent; an empty name is refused as well.
  if (!listener_ || interfaceName.empty()) return false;
  interfaceName_ = interfaceName;
  return true;
}

void SocketNetworkAgentRegistration::acceptClients() {
  // Takes at most 16 clients per call, which bounds the time spent on the main queue. The listener
  // does not block, so accept4 fails and ends the loop once nobody is waiting.
  for (int accepted = 0; accepted < 16; ++accepted) {
    hvx::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    std::shared_ptr<PeerCredentialSource> credentials = PeerCredentialSource::current();
    if (!credentials) credentials = PeerCredentialSource::production();
    std::optional<AuditToken> peer = credentials->credentialsForSocket(fd.get());
    // Unknown credentials are refused too. With the daemon running as uid 1000, peers of uid 1000
    // and 0 pass and uid 1001 does not.
    if (!peer || (peer->uid != ::geteuid() && peer->uid != 0)) {
      QLWarn(kAgentSocketLog, "Refusing agent client %@", peer ? peer->description() : std::string("of unknown identity"));
      agentSendWithDescriptor(fd.get(), encodeNetworkAgentRefusal(NetworkAgentRefusal::unknownPeer), -1);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(fd);
    NetworkAgentClientPath path;
    path.pid = peer->pid;
    path.startTime = peer->startTime;
    path.uid = peer->uid;
    connection->path = path;  // the request fills the rest
    // The connection owns its source and the source its handler, so a shared pointer in the
    // handler would form a cycle and keep the connection alive for good.
    std::weak_ptr<Connection> weak = connection;
    connection->source = ReadSource::createWatchedByQueue(connection->fd.get(), Queue::main(), [this, weak] {
      if (auto held = weak.lock()) readFrom(held);
    });
    if (!connection->source) continue;
    connections_[connection->fd.get()] = connection;
  }
}

void SocketNetworkAgentRegistration::readFrom(const std::shared_ptr<Connection>& connection) {
  uint8_t message[kNetworkAgentMaxMessageBytes];
  // MSG_TRUNC makes recv return the message's real length even when it was cut: a 3000-byte
  // message gives 3000 with 2048 bytes stored, and the size test below then treats it as
  // malformed.
  ssize_t got = ::recv(connection->fd.get(), message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means that the client closed its end; any other error ends the connection the same way.
  if (got <= 0) {
    drop(connection);
    return;
  }
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches by connection, not by UUID, because this message has not been decoded and path is
    // set even before a request is taken.
    for (auto& [uuid, open] : clients_) taken = taken || open == connection;
  }
  if (taken) return;  // a client says nothing after its request; extra messages are dropped
  std::optional<NetworkAgentRequest> request =
      static_cast<size_t>(got) <= sizeof message
          ? decodeNetworkAgentRequest(std::span<const uint8_t>(message, static_cast<size_t>(got)))
          : std::nullopt;
  // Only sends the refusal. Where the connection must end as well, drop is called after it.
  auto refuseAndDrop = [&](NetworkAgentRefusal reason) {
    std::lock_guard<std::mutex> sendLock(connection->sendMutex);
    agentSendWithDescriptor(connection->fd.get(), encodeNetworkAgentRefusal(reason), -1);
  };
  if (!request) {
    QLWarn(kAgentSocketLog, "Refusing a malformed nexus request from pid %d", static_cast<int64_t>(connection->path->pid));
    refuseAndDrop(NetworkAgentRefusal::malformed);
    // The connection was never filed in clients_, so this drop sends the agent no close.
    drop(connection);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (clients_.count(request->clientUUID)) {
    // Unlocked here because drop locks mutex_ again, which would deadlock.
    lock.unlock();
    QLWarn(kAgentSocketLog, "Refusing a second nexus request for client %@", nexusUUIDString(request->clientUUID));
    refuseAndDrop(NetworkAgentRefusal::duplicateClient);
    drop(connection);
    return;
  }
  // Filled in under the same lock as the clients_ entry, so copyClientPath cannot find a client
  // whose request is still blank.
  connection->path->request = *request;
  clients_[request->clientUUID] = connection;
  // Released before the agent is asked, as it may call copyClientPath or sendAssignNexusData from
  // inside the request.
  lock.unlock();
  std::shared_ptr<NetworkAgent> agent = agent_.lock();
  // A refused client stays in clients_, so its UUID counts as a duplicate until it closes its
  // connection.
  if (!agent || !agent->requestNexusWithOptions(NetworkAgentOptions{request->clientUUID})) {
    refuseAndDrop(NetworkAgentRefusal::refused);
  }
}

void SocketNetworkAgentRegistration::drop(const std::shared_ptr<Connection>& connection) {
  connection->source.reset();
  // `connection` refers to the caller's own pointer, not to this map entry, so the object outlives
  // the erase.
  connections_.erase(connection->fd.get());
  std::optional<NexusUUID> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second == connection) {
        client = it->first;
        clients_.erase(it);
        break;
      }
    }
  }
  // Empty when no request was taken. The client has already left clients_, so the agent no longer
  // finds its path during the close.
  if (client) {
    if (std::shared_ptr<NetworkAgent> agent = agent_.lock()) agent->closeNexusWithOptions(NetworkAgentOptions{*client});
  }
}

std::optional<NetworkAgentClientPath> SocketNetworkAgentRegistration::copyClientPath(const NexusUUID& clientUUID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = clients_.find(clientUUID);
  if (found == clients_.end()) return std::nullopt;
  return found->second->path;
}

bool SocketNetworkAgentRegistration::sendAssignNexusData(const NexusUUID& clientUUID, const NexusAssignment& assignment,
                                                         hvx::UniqueFd clientEnd) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = clients_.find(clientUUID);
    if (found == clients_.end()) return false;
    // This copy keeps the connection and its descriptor open if drop runs on the main queue during
    // the send, which happens without mutex_.
    connection = found->second;
  }
  std::lock_guard<std::mutex> sendLock(connection->sendMutex);
  return agentSendWithDescriptor(connection->fd.get(), encodeNexusAssignment(assignment), clientEnd.get());
}

}  // namespace platform
