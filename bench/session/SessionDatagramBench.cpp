// 200- and 1200-byte datagrams from A's client channel ("session:<ID>") to B's through two
// started halvixd processes holding a session through a started hvx-relayd (allocated through
// hvx-pushd's relay service), against three baselines measured in the same run: raw UDP between
// two loopback sockets, a raw relay loop (a forked process that takes each datagram with
// recvfrom and passes it on with sendto), and the same datagrams through the relay alone between
// two raw relay clients bound to one relay session. Every path has the same thread layout: the benchmark's
// thread sends, one receiving thread takes each datagram and stamps its arrival.
//
// Each benchmark sends bounded pings (one datagram at a time, waited for at the receiver) for the
// one-way latency p50/p99, then a bounded windowed burst for the packets per second. After the
// run the program prints each path's figures as ratios to the two baselines.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/client/NexusClientChannel.h"
#include "platform/guid/StringGUID.h"
#include "bench/support/RelayAllocBind.h"
#include "bench/support/SessionBenchClient.h"
#include "tests/e2e/SessionHarness.h"
#include "tests/support/RelayTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionBenchPings = 300;          // latency samples per path and size
constexpr int kSessionBenchBurst = 2000;         // datagrams of the packets-per-second burst
constexpr int kSessionBenchWindow = 16;          // datagrams in flight during the burst
constexpr double kSessionBenchPingSeconds = 1;   // a ping not arrived by then counts as lost
constexpr double kSessionBenchBurstSeconds = 5;  // the burst's bound
constexpr double kSessionBenchSetUpSeconds = 60;
constexpr int kSessionBenchLoopSeconds = 120;  // the raw relay loop's own bound

// One way for datagrams: the sending side's write and the receiving side's next datagram.
class SessionBenchPath {
 public:
  virtual ~SessionBenchPath() = default;
  // Called on the benchmark's thread while the receiving thread is inside receive(), so an
  // implementation has to allow the two at once. False means the datagram is not counted as sent.
  virtual bool send(const std::vector<uint8_t>& bytes) = 0;
  // Waits at most `milliseconds`. An empty result covers a timeout, a failed read and a datagram
  // without a usable payload alike; the receiving thread just asks again.
  virtual std::optional<std::vector<uint8_t>> receive(int milliseconds) = 0;
};

sockaddr_in sessionBenchLoopbackAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds `fd` to a free loopback port → the address it got.
std::optional<sockaddr_in> sessionBenchBindLoopback(int fd) {
  sockaddr_in address = sessionBenchLoopbackAddress();
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return address;
}

