#include "tools/hvxctl/SessionCommand.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/base/UniqueFd.h"
#include "platform/cli/ProgramUsage.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/client/NexusClientChannel.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/value/Uid.h"
#include "platform/value/Value.h"
#include "tools/hvxctl/ClientEndpointCommands.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"
#include "tools/hvxctl/SessionStreamFrames.h"

namespace hvxctl {

namespace {

constexpr double kSessionDefaultWaitSeconds = 120;  // past the session's 30 s connection time-out
constexpr double kSessionEndToldSeconds = 10;  // how long an ended call waits to be told
// Paces the loop while there is no data path. Once there is one, events are only polled and the
// equal 20 ms wait on the data path sets the pace.
constexpr double kSessionEventPollSeconds = 0.02;
constexpr int kSessionDataPollMilliseconds = 20;
// The room for one recv. On a datagram socket the part of a message beyond it is cut off; on a
// stream it only limits how much is read at a time.
constexpr size_t kSessionSocketDatagramBytes = 2000;
constexpr int kSessionStreamSendMilliseconds = 1000;  // a frame's bytes all written within it
constexpr const char* kSessionInvitationSelector =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";

// Metadata field types of the session's client channel.
constexpr uint8_t kSessionFieldPacketLinkID = 1;
constexpr uint8_t kSessionFieldLinkConnected = 2;

using SessionArguments = std::map<std::string, std::string>;

// Splits at the first equals sign, so "to=a=b" gives the key "to" with "a=b". An empty value is
// kept, an empty key is refused, and a repeated key keeps its last value. Keys are not checked
// against a list, so an unknown one has no effect.
std::optional<SessionArguments> sessionParseArguments(const std::vector<std::string>& texts, std::string* error) {
  SessionArguments parsed;
  for (const std::string& text : texts) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "\"" + text + "\" is not KEY=VALUE";
      return std::nullopt;
    }
    parsed[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return parsed;
}

// A value that is not a string reads as empty, so callers can compare it without a check of their
// own.
std::string sessionString(const hvx::Value& value) { return value.stringValue() ? *value.stringValue() : ""; }

// The data path of a started session: the client channel with metadata, or the socket handed over.
class SessionDataPath {
 public:
  static std::unique_ptr<SessionDataPath> channel(const std::filesystem::path& root, const std::string& uniqueID,
                                                  std::string* error) {
    // The session is named by the host text alone; both UUIDs are drawn anew for each attempt.
    platform::NetworkAgentRequest request;
    request.clientUUID = platform::randomNexusUUID();
    request.processUUID = platform::randomNexusUUID();
    request.host = "session:" + uniqueID;
    request.port = 1;      // every datagram carries its metadata
    request.dataMode = 2;  // a datagram channel
    platform::NexusClientChannel::Connected connected =
        platform::NexusClientChannel::connect(root / "run" / "client-channel-agent", request);
    if (!connected.channel) {
      *error = connected.error.empty() ? "refused" : connected.error;
      return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    auto path = std::unique_ptr<SessionDataPath>(new SessionDataPath());
    path->channel_ = std::move(connected.channel);
    return path;
  }
  // A stream socket (the reliable transport's flow) carries its datagrams framed
  // (SessionStreamFrames.h); any other keeps one datagram a message.
  static std::unique_ptr<SessionDataPath> socket(hvx::UniqueFd fd) {
    auto path = std::unique_ptr<SessionDataPath>(new SessionDataPath());
    int type = 0;
    socklen_t length = sizeof type;
    // The socket's own type decides the framing, so the caller need not say which kind it got. If
    // the type cannot be read, the socket is treated as one that keeps message bounds.
    path->streamed_ = ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    path->socket_ = std::move(fd);
    return path;
  }

  bool send(const std::string& text) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The channel comes first because socket_ is empty whenever channel_ is set.
    if (channel_) return channel_->send(bytes) == 0;
    if (streamed_) {
      // A text too long for the two-byte length has no frame, and then nothing is written.
      const std::optional<std::string> frame = sessionStreamFrame(text);
      return frame && sendWhole(*frame);
    }
    // A full socket fails at once instead of stalling the event loop, and a closed peer gives an
    // error instead of SIGPIPE. A datagram goes whole or not at all, so one call is enough.
    return ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
  }

  bool streamed() const { return streamed_; }

