/*
 * Implements a radio device that talks to the simulator over a Unix stream socket, and helpers for
 * the pipe ends it is handed. Outgoing messages are encoded and written without blocking, with a
 * poll whenever the socket is full. Incoming bytes and descriptors go through readSome() into the
 * message reader and from there into the inbox, which waitForMessage() searches. Waits share
 * RadioWaitBudget, and once ended_ is set nothing more is read, though the inbox can still be
 * searched.
 */
#include "tests/support/RadioTestDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unixsocket/DirectorySocketAddress.h"

namespace hvx::test {

// A wait's bound, counted in quiet poll spells rather than read from a clock (a test's clock may
// be virtual): each spell without the awaited readiness uses kSpellMs of it; arrivals are bounded
// too, so a peer that keeps sending cannot hold a wait open.
struct RadioWaitBudget {
  static constexpr int kSpellMs = 50;
  static constexpr int kMaxArrivals = 1000000;
  // Milliseconds of silence left. A wait of 0.12 s starts at 120 and goes to 70, 20 and -30, so it
  // lasts three spells; the default 10 s gives 200.
  int quietMs;
  int arrivals = 0;
  explicit RadioWaitBudget(double seconds) : quietMs(static_cast<int>(seconds * 1000)) {}
  bool spent() const { return quietMs <= 0 || arrivals >= kMaxArrivals; }
};

namespace {

// Waits for `events` on `fd`; false once the budget is spent.
bool waitFd(int fd, short events, RadioWaitBudget& budget) {
  while (!budget.spent()) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, RadioWaitBudget::kSpellMs);
    // Poll also reports a hang-up or socket error as ready, whatever was asked for. The caller
    // learns which it was from its next send or receive.
    if (ready > 0) {
      ++budget.arrivals;
      return true;
    }
    // Only a full quiet spell is charged. A poll interrupted by a signal is repeated at no cost,
    // and any other poll error ends the wait.
    if (ready == 0) budget.quietMs -= RadioWaitBudget::kSpellMs;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

std::unique_ptr<RadioTestDevice> RadioTestDevice::connectRaw(const std::filesystem::path& socket) {
  platform::DirectorySocketAddress address(socket.parent_path(), socket.filename().string());
  if (!address.valid()) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it and the object is made with
  // new here.
  std::unique_ptr<RadioTestDevice> device(new RadioTestDevice());
  device->fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!device->fd_ || ::connect(device->fd_.get(), address.address(), address.length()) != 0) return nullptr;
  return device;
}

// The steps follow the protocol's order: hello, its answer, then the first radio state. That state
// event is taken out of the inbox here, so a test's later wait for one sees only newer events.
std::unique_ptr<RadioTestDevice> RadioTestDevice::connect(const std::filesystem::path& socket,
                                                          const std::string& identifier, std::string* error) {
  std::unique_ptr<RadioTestDevice> device = connectRaw(socket);
  if (!device) {
    *error = "cannot connect to " + socket.string();
    return nullptr;
  }
  if (!device->send(platform::radio::RadioHello{identifier})) {
    *error = "cannot send the hello";
    return nullptr;
  }
  std::optional<platform::radio::RadioHelloAnswer> answer = device->waitFor<platform::radio::RadioHelloAnswer>();
  if (!answer || !answer->accepted) {
    *error = answer ? answer->error.value_or("refused") : "no hello answer";
    return nullptr;
  }
  // Takes the identifier as the server's answer gives it, which may be written differently from
  // the argument.
  device->identifier_ = answer->identifier;
  if (!device->waitFor<platform::radio::RadioStateEvent>()) {
    *error = "no radio state after the hello";
    return nullptr;
  }
  return device;
}

// Tries the write first and polls only when the socket is full. One budget covers the whole
// buffer, and a false result can leave part of it already sent.
bool RadioTestDevice::sendBytes(const hvx::Data& bytes) {
  RadioWaitBudget until(kWaitSeconds);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
    } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd_.get(), POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool RadioTestDevice::send(const platform::radio::RadioMessage& message) {
  std::optional<hvx::Data> frame = platform::radio::encodeRadioFrame(message);
  return frame && sendBytes(*frame);
}

// True means that waiting may go on, not that a message came, so callers must check the budget
// themselves.
bool RadioTestDevice::readSome(RadioWaitBudget& until) {
  if (ended_) return false;
  if (!waitFd(fd_.get(), POLLIN, until)) return true;  // a time-out: the caller checks the clock
  std::vector<uint8_t> buffer(64 * 1024);
  platform::radio::RadioSocketRead read = platform::radio::readRadioSocket(fd_.get(), buffer);
  if (read.status == platform::radio::RadioSocketRead::Status::wouldBlock) return true;
  if (read.status != platform::radio::RadioSocketRead::Status::bytes) {
    ended_ = true;
    return false;
  }
  // Descriptors are handed over together with the bytes they arrived with, so that the reader can
  // attach them to their messages.
  reader_.append(std::span<const uint8_t>(buffer.data(), read.count), std::move(read.descriptors));
  for (;;) {
    Received received;
    const auto status = reader_.next(received.message, received.descriptor);
    if (status == platform::radio::RadioMessageReader::Status::needMore) return true;
    if (status == platform::radio::RadioMessageReader::Status::malformed) {
      ended_ = true;
      return false;
    }
    if (status == platform::radio::RadioMessageReader::Status::message) inbox_.push_back(std::move(received));
  }
}

std::optional<RadioTestDevice::Received> RadioTestDevice::waitForMessage(
    const std::function<bool(const platform::radio::RadioMessage&)>& match, double seconds) {
  RadioWaitBudget until(seconds);
  // Index of the first inbox entry not yet tested. With three entries that do not match it becomes
  // 3, and after the next read only entries from index 3 on are tested. The inbox is searched
  // before the budget is checked, so a wait of 0 seconds still finds a message that is already
  // there.
  size_t looked = 0;
  for (;;) {
    for (; looked < inbox_.size(); ++looked) {
      if (match(inbox_[looked].message)) {
        Received found = std::move(inbox_[looked]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(looked));
        return found;
      }
    }
    if (until.spent() || !readSome(until)) return std::nullopt;
  }
}

bool RadioTestDevice::holds(const std::function<bool(const platform::radio::RadioMessage&)>& match) const {
  for (const Received& received : inbox_) {
    if (match(received.message)) return true;
  }
  return false;
}

// Messages that arrive meanwhile are kept in the inbox. A stream that the reader finds malformed
// counts as ended too.
bool RadioTestDevice::waitForEnd(double seconds) {
  RadioWaitBudget until(seconds);
  while (!ended_ && !until.spent()) readSome(until);
  return ended_;
}

// Uses send rather than write, so `fd` must be a socket; an ordinary pipe descriptor makes it
// fail.
bool writeAllToPipe(int fd, const hvx::Data& bytes, double seconds) {
  RadioWaitBudget until(seconds);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
    } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd, POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<hvx::Data> readFromPipe(int fd, size_t count, double seconds) {
  RadioWaitBudget until(seconds);
  hvx::Data bytes(count);
  size_t got = 0;
  while (got < count) {
    // Asks for no more than what is still missing, so bytes after the first `count` stay in the
    // socket for a later read. On failure, those already taken are lost.
    const ssize_t read = ::recv(fd, bytes.data() + got, count - got, MSG_DONTWAIT);
    if (read > 0) {
      got += static_cast<size_t>(read);
    } else if (read < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd, POLLIN, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

bool pipeEnds(int fd, double seconds) {
  RadioWaitBudget until(seconds);
  uint8_t byte;
  for (;;) {
    // Reads and discards any data ahead of the end, so this belongs after the test has taken the
    // bytes it cares about.
    const ssize_t read = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (read < 0 && !waitFd(fd, POLLIN, until)) return false;
  }
}

}  // namespace hvx::test