// A UDP sender connected to the first hop and a receiving UDP socket on loopback.
class SessionBenchSocketPath : public SessionBenchPath {
 public:
  bool send(const std::vector<uint8_t>& bytes) override {
    return ::send(from_.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  std::optional<std::vector<uint8_t>> receive(int milliseconds) override {
    pollfd watched{to_.get(), POLLIN, 0};
    if (::poll(&watched, 1, milliseconds) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(2048);
    const ssize_t read = ::recv(to_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (read <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(read));
    return buffer;
  }

 protected:
  // The receiver's address once bound.
  std::optional<sockaddr_in> bindReceiver() {
    to_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    return sessionBenchBindLoopback(to_.get());
  }
  bool connectSender(const sockaddr_in& firstHop) {
    from_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    return ::connect(from_.get(), reinterpret_cast<const sockaddr*>(&firstHop), sizeof(firstHop)) == 0;
  }

 private:
  hvx::UniqueFd from_;
  hvx::UniqueFd to_;
};

class SessionBenchUDPPath : public SessionBenchSocketPath {
 public:
  static std::unique_ptr<SessionBenchUDPPath> make() {
    auto path = std::make_unique<SessionBenchUDPPath>();
    const std::optional<sockaddr_in> to = path->bindReceiver();
    if (!to || !path->connectSender(*to)) return nullptr;
    return path;
  }
};

// Through a raw relay loop: a forked process reads each datagram with recvfrom and writes it on
// with sendto, the least a process in the middle can do. The process ends when the path is
// destroyed, when the benchmark dies, or at its own bound.
class SessionBenchLoopPath : public SessionBenchSocketPath {
 public:
  static std::unique_ptr<SessionBenchLoopPath> make() {
    auto path = std::make_unique<SessionBenchLoopPath>();
    hvx::UniqueFd middle(::socket(AF_INET, SOCK_DGRAM, 0));
    const std::optional<sockaddr_in> middleAddress = sessionBenchBindLoopback(middle.get());
    const std::optional<sockaddr_in> to = path->bindReceiver();
    if (!middleAddress || !to || !path->connectSender(*middleAddress)) return nullptr;
    const pid_t parent = ::getpid();
    path->child_ = ::fork();
    if (path->child_ < 0) return nullptr;
    if (path->child_ == 0) forward(middle.get(), *to, parent);
    return path;
  }
  ~SessionBenchLoopPath() override {
    if (child_ <= 0) return;
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }

 private:
  // The child: recvfrom -> sendto until told to stop, orphaned, or past its bound.
  [[noreturn]] static void forward(int socket, const sockaddr_in& to, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    const timeval wake{0, 100 * 1000};  // so that the bound is looked at while nothing comes
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
    const auto deadline = Clock::now() + std::chrono::seconds(kSessionBenchLoopSeconds);
    uint8_t buffer[2048];
    while (Clock::now() < deadline) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t read = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (read < 0) continue;
      ::sendto(socket, buffer, static_cast<size_t>(read), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    ::_exit(0);
  }

  pid_t child_ = -1;
};

// Channel data between two raw UDP clients of one relay session.
class SessionBenchRelayPath : public SessionBenchPath {
 public:
  static std::unique_ptr<SessionBenchRelayPath> make(const hvx::test::RelayServerProcess& relay) {
    // Both clients bind to this one session, which is what makes the relay pass the data of one on
    // to the other.
    const std::optional<hvx::test::RelayServerProcess::Session> session = relay.makeSession(StringGUID());
    if (!session) return nullptr;
    auto path = std::make_unique<SessionBenchRelayPath>();
    std::string error;
    path->from_ = hvx::test::RelayTestClient::connect(hvx::test::RelayTestClient::Transport::udp, relay.ports().udp, &error);
    path->to_ = hvx::test::RelayTestClient::connect(hvx::test::RelayTestClient::Transport::udp, relay.ports().udp, &error);
    if (!path->from_ || !path->to_) return nullptr;
    const std::optional<uint16_t> channel = hvx::bench::relayAllocBind(*path->from_, *session);
    // Only the sender's channel is kept, as send() puts it in the header. The receiving client has
    // to bind too, but its number is not needed: receive() drops the header without reading it.
    if (!channel || !hvx::bench::relayAllocBind(*path->to_, *session)) return nullptr;
    path->channel_ = *channel;
    return path;
  }
  bool send(const std::vector<uint8_t>& bytes) override {
    // Four header bytes go before the payload: the channel, then the payload's length, both high
    // byte first. A 1200-byte datagram (0x04B0) has the length bytes 04 B0, a 200-byte one 00 C8.
    std::vector<uint8_t> packet{static_cast<uint8_t>(channel_ >> 8), static_cast<uint8_t>(channel_),
                                static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    return from_->send(packet, true);
  }
  std::optional<std::vector<uint8_t>> receive(int milliseconds) override {
    // The client takes seconds; the divisor is a floating-point number so that 20 ms becomes 0.02
    // and not an integer 0.
    std::optional<hvx::Data> got = to_->receive(milliseconds / 1000.0);
    // Anything shorter than the 4-byte header cannot hold a payload, and the iterator arithmetic
    // below would run past its end.
    if (!got || got->size() < 4) return std::nullopt;
    return std::vector<uint8_t>(got->begin() + 4, got->end());
  }

 private:
  std::unique_ptr<hvx::test::RelayTestClient> from_;
  std::unique_ptr<hvx::test::RelayTestClient> to_;
  uint16_t channel_ = 0;
};

// A's client channel of the session to B's, through both daemons and the relay.
class SessionBenchDaemonPath : public SessionBenchPath {
 public:
  SessionBenchDaemonPath(std::unique_ptr<platform::NexusClientChannel> from,
                         std::unique_ptr<platform::NexusClientChannel> to)
      : from_(std::move(from)), to_(std::move(to)) {}
  bool send(const std::vector<uint8_t>& bytes) override { return from_->send(bytes) == 0; }
  std::optional<std::vector<uint8_t>> receive(int milliseconds) override {
    std::optional<platform::NexusClientChannel::Datagram> datagram = to_->receive(milliseconds);
    if (!datagram || datagram->data.empty()) return std::nullopt;  // none, or an event's metadata alone
    return std::move(datagram->data);
  }

 private:
  // The path owns both channels, so they live as long as it does and nobody else reads from them
  // while a benchmark runs.
  std::unique_ptr<platform::NexusClientChannel> from_;
  std::unique_ptr<platform::NexusClientChannel> to_;
};

// Two daemons, the servers and the relay, with a session from A to B whose channels are bound.
struct SessionBenchWorld {
  hvx::bench::SessionBenchDaemons daemons;
  std::unique_ptr<SessionBenchDaemonPath> path;

  SessionBenchWorld() {
    if (!daemons.start()) return;
    std::optional<std::vector<hvx::bench::SessionBenchChannels>> sessions =
        hvx::bench::setUpBenchSessions(daemons, 1, kSessionBenchSetUpSeconds);
    if (!sessions) return;
    path = std::make_unique<SessionBenchDaemonPath>(std::move(sessions->front().a), std::move(sessions->front().b));
  }
};

SessionBenchWorld& sessionBenchWorld() {
  // Built on the first call and then shared by the relay baseline and the daemon benchmark, for
  // both sizes. A run filtered to the UDP baseline starts no daemons. A failed set-up is kept as
  // well and is not tried again.
  static SessionBenchWorld world;
  return world;
}

// What one path measured for one size.
struct SessionBenchFigures {
  double packetsPerSecond = 0;
  double p50Microseconds = 0;
  double p99Microseconds = 0;
};
// Keyed by path name and datagram size, for example {"relay", 1200}; the table printed at the end
// pairs the paths through these keys.
std::map<std::pair<std::string, int64_t>, SessionBenchFigures>& sessionBenchResults() {
  static std::map<std::pair<std::string, int64_t>, SessionBenchFigures> results;
  return results;
}

// The receiving thread: stamps each datagram's arrival under its sequence number (its first 4
// bytes).
class SessionBenchReceiver {
 public:
  SessionBenchReceiver(SessionBenchPath& path, size_t slots) : path_(path), arrivals_(slots) {
    // Started in the body rather than the initializer list, so every member the loop uses, the
    // stop flag included, exists before the thread runs.
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 20 ms bound is how the thread gets to look at `stop_`; it also limits how long the
        // destructor waits in join().
        std::optional<std::vector<uint8_t>> got = path_.receive(20);
        if (!got || got->size() < 4) continue;
        // Reads the number high byte first, as sessionBenchDatagram() writes it: 00 00 01 2C gives
        // 256 + 44 = 300.
        const uint32_t sequence = (uint32_t{(*got)[0]} << 24) | (uint32_t{(*got)[1]} << 16) |
                                  (uint32_t{(*got)[2]} << 8) | (*got)[3];
        std::lock_guard<std::mutex> lock(mutex_);
        // The check keeps a stray number from writing outside the table. `received_` counts
        // datagrams and not distinct numbers, so it also rises for one without a slot.
        if (sequence < arrivals_.size()) arrivals_[sequence] = Clock::now();
        ++received_;
        changed_.notify_all();
      }
    });
  }
  ~SessionBenchReceiver() {
    // The flag has to be set before the join, or the loop would not end. The join in turn has to
    // finish before the members and the borrowed path go away.
    stop_ = true;
    thread_.join();
  }
  // Waits (bounded) until `sequence` arrived; its arrival.
  std::optional<Clock::time_point> waitFor(uint32_t sequence, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so a datagram that arrived before this call
    // is found at once. `sequence` has to be below the slot count, as it is used as an index
    // unchecked.
    changed_.wait_for(lock, std::chrono::milliseconds(static_cast<int>(seconds * 1000)),
                      [&] { return arrivals_[sequence].has_value(); });
    // Still empty when the time ran out, which the caller takes as a lost ping.
    return arrivals_[sequence];
  }
  // Waits (bounded) until fewer than `window` of `sent` are outstanding.
  bool waitForRoom(uint64_t sent, uint64_t window, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `sent` has to be on the same scale as `received_`, which also counts the pings. With 300
    // pings received, 20 burst datagrams sent and 5 of them back, 320 - 305 = 15 is below 16 and
    // the next may go.
    return changed_.wait_until(lock, deadline, [&] { return sent - received_ < window; });
  }
  uint64_t received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  SessionBenchPath& path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Clock::time_point>> arrivals_;
  uint64_t received_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `size` has to be at least 4 to hold the sequence number; the rest is constant filler.
std::vector<uint8_t> sessionBenchDatagram(uint32_t sequence, size_t size) {
  std::vector<uint8_t> bytes(size, 0x5A);
  bytes[0] = static_cast<uint8_t>(sequence >> 24);
  bytes[1] = static_cast<uint8_t>(sequence >> 16);
  bytes[2] = static_cast<uint8_t>(sequence >> 8);
  bytes[3] = static_cast<uint8_t>(sequence);
  return bytes;
}

void runSessionBenchPath(benchmark::State& state, const std::string& name, SessionBenchPath& path) {
  const size_t size = static_cast<size_t>(state.range(0));
  SessionBenchFigures figures;
  for (auto _ : state) {
    // The pings use slots 0 to 299 and the burst 300 to 2299, so no number is used twice in a
    // pass. The receiver lives for one pass, and its destructor ends the thread on the early
    // return too, so the path has one reader at a time.
    SessionBenchReceiver receiver(path, kSessionBenchPings + kSessionBenchBurst);
    std::vector<double> latencies;
    for (uint32_t sequence = 0; sequence < kSessionBenchPings; ++sequence) {
      const Clock::time_point sent = Clock::now();
      // A refused send leaves no latency sample, so it counts as lost just like a ping that does
      // not arrive in time.
      if (!path.send(sessionBenchDatagram(sequence, size))) continue;
      const std::optional<Clock::time_point> arrived = receiver.waitFor(sequence, kSessionBenchPingSeconds);
      if (arrived) latencies.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
    }
    // With fewer than 150 samples nothing is stored in the results, so the ratios leave this path
    // out. The check also makes sure the vector is not empty when it is indexed below.
    if (latencies.size() < kSessionBenchPings / 2) {
      state.SkipWithError("most pings were lost");
      return;
    }
    std::sort(latencies.begin(), latencies.end());
    // With all 300 samples these are the sorted entries 150 and 297; with 150 samples, 75 and 148.
    // Both indices stay below the size for every non-empty vector.
    figures.p50Microseconds = latencies[latencies.size() / 2];
    figures.p99Microseconds = latencies[latencies.size() * 99 / 100];
    // The burst, kept to a window so that no queue on the way overflows.
    const uint64_t before = receiver.received();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::milliseconds(static_cast<int>(kSessionBenchBurstSeconds * 1000));
    uint64_t sent = 0;
    for (uint32_t i = 0; i < kSessionBenchBurst && Clock::now() < deadline; ++i) {
      // `before` is added since the receiver's count goes on from the pings. A false result means
      // the deadline passed with the window still full, and the burst ends short.
      if (!receiver.waitForRoom(before + sent, kSessionBenchWindow, deadline)) break;
      // Counts accepted sends only. A refused one uses up its sequence number but is not waited
      // for.
      if (path.send(sessionBenchDatagram(kSessionBenchPings + i, size))) ++sent;
    }
    // A window of 1 is met only when nothing is outstanding, so this waits for the last datagrams,
    // within the burst's own deadline. The time it takes is part of the rate.
    receiver.waitForRoom(before + sent, 1, deadline);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.packetsPerSecond = static_cast<double>(receiver.received() - before) / seconds;
    // Lost pings plus lost burst datagrams: 298 samples of 300, and 1999 received of 2000 sent,
    // give 2 + 1 = 3.
    state.counters["lost"] = static_cast<double>(kSessionBenchPings - latencies.size() + sent -
                                                 (receiver.received() - before));
  }
  state.counters["pps"] = figures.packetsPerSecond;
  state.counters["p50_us"] = figures.p50Microseconds;
  state.counters["p99_us"] = figures.p99Microseconds;
  sessionBenchResults()[{name, state.range(0)}] = figures;
}

void SessionDatagrams(benchmark::State& state) {
  SessionBenchWorld& world = sessionBenchWorld();
  if (!world.path) {
    state.SkipWithError(world.daemons.error.c_str());
    return;
  }
  const int64_t before = hvx::bench::relayedChannelData(world.daemons.harness.relayServer());
  runSessionBenchPath(state, "daemons", *world.path);
  // Every datagram must have crossed the relay, not a path of the daemons' own.
  const int64_t relayed = hvx::bench::relayedChannelData(world.daemons.harness.relayServer()) - before;
  state.counters["relayed"] = static_cast<double>(relayed);
  if (relayed < kSessionBenchPings) state.SkipWithError("the datagrams did not go through the relay");
}

void SessionDatagrams_BaselineRelay(benchmark::State& state) {
  SessionBenchWorld& world = sessionBenchWorld();
  std::unique_ptr<SessionBenchRelayPath> path = SessionBenchRelayPath::make(world.daemons.harness.relayServer());
  if (!path) {
    state.SkipWithError("the raw relay clients did not bind");
    return;
  }
  const int64_t before = hvx::bench::relayedChannelData(world.daemons.harness.relayServer());
  runSessionBenchPath(state, "relay", *path);
  state.counters["relayed"] =
      static_cast<double>(hvx::bench::relayedChannelData(world.daemons.harness.relayServer()) - before);
}

// A baseline of this program's own sockets: `name` in the ratios, `failure` when it cannot start.
void runSessionBenchSocketBaseline(benchmark::State& state, const std::string& name,
                                   std::unique_ptr<SessionBenchSocketPath> path, const char* failure) {
  if (!path) {
    state.SkipWithError(failure);
    return;
  }
  runSessionBenchPath(state, name, *path);
}

void SessionDatagrams_BaselineLoop(benchmark::State& state) {
  runSessionBenchSocketBaseline(state, "loop", SessionBenchLoopPath::make(), "the raw relay loop did not start");
}

void SessionDatagrams_BaselineUDP(benchmark::State& state) {
  runSessionBenchSocketBaseline(state, "udp", SessionBenchUDPPath::make(), "no loopback UDP sockets");
}

BENCHMARK(SessionDatagrams_BaselineUDP)->Arg(200)->Arg(1200)->Iterations(1)->UseRealTime();
// Forked before the daemons and the relay start, while this process has one thread.
BENCHMARK(SessionDatagrams_BaselineLoop)->Arg(200)->Arg(1200)->Iterations(1)->UseRealTime();
BENCHMARK(SessionDatagrams_BaselineRelay)->Arg(200)->Arg(1200)->Iterations(1)->UseRealTime();
BENCHMARK(SessionDatagrams)->Arg(200)->Arg(1200)->Iterations(1)->UseRealTime();

void printSessionBenchRatios() {
  const auto& results = sessionBenchResults();
  for (const int64_t size : {200, 1200}) {
    const auto daemons = results.find({"daemons", size});
    if (daemons == results.end()) continue;
    for (const char* baseline : {"udp", "loop", "relay"}) {
      const auto base = results.find({baseline, size});
      if (base == results.end() || base->second.packetsPerSecond <= 0 || base->second.p50Microseconds <= 0) continue;
      std::printf("SessionDatagrams/%lld vs %-5s pps %.2fx  p50 %.2fx  p99 %.2fx\n", static_cast<long long>(size),
                  baseline, daemons->second.packetsPerSecond / base->second.packetsPerSecond,
                  daemons->second.p50Microseconds / base->second.p50Microseconds,
                  daemons->second.p99Microseconds / std::max(base->second.p99Microseconds, 1e-9));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Comes after all benchmarks have run, because each ratio needs the figures of two of them.
  printSessionBenchRatios();
  benchmark::Shutdown();
  return 0;
}