  // The next datagram within `milliseconds`, printing the link events its metadata carries.
  // `linkID` is the datagram's link (0 when its metadata names none).
  std::optional<std::string> receive(int milliseconds, int* linkID) {
    *linkID = 0;
    if (channel_) {
      std::optional<platform::NexusClientChannel::Datagram> datagram = channel_->receive(milliseconds);
      if (!datagram) return std::nullopt;
      readMetadata(datagram->metadata, linkID);
      // The event has been printed by now, so the next datagram is taken only if it is already
      // there. That call sets linkID back to 0, so a link named beside an event does not stick to
      // a later datagram.
      if (datagram->data.empty()) return receive(0, linkID);  // metadata only: an event
      return std::string(datagram->data.begin(), datagram->data.end());
    }
    if (streamed_) {
      // One read may have brought several frames. They must be handed out before polling, since
      // poll knows nothing of bytes already taken off the socket.
      if (std::optional<std::string> framed = frames_.next()) return framed;
      if (streamEnded_) {
        ::poll(nullptr, 0, milliseconds);  // nothing more comes: no busy loop until the end is told
        return std::nullopt;
      }
    }
    pollfd watched{socket_.get(), POLLIN, 0};
    // A time-out and an interrupted poll both count as nothing received; the caller's loop comes
    // round again.
    if (::poll(&watched, 1, milliseconds) <= 0) return std::nullopt;
    std::vector<char> buffer(kSessionSocketDatagramBytes);
    const ssize_t read = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (!streamed_) {
      if (read <= 0) return std::nullopt;
      return std::string(buffer.data(), static_cast<size_t>(read));
    }
    // Zero is the peer's orderly close. EAGAIN and EINTR leave the stream open, and other errors
    // end it for good.
    if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) {
      streamEnded_ = true;
      // The whole frames were handed out before this read, so bytes still pending can only be the
      // start of an unfinished datagram.
      std::printf("stream closed%s\n", frames_.pendingBytes() ? " inside a datagram" : "");
      std::fflush(stdout);
    }
    if (read > 0) frames_.append(buffer.data(), static_cast<size_t>(read));
    // This may still be none when the read brought only part of a frame; the rest is joined to it
    // by a later call.
    return frames_.next();
  }

  // Whether datagrams can go: a socket at once, the channel once a link of the session connected
  // (what is written before goes nowhere).
  bool ready() const { return !channel_ || linksConnected_ > 0; }

  void close() {
    if (channel_) channel_->close();
    socket_.reset();
  }

 private:
  SessionDataPath() = default;

