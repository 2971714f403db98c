/*
 * Measures method calls through a private dbus-daemon. start() launches the daemon on a socket in
 * a new temporary directory, then forks a child that connects, reports its unique bus name through
 * a pipe and answers calls. The parent addresses that name in run(), which sends one call at a
 * time and waits for its reply. Teardown follows the same dependency: the child's loop ends when
 * its bus connection does, so the daemon has to stop before the child is reaped.
 */
#include "bench/roundtrip/DBusCall.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/support/DBusWire.h"
#include "platform/runtime/Clock.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace hvx::bench::dbus;

// The answering child: returns a byte array of the size each call names, until the bus ends.
[[noreturn]] void serve(const std::string& socketPath, int nameFd) {
  BusConnection bus;
  if (!bus.open(socketPath)) ::_exit(1);
  const std::string name = bus.uniqueName() + "\n";
  // Written only after open() succeeded, so a name in the pipe means the child is on the bus. The
  // newline ends the parent's read.
  if (::write(nameFd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(1);
  ::close(nameFd);
  while (std::optional<Message> call = bus.read()) {
    // An "ay" body is a 4-byte length followed by the data, and the first four data bytes carry
    // the wanted answer size; hence at least 8 bytes, read at offset 4.
    if (call->type != kMethodCall || call->body.size() < 8) continue;
    uint32_t answerBytes;
    std::memcpy(&answerBytes, call->body.data() + 4, 4);
    if (answerBytes > kMaxMessageBytes) continue;
    MessageWriter reply(kMethodReturn, bus.nextSerial());
    reply.field(kFieldReplySerial, call->serial);
    reply.field(kFieldDestination, 's', call->sender);
    reply.field(kFieldSignature, 'g', "ay");
    if (!bus.writeAll(reply.finishWithByteArray(answerBytes, 0))) break;
  }
  ::_exit(0);
}

}  // namespace

struct DBusCall::Client {
  BusConnection bus;
};

DBusCall::DBusCall() : client_(std::make_unique<Client>()) {}

std::unique_ptr<DBusCall> DBusCall::start(std::string* why) {
  using hvx::bench::dbus::findProgram;
  const std::string program = findProgram("dbus-daemon");
  if (program.empty()) {
    *why = "dbus-daemon is not installed";
    return nullptr;
  }
  // Created before any resource, so that each early return below runs the destructor on whatever
  // has been set up so far.
  std::unique_ptr<DBusCall> call(new DBusCall());
  char name[] = "/tmp/hvx-dbus-bench-XXXXXX";
  if (!::mkdtemp(name)) {
    *why = "no temporary directory";
    return nullptr;
  }
  call->directory_ = name;
  const std::string socketPath = (call->directory_ / "bus").string();
  call->bus_ = std::make_unique<hvx::test::ChildProcess>(
      std::vector<std::string>{program, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socketPath,
                               "--print-address"},
      hvx::test::ChildProcess::Options{});
  // The printed address is the sign that the daemon is listening; the child and the client connect
  // only after it.
  if (!call->bus_->started() || !call->bus_->waitUntil([&] { return !call->bus_->lines().empty(); })) {
    *why = "dbus-daemon did not start";
    return nullptr;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
  call->server_ = ::fork();
  if (call->server_ == 0) {
    ::close(pipeFds[0]);
    serve(socketPath, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  std::string serverName;
  // Stops at the newline, at 256 characters or at end of file. A child that exits early, or a
  // failed fork, leaves the name empty, which the next check catches.
  for (char c; serverName.size() < 256 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n';) serverName.push_back(c);
  ::close(pipeFds[0]);
  if (serverName.empty() || !call->client_->bus.open(socketPath)) {
    *why = "cannot connect to the bus";
    return nullptr;
  }
  call->serverName_ = serverName;
  return call;
}

DBusCall::~DBusCall() {
  client_.reset();
  if (bus_ && bus_->started()) {
    bus_->deliver(SIGTERM);
    bus_->waitForExit();
  }
  bus_.reset();
  if (server_ > 0) ::waitpid(server_, nullptr, 0);  // it ends with the bus
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

double DBusCall::run(int count, size_t requestBytes, size_t answerBytes) {
  BusConnection& bus = client_->bus;
  const double start = platform::Clock::monotonicNow();
  for (int i = 0; i < count; ++i) {
    const uint32_t serial = bus.nextSerial();
    MessageWriter call(kMethodCall, serial);
    call.field(kFieldPath, 'o', "/bench");
    call.field(kFieldMember, 's', "Echo");
    call.field(kFieldDestination, 's', serverName_);
    call.field(kFieldSignature, 'g', "ay");
    // At least 4 bytes, to hold the answer size: a request of 1 byte is sent as 4, making the
    // 8-byte body serve() requires.
    const std::string bytes = call.finishWithByteArray(std::max<size_t>(requestBytes, 4),
                                                       static_cast<uint32_t>(answerBytes));
    if (!bus.writeAll(bytes) || !bus.replyTo(serial)) return -1;
  }
  return platform::Clock::monotonicNow() - start;
}