  // Writes all of `bytes` on the stream socket, waiting for room at most a bounded time.
  bool sendWhole(const std::string& bytes) {
    // A stream may take only part of the bytes, so the offset moves on by what was written. The
    // deadline is set once and covers the whole frame, not each piece.
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionStreamSendMilliseconds);
    while (sent < bytes.size()) {
      const ssize_t wrote = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) {
        sent += static_cast<size_t>(wrote);
        continue;
      }
      // A full socket or an interrupted call is tried again while time is left; other errors give
      // up at once.
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Sleeps until the socket has room, for no longer than what remains of the deadline. The
      // poll result is not needed, because the next send shows whether there was room.
      pollfd watched{socket_.get(), POLLOUT, 0};
      ::poll(&watched, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  // Walks fields made of a type byte, a two-byte big-endian length and the value. For the bytes 01
  // 00 01 05 the type is 1 and the length 1, so linkID becomes 5 and the walk moves from 0 to 4.
  // Types it does not know are stepped over by their length.
  void readMetadata(const std::vector<uint8_t>& metadata, int* linkID) {
    size_t at = 0;
    while (at + 3 <= metadata.size()) {
      const uint8_t type = metadata[at];
      const size_t length = (size_t{metadata[at + 1]} << 8) | metadata[at + 2];
      // A field that claims more bytes than are left ends the walk before its value is touched;
      // the fields read before it still count.
      if (at + 3 + length > metadata.size()) return;
      const uint8_t* value = metadata.data() + at + 3;
      if (type == kSessionFieldPacketLinkID && length == 1) *linkID = value[0];
      if (type == kSessionFieldLinkConnected && length >= 1) {
        std::printf("link-connected %d\n", value[0]);
        std::fflush(stdout);
        ++linksConnected_;
      }
      at += 3 + length;
    }
  }

  // One of channel_ and socket_ is in use, chosen by the factory that made the object; the other
  // stays empty.
  std::unique_ptr<platform::NexusClientChannel> channel_;
  hvx::UniqueFd socket_;
  bool streamed_ = false;
  // Once set, receive no longer polls the socket, because at the end of a stream poll reports it
  // readable immediately each time.
  bool streamEnded_ = false;
  SessionStreamFrameReader frames_;
  // Counts link-connected fields and never goes down, so ready() stays true after the first link.
  int linksConnected_ = 0;
};

// Packs a selector and its arguments under the call keys. True means only that the message was
// sent; what the daemon makes of it arrives later as events.
bool sessionRequest(hvx::client::BlockingServiceConnection& connection, const std::string& selector,
                    hvx::Value::Array arguments) {
  hvx::ValueDictionary message;
  message.set(hvx::kCallSelectorKey, hvx::Value(selector));
  message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
  return connection.send(platform::IpcMessage(std::move(message)));
}

// Hands one end of a new datagram socket pair in for the session (a raw client socket, as a
// screen-sharing client gives its socket to the daemon); the other end, or none.
hvx::UniqueFd sessionHandInSocket(hvx::client::BlockingServiceConnection& connection, const std::string& uniqueID) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  // Owned from here on, so the early return after a failed send closes this end too.
  hvx::UniqueFd kept(ends[0]);
  platform::IpcMessage message{hvx::ValueDictionary{}};
  // The message takes over the other end, and the uid stands for that descriptor in the body under
  // "object".
  const hvx::Uid uid = message.addDescriptor(hvx::UniqueFd(ends[1]));
  const hvx::ValueDictionary context{{"object-type", hvx::Value("socket")},
                                     {"socket-type", hvx::Value("session-socket")},
                                     {"sessionID", hvx::Value(uniqueID)},
                                     {"raw-socket", hvx::Value(true)}};
  message.body().set("brask-object", hvx::Value(true));
  message.body().set("object", hvx::Value(uid));
  message.body().set("object-context", hvx::Value(context));
  if (!connection.send(std::move(message))) return {};
  return kept;
}

// One side of a session: the event loop both commands share.
class SessionClient {
 public:
  // The wait starts when the object is made, which both commands do after the set-up, so
  // connecting does not use it up. It is held in milliseconds: 2.5 seconds puts the deadline 2500
  // ms ahead.
  SessionClient(std::filesystem::path root, std::unique_ptr<hvx::client::BlockingServiceConnection> connection,
                double waitSeconds)
      : root_(std::move(root)),
        connection_(std::move(connection)),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(waitSeconds * 1000))) {}

  // Called for each event of the session (and each invitation) before the shared handling.
  std::function<void(const std::string& selector, const hvx::Value::Array& arguments)> onEvent;
  // Called for each datagram that arrives on the data path.
  std::function<void(const std::string& text)> onDatagram;
  // Called once the data path can carry datagrams.
  std::function<void()> onDataPath;
  // Called at each turn of the event loop once the data path was ready (about every 20 ms).
  std::function<void()> onTick;

  // Decides which events belong to this client. The calling side sets it before inviting; the
  // answering side leaves it empty until an invitation names a session.
  std::string uniqueID;
  hvx::client::BlockingServiceConnection& connection() { return *connection_; }
  // Null until a socket is handed in or the daemon hands the data path over.
  SessionDataPath* dataPath() { return dataPath_.get(); }

  // Hands a socket in (handin=yes): datagrams go once the session started.
  bool handIn() {
    hvx::UniqueFd kept = sessionHandInSocket(*connection_, uniqueID);
    if (kept.get() < 0) return false;
    dataPath_ = SessionDataPath::socket(std::move(kept));
    // A handed-in socket counts as ready at once, so this flag is what holds onDataPath back until
    // the session has started.
    waitsForStart_ = true;
    std::printf("handed in socket for %s\n", uniqueID.c_str());
    std::fflush(stdout);
    return true;
  }

  // After the client's own end: the daemon may not tell it the end, so the wait shortens to
  // `seconds` and its passing is no failure.
  void endWithin(double seconds) {
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // The deadline is only ever brought nearer: with 40 s left and 10 asked for it becomes 10 s,
    // with 4 s left it stays at 4.
    if (soon < deadline_) deadline_ = soon;
    endedByClient_ = true;
  }

  // Runs until the session ended or the wait passed: the exit status.
  int run() {
    while (std::chrono::steady_clock::now() < deadline_) {
      std::string error;
      std::optional<platform::IpcMessage> event =
          connection_->nextEvent(dataPath_ ? 0 : kSessionEventPollSeconds, &error);
      if (!event && !connection_->isConnected()) {
        std::fprintf(stderr, "hvxctl: session: the daemon closed the connection%s%s\n", error.empty() ? "" : ": ",
                     error.c_str());
        return kRefused;
      }
      if (event && handle(*event)) return kDone;
      if (dataPath_) {
        int linkID = 0;
        std::optional<std::string> text = dataPath_->receive(kSessionDataPollMilliseconds, &linkID);
        if (!readyTold_ && dataPath_->ready() && (!waitsForStart_ || started_)) {
          readyTold_ = true;
          if (onDataPath) onDataPath();
        } else if (readyTold_ && onTick) {
          onTick();
        }
        if (text) {
          ++received_;
          std::printf("received %llu link %d: %s\n", static_cast<unsigned long long>(received_), linkID, text->c_str());
          std::fflush(stdout);
          if (onDatagram) onDatagram(*text);
        }
      }
    }
    if (endedByClient_) {
      std::printf("ended (not told)\n");
      return kDone;
    }
    std::fprintf(stderr, "hvxctl: session: the session did not end within the wait\n");
    return kRefused;
  }

 private:
  // True once the session ended.
  bool handle(platform::IpcMessage& event) {
    const hvx::Value body(event.body());
    const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    const hvx::Value::Array arguments = body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (selector == "braskObject:objectContext:" && arguments.size() == 2) {
      // A hand-over for another session is ignored. False here, as below, keeps the loop running.
      if (arguments[1].get<std::string>("sessionID").value_or("") != uniqueID) return false;
      const std::optional<hvx::Uid> uid = arguments[0].uidValue();
      // Without a uid the descriptor stays empty, which makes openDataPath use the client channel.
      hvx::UniqueFd fd = uid ? event.takeDescriptor(*uid) : hvx::UniqueFd();
      openDataPath(std::move(fd));
      return false;
    }
    const std::string first = arguments.empty() ? "" : sessionString(arguments[0]);
    // An invitation carries its payload first, not the session ID, so it is let through by its
    // selector. The answering side's callback takes uniqueID from it.
    if (selector == kSessionInvitationSelector || first == uniqueID) {
      if (onEvent) onEvent(selector, arguments);
    }
    // The empty check matters before an invitation: an event without arguments gives an empty
    // first, which would otherwise match the unset uniqueID.
    if (first != uniqueID || uniqueID.empty()) return false;
    if (selector == "sessionAcceptReceived:fromID:withData:") std::printf("accepted\n");
    if (selector == "sessionDeclineReceived:fromID:withData:") std::printf("declined\n");
    if (selector == "sessionCancelReceived:fromID:withData:") std::printf("cancel-received\n");
    if (selector == "sessionEndReceived:fromID:withData:") std::printf("end-received\n");
    if (selector == "sessionStarted:") {
      started_ = true;
      std::printf("started\n");
    }
    std::fflush(stdout);
    if (selector == "sessionEnded:withReason:error:" && arguments.size() >= 2) {
      std::printf("ended %llu\n", static_cast<unsigned long long>(arguments[1].uint64Value().value_or(0)));
      std::fflush(stdout);
      if (dataPath_) dataPath_->close();
      return true;
    }
    return false;
  }

  void openDataPath(hvx::UniqueFd fd) {
    // The first data path stays. With a socket handed in, a later hand-over is dropped and its
    // descriptor closed as fd goes out of scope.
    if (dataPath_) return;
    std::string error;
    if (fd.get() >= 0) {
      dataPath_ = SessionDataPath::socket(std::move(fd));
      std::printf("handed over socket for %s (%s)\n", uniqueID.c_str(), dataPath_->streamed() ? "stream" : "datagram");
    } else {
      // On a refusal dataPath_ stays null and the loop goes on, so the session's end is still
      // heard and a further hand-over can try again.
      dataPath_ = SessionDataPath::channel(root_, uniqueID, &error);
      if (!dataPath_) {
        std::fprintf(stderr, "hvxctl: session: the channel session:%s was refused: %s\n", uniqueID.c_str(),
                     error.c_str());
        return;
      }
      std::printf("bound session:%s\n", uniqueID.c_str());
    }
    std::fflush(stdout);
  }

  std::filesystem::path root_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<SessionDataPath> dataPath_;
  uint64_t received_ = 0;
  bool endedByClient_ = false;
  bool readyTold_ = false;
  bool waitsForStart_ = false;
  bool started_ = false;
};

// Connects as a session client of `service` and waits for its set-up: null with `status`.
std::unique_ptr<hvx::client::BlockingServiceConnection> sessionConnect(const std::filesystem::path& root,
                                                                        const std::string& service, int* status) {
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      connectAndSetUp(root, {service}, status, kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  if (!connection) return nullptr;
  // Holds back the first session request until the daemon has reported the set-up complete.
  if (!printUntil(*connection, "setupCompleteWithInfo:", /*printResult=*/false)) {
    *status = kRefused;
    return nullptr;
  }
  return connection;
}

// Gives the default when wait= is absent and none when the text is not wholly a number above 0.
// "5s" stops at the "s" and is refused; an empty text reads as 0 and is refused as well.
std::optional<double> sessionWaitOf(const SessionArguments& arguments) {
  auto found = arguments.find("wait");
  if (found == arguments.end()) return kSessionDefaultWaitSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(found->second.c_str(), &end);
  if (!end || *end || !(seconds > 0)) return std::nullopt;
  return seconds;
}

int sessionCall(const std::filesystem::path& root, const SessionArguments& arguments) {
  const auto account = arguments.find("account");
  const auto service = arguments.find("service");
  const auto to = arguments.find("to");
  if (account == arguments.end() || service == arguments.end() || to == arguments.end()) {
    return platform::refuseCommandLine(hvxctlUsage(), "session call needs account=ID service=S to=DEST");
  }
  uint64_t count = 1;
  if (auto found = arguments.find("count"); found != arguments.end()) {
    char* end = nullptr;
    count = std::strtoull(found->second.c_str(), &end, 10);
    if (!end || *end || count == 0) return platform::refuseCommandLine(hvxctlUsage(), "session call: count=N needs a number above 0");
  }
  const bool cancel = arguments.count("cancel") && arguments.at("cancel") == "yes";
  const bool handIn = arguments.count("handin") && arguments.at("handin") == "yes";
  // hold=yes keeps the session up after the echoes, until it ends or the wait passes.
  const bool hold = arguments.count("hold") && arguments.at("hold") == "yes";
  const std::optional<double> wait = sessionWaitOf(arguments);
  if (!wait) return platform::refuseCommandLine(hvxctlUsage(), "session: wait=SECONDS needs a number above 0");
  // every=SECONDS (with hold=yes): one more datagram, numbered on, every SECONDS, as a call's
  // media keeps flowing.
  std::optional<double> every;
  if (auto found = arguments.find("every"); found != arguments.end()) {
    char* end = nullptr;
    every = std::strtod(found->second.c_str(), &end);
    if (!end || *end || !(*every >= 0.05 && *every <= 3600) || !hold) {
      return platform::refuseCommandLine(hvxctlUsage(),
                                         "session call: every=SECONDS needs hold=yes and 0.05 to 3600 seconds");
    }
  }

  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = sessionConnect(root, service->second, &status);
  if (!connection) return status;
  SessionClient client(root, std::move(connection), *wait);
  client.uniqueID = StringGUID();

  hvx::ValueDictionary configuration;
  configuration.set(std::string(HVXSessionAccountIDKey), hvx::Value(account->second));
  configuration.set(std::string(HVXSessionDestinationsKey), hvx::Value(hvx::Value::Array{hvx::Value(to->second)}));
  configuration.set(std::string(HVXSessionUniqueIDKey), hvx::Value(client.uniqueID));
  configuration.set(std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1}));
  configuration.set(std::string(HVXSessionClientID), hvx::Value("hvxctl"));
  if (!sessionRequest(client.connection(), "setupNewSessionWithConfiguration:", {hvx::Value(std::move(configuration))}) ||
      !sessionRequest(client.connection(), "sendInvitation:withOptions:",
                      {hvx::Value(client.uniqueID), hvx::Value(hvx::ValueDictionary{})}) ||
      (handIn && !client.handIn())) {
    std::fputs("hvxctl: session call: the request could not be sent\n", stderr);
    return kUnreachable;
  }
  std::printf("invited %s session %s\n", to->second.c_str(), client.uniqueID.c_str());
  std::fflush(stdout);

  bool cancelled = false;
  client.onEvent = [&](const std::string& selector, const hvx::Value::Array&) {
    if (cancel && !cancelled && selector == "session:invitationSentToTokens:shouldBreakBeforeMake:") {
      cancelled = sessionRequest(client.connection(), "cancelInvitation:", {hvx::Value(client.uniqueID)});
      std::printf("cancelled\n");
    }
  };
  uint64_t sent = 0;
  const auto sendNext = [&] {
    const std::string text = "datagram " + std::to_string(++sent);
    if (!client.dataPath()->send(text)) std::fprintf(stderr, "hvxctl: session call: %s was not sent\n", text.c_str());
  };
  using Clock = std::chrono::steady_clock;
  const Clock::duration pace =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every.value_or(0)));
  Clock::time_point nextPaced;
  client.onDataPath = [&] {
    for (uint64_t i = 1; i <= count; ++i) sendNext();
    nextPaced = Clock::now() + pace;
  };
  if (every) {
    client.onTick = [&] {
      if (Clock::now() < nextPaced) return;
      sendNext();
      nextPaced += pace;
    };
  }
  uint64_t echoed = 0;
  client.onDatagram = [&](const std::string&) {
    if (++echoed != count || hold) return;
    // With (empty) data: the END goes to the peer before the session ends.
    sessionRequest(client.connection(), "endSession:withData:", {hvx::Value(client.uniqueID), hvx::Value(hvx::Data{})});
    std::printf("ending\n");
    client.endWithin(kSessionEndToldSeconds);
  };
  return client.run();
}

// Needs no session ID up front: it connects, then waits in run() for an invitation to name one.
// The reply word is checked before connecting.
int sessionAnswer(const std::filesystem::path& root, const SessionArguments& arguments) {
  const auto service = arguments.find("service");
  if (service == arguments.end()) return platform::refuseCommandLine(hvxctlUsage(), "session answer needs service=S");
  const std::string reply = arguments.count("reply") ? arguments.at("reply") : "accept";
  if (reply != "accept" && reply != "decline" && reply != "none") {
    return platform::refuseCommandLine(hvxctlUsage(), "session answer: reply= takes accept, decline or none");
  }
  const std::optional<double> wait = sessionWaitOf(arguments);
  if (!wait) return platform::refuseCommandLine(hvxctlUsage(), "session: wait=SECONDS needs a number above 0");
  const bool handIn = arguments.count("handin") && arguments.at("handin") == "yes";

  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = sessionConnect(root, service->second, &status);
  if (!connection) return status;
  SessionClient client(root, std::move(connection), *wait);
  std::printf("answering on %s\n", service->second.c_str());
  std::fflush(stdout);
  client.onEvent = [&](const std::string& selector, const hvx::Value::Array& eventArguments) {
    // Only the first invitation is taken, since uniqueID is set from then on. The six arguments
    // follow the selector's parts, so index 2 is the session ID and index 4 the sender.
    if (selector != kSessionInvitationSelector || !client.uniqueID.empty() || eventArguments.size() != 6) return;
    client.uniqueID = sessionString(eventArguments[2]);
    std::printf("invited session %s from %s\n", client.uniqueID.c_str(), sessionString(eventArguments[4]).c_str());
    std::fflush(stdout);
    // With reply=none neither request is sent, but uniqueID is set, so the session's events are
    // still printed until it ends or the wait passes.
    if (reply == "accept") {
      sessionRequest(client.connection(), "acceptInvitation:", {hvx::Value(client.uniqueID)});
      if (handIn && !client.handIn()) std::fputs("hvxctl: session answer: the socket was not handed in\n", stderr);
    }
    if (reply == "decline") sessionRequest(client.connection(), "declineInvitation:", {hvx::Value(client.uniqueID)});
  };
  // The data path cannot be null here, because the datagram being echoed was just read from it.
  client.onDatagram = [&](const std::string& text) { client.dataPath()->send(text); };
  return client.run();
}

}  // namespace

// The first argument picks the side and the rest must be KEY=VALUE. Both sides share this parsing,
// so a malformed argument is refused in the same way, with the side's name in the message.
int runSessionCommand(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  if (arguments.empty() || (arguments[0] != "call" && arguments[0] != "answer")) {
    return platform::refuseCommandLine(hvxctlUsage(), "session needs call or answer");
  }
  std::string error;
  const std::optional<SessionArguments> parsed =
      sessionParseArguments(std::vector<std::string>(arguments.begin() + 1, arguments.end()), &error);
  if (!parsed) return platform::refuseCommandLine(hvxctlUsage(), "session " + arguments[0] + ": " + error);
  return arguments[0] == "call" ? sessionCall(root, *parsed) : sessionAnswer(root, *parsed);
}

}  // namespace hvxctl
