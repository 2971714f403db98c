// How a daemon's cost grows with its count of real-time sessions: 1, 10 and 100 sessions (or the
// counts HVX_BENCH_SESSIONS names) from A's client to B's through two started halvixd processes and
// a started hvx-relayd, each session with its own client channel on both sides, its own relay
// allocation and global link, as the daemons make them. The sessions accumulate: each step adds
// the sessions it lacks (all requested at once) and times their set-up, then measures:
//   - round trips with all sessions active: each session keeps one 200-byte datagram in flight
//     from A to B and back (B's client echoes it on the same session), for the p50/p99;
//   - round trips alone: the sessions take turns, one datagram in flight over all of them, so
//     that a cost per datagram that grows with the count of sessions shows without queueing;
//   - rate: the sessions share a window of 16 round trips in flight (each session at least one),
//     for the datagrams delivered to a client per second, over all sessions and per session;
//   - memory: both daemons' proportional set size over what it was before the first session,
//     per session and daemon;
//   - idle: both daemons' CPU time while the sessions carry nothing, per second, which shows
//     timers each session keeps.
// The program ends with the table and the growth from the fewest sessions to the most.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/client/NexusClientChannel.h"
#include "bench/support/ReadyLineProcess.h"
#include "bench/support/SessionBenchClient.h"
#include "tests/e2e/SessionHarness.h"
#include "tests/e2e/TwoDeviceHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kScalingDatagramBytes = 200;
constexpr int kScalingPingSamples = 300;       // round trips per step at least, spread over its sessions
constexpr int kScalingPingsPerSession = 5;     // and at least this many per session
constexpr int kScalingBurstRoundTrips = 2000;  // round trips of the rate phase at least
constexpr int kScalingBurstPerSession = 20;    // and at least this many per session
constexpr int kScalingWindow = 16;             // round trips in flight during the rate phase, over all sessions
                                               // (at least one per session)
constexpr double kScalingLostSeconds = 1;      // a datagram not back by then is lost
constexpr double kScalingPhaseSeconds = 10;    // each phase's bound
constexpr double kScalingSetUpSeconds = 120;   // the bound for one step's new sessions
constexpr double kScalingIdleSeconds = 1;     // the idle phase (well within the sessions' 15 s packet-loss watch)
constexpr int kScalingMaxSessions = 1000;      // the most HVX_BENCH_SESSIONS may ask for

// The session counts to measure: 1, 10 and 100, or those of HVX_BENCH_SESSIONS ("1,10,1000").
std::vector<int> scalingSessionCounts() {
  std::vector<int> counts;
  const char* asked = std::getenv("HVX_BENCH_SESSIONS");
  if (asked && *asked) {
    for (const char* at = asked; *at;) {
      char* end = nullptr;
      const long count = std::strtol(at, &end, 10);
      if (end == at) break;
      if (count > 0 && count <= kScalingMaxSessions) counts.push_back(static_cast<int>(count));
      at = *end == ',' ? end + 1 : end;
    }
  }
  if (counts.empty()) counts = {1, 10, 100};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

// A datagram: its session's index and its sequence number (big-endian), the rest 0x5A.
std::vector<uint8_t> scalingDatagram(uint16_t session, uint32_t sequence) {
  std::vector<uint8_t> bytes(kScalingDatagramBytes, 0x5A);
  bytes[0] = static_cast<uint8_t>(session >> 8);
  bytes[1] = static_cast<uint8_t>(session);
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
  return bytes;
}
uint16_t scalingDatagramSession(const std::vector<uint8_t>& bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
uint32_t scalingDatagramSequence(const std::vector<uint8_t>& bytes) {
  return uint32_t{bytes[2]} << 24 | uint32_t{bytes[3]} << 16 | uint32_t{bytes[4]} << 8 | bytes[5];
}

// An epoll set over channels, each known by its index.
class ScalingChannelPoll {
 public:
  ScalingChannelPoll() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  bool add(const platform::NexusClientChannel& channel, uint32_t index) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, channel.channelFd(), &event) == 0;
  }
  // The indices of the channels with something to read (none after `milliseconds`).
  std::vector<uint32_t> wait(int milliseconds) {
    epoll_event events[64];
    const int ready = ::epoll_wait(epoll_.get(), events, 64, milliseconds);
    std::vector<uint32_t> indices;
    for (int i = 0; i < ready; ++i) indices.push_back(events[i].data.u32);
    return indices;
  }

 private:
  hvx::UniqueFd epoll_;
};

// B's client: sends every datagram back on the session it came on, until stopped.
class ScalingEcho {
 public:
  explicit ScalingEcho(std::vector<std::unique_ptr<platform::NexusClientChannel>>& channels) : channels_(channels) {
    for (uint32_t i = 0; i < channels_.size(); ++i) poll_.add(*channels_[i], i);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const uint32_t index : poll_.wait(20)) {
          platform::NexusClientChannel& channel = *channels_[index];
          while (std::optional<platform::NexusClientChannel::Datagram> datagram = channel.receive(0)) {
            if (!datagram->data.empty()) channel.send(datagram->data);
          }
        }
      }
    });
  }
  ~ScalingEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<platform::NexusClientChannel>>& channels_;
  ScalingChannelPoll poll_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one step measured.
struct ScalingFigures {
  int sessions = 0;
  double setUpMillisecondsPerSession = 0;
  double p50Microseconds = 0;
  double p99Microseconds = 0;
  double aloneP50Microseconds = 0;
  double datagramsPerSecond = 0;
  double memoryKiBPerSession = 0;
  double idleCpuMillisecondsPerSecond = 0;
  int64_t lost = 0;
  int64_t misrouted = 0;
};

// A's side of the traffic: sends on each session, takes the echoes and times them.
class ScalingTraffic {
 public:
  explicit ScalingTraffic(std::vector<std::unique_ptr<platform::NexusClientChannel>>& channels)
      : channels_(channels), sessions_(channels.size()) {
    for (uint32_t i = 0; i < channels_.size(); ++i) poll_.add(*channels_[i], i);
  }

  // Each session pings `perSession` times, one in flight: the round trips' microseconds.
  std::vector<double> ping(int perSession) {
    std::vector<double> roundTrips;
    const Clock::time_point deadline = phaseDeadline();
    for (uint16_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i].left = perSession;
      sendNext(i, 1);
    }
    while (busy() && Clock::now() < deadline) {
      const std::vector<uint32_t> ready = poll_.wait(20);
      for (const uint32_t index : ready) {
        while (std::optional<uint32_t> sequence = takeEcho(index)) {
          Session& session = sessions_[index];
          if (session.inFlight.empty() || *sequence != session.inFlight.front().sequence) continue;  // late
          roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - session.inFlight.front().sent).count());
          session.inFlight.clear();
          sendNext(static_cast<uint16_t>(index), 1);
        }
      }
      if (ready.empty()) expire([&](uint16_t index) { sendNext(index, 1); });
    }
    return roundTrips;
  }

  // The sessions take turns, one round trip in flight over all of them, `samples` in all: the
  // round trips' microseconds.
  std::vector<double> turns(int samples) {
    std::vector<double> roundTrips;
    const Clock::time_point deadline = phaseDeadline();
    for (int k = 0; k < samples && Clock::now() < deadline; ++k) {
      const auto index = static_cast<uint16_t>(k % static_cast<int>(sessions_.size()));
      Session& session = sessions_[index];
      session.left = 1;
      session.inFlight.clear();
      if (!sendNext(index, 1)) continue;
      const Clock::time_point lostAt = Clock::now() + std::chrono::milliseconds(static_cast<int>(kScalingLostSeconds * 1000));
      while (!session.inFlight.empty() && Clock::now() < lostAt) {
        for (const uint32_t ready : poll_.wait(20)) {
          while (std::optional<uint32_t> sequence = takeEcho(ready)) {
            if (ready != index || *sequence != session.inFlight.front().sequence) continue;  // late
            roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - session.inFlight.front().sent).count());
            session.inFlight.clear();
          }
        }
      }
      if (!session.inFlight.empty()) ++lost_;
    }
    return roundTrips;
  }

  // Each session keeps up to `window` round trips in flight until `total` have been sent over
  // all sessions and are back, lost, or the phase's bound passed: datagrams delivered to a client
  // per second until the last came back. A session that lost one sends no more, so that the
  // wait for a loss does not count as time the datagrams took.
  double burst(int total, size_t window) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = phaseDeadline();
    const int perSession = (total + static_cast<int>(sessions_.size()) - 1) / static_cast<int>(sessions_.size());
    for (uint16_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i].left = perSession;
      while (sendNext(i, window)) {
      }
    }
    int64_t back = 0;
    Clock::time_point last = start;
    while (busy() && Clock::now() < deadline) {
      const std::vector<uint32_t> ready = poll_.wait(20);
      for (const uint32_t index : ready) {
        Session& session = sessions_[index];
        while (std::optional<uint32_t> sequence = takeEcho(index)) {
          const auto sent = std::find_if(session.inFlight.begin(), session.inFlight.end(),
                                         [&](const InFlight& datagram) { return datagram.sequence == *sequence; });
          if (sent == session.inFlight.end()) continue;
          session.inFlight.erase(sent);
          ++back;
          last = Clock::now();
          while (sendNext(static_cast<uint16_t>(index), window)) {
          }
        }
      }
      if (ready.empty()) {
        expire([&](uint16_t index) { sessions_[index].left = 0; });
      }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    return seconds > 0 ? 2.0 * static_cast<double>(back) / seconds : 0;  // each round trip is two deliveries
  }

  int64_t lost() const { return lost_; }
  int64_t misrouted() const { return misrouted_; }

 private:
  struct InFlight {
    uint32_t sequence;
    Clock::time_point sent;
  };
  struct Session {
    uint32_t nextSequence = 0;
    int left = 0;
    std::vector<InFlight> inFlight;
  };

  static Clock::time_point phaseDeadline() {
    return Clock::now() + std::chrono::milliseconds(static_cast<int>(kScalingPhaseSeconds * 1000));
  }

  // Sends the session's next datagram when it has some left and fewer than `window` in flight.
  bool sendNext(uint16_t index, size_t window) {
    Session& session = sessions_[index];
    if (session.left <= 0 || session.inFlight.size() >= window) return false;
    const uint32_t sequence = session.nextSequence++;
    --session.left;
    if (channels_[index]->send(scalingDatagram(index, sequence)) != 0) {
      ++lost_;
      return false;
    }
    session.inFlight.push_back({sequence, Clock::now()});
    return true;
  }

  // The sequence number of the next echo on channel `index`, checked to be that session's.
  std::optional<uint32_t> takeEcho(uint32_t index) {
    while (std::optional<platform::NexusClientChannel::Datagram> datagram = channels_[index]->receive(0)) {
      if (datagram->data.size() != kScalingDatagramBytes) continue;  // metadata alone
      if (scalingDatagramSession(datagram->data) != index) {
        ++misrouted_;
        continue;
      }
      return scalingDatagramSequence(datagram->data);
    }
    return std::nullopt;
  }

  // Whether any session has a datagram in flight.
  bool busy() const {
    return std::any_of(sessions_.begin(), sessions_.end(), [](const Session& session) { return !session.inFlight.empty(); });
  }

  // Gives up the datagrams in flight for longer than the loss bound; then `lost(index)` for each
  // session that lost one.
  template <typename Lost>
  void expire(Lost lost) {
    const Clock::time_point now = Clock::now();
    for (uint16_t i = 0; i < sessions_.size(); ++i) {
      std::vector<InFlight>& inFlight = sessions_[i].inFlight;
      const size_t before = inFlight.size();
      std::erase_if(inFlight, [&](const InFlight& datagram) {
        return std::chrono::duration<double>(now - datagram.sent).count() > kScalingLostSeconds;
      });
      if (inFlight.size() == before) continue;
      lost_ += static_cast<int64_t>(before - inFlight.size());
      lost(i);
    }
  }

  std::vector<std::unique_ptr<platform::NexusClientChannel>>& channels_;
  std::vector<Session> sessions_;
  ScalingChannelPoll poll_;
  int64_t lost_ = 0;
  int64_t misrouted_ = 0;
};

// The servers, the relay and both daemons with their clients, and the sessions made so far.
struct ScalingWorld {
  hvx::bench::SessionBenchDaemons daemons;
  std::vector<std::unique_ptr<platform::NexusClientChannel>> aChannels;
  std::vector<std::unique_ptr<platform::NexusClientChannel>> bChannels;
  long long memoryBeforeKiB = 0;  // both daemons, before the first session
  bool started = false;

  ScalingWorld() {
    started = daemons.start();
    if (started) memoryBeforeKiB = daemonsMemoryKiB();
  }

  // Both daemons' CPU time so far (every thread's, /proc/PID/task/TID/schedstat), in seconds.
  double daemonsCpuSeconds() {
    uint64_t nanoseconds = 0;
    for (const hvx::e2e::TwoDeviceHarness::Device* device : {&daemons.harness.a(), &daemons.harness.b()}) {
      const std::filesystem::path tasks = "/proc/" + std::to_string(device->daemon->process().pid()) + "/task";
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        uint64_t ran = 0;
        std::ifstream(task.path() / "schedstat") >> ran;
        nanoseconds += ran;
      }
    }
    return static_cast<double>(nanoseconds) / 1e9;
  }

  long long daemonsMemoryKiB() {
    const long long memoryA = hvx::bench::proportionalSetSizeKiB(daemons.harness.a().daemon->process().pid());
    const long long memoryB = hvx::bench::proportionalSetSizeKiB(daemons.harness.b().daemon->process().pid());
    return memoryA < 0 || memoryB < 0 ? -1 : memoryA + memoryB;
  }

  // Adds sessions until there are `count`: false with the daemons' error.
  bool grow(int count) {
    if (static_cast<int>(aChannels.size()) >= count) return true;
    std::optional<std::vector<hvx::bench::SessionBenchChannels>> made =
        hvx::bench::setUpBenchSessions(daemons, count - static_cast<int>(aChannels.size()), kScalingSetUpSeconds);
    if (!made) return false;
    for (hvx::bench::SessionBenchChannels& session : *made) {
      aChannels.push_back(std::move(session.a));
      bChannels.push_back(std::move(session.b));
    }
    return true;
  }
};

ScalingWorld& scalingWorld() {
  static ScalingWorld world;
  return world;
}

std::vector<ScalingFigures>& scalingResults() {
  static std::vector<ScalingFigures> results;
  return results;
}

void SessionScaling(benchmark::State& state) {
  ScalingWorld& world = scalingWorld();
  if (!world.started) {
    state.SkipWithError(world.daemons.error.c_str());
    return;
  }
  const int count = static_cast<int>(state.range(0));
  ScalingFigures figures;
  figures.sessions = count;
  for (auto _ : state) {
    const size_t before = world.aChannels.size();
    const Clock::time_point start = Clock::now();
    if (!world.grow(count)) {
      state.SkipWithError(world.daemons.error.c_str());
      return;
    }
    figures.setUpMillisecondsPerSession = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                                          static_cast<double>(static_cast<size_t>(count) - before);
    const int64_t relayedBefore = hvx::bench::relayedChannelData(world.daemons.harness.relayServer());
    ScalingEcho echo(world.bChannels);
    ScalingTraffic traffic(world.aChannels);
    std::vector<double> roundTrips = traffic.ping(std::max(kScalingPingsPerSession, kScalingPingSamples / count));
    if (roundTrips.size() < static_cast<size_t>(count * kScalingPingsPerSession) / 2) {
      state.SkipWithError("most round trips were lost");
      return;
    }
    std::sort(roundTrips.begin(), roundTrips.end());
    figures.p50Microseconds = roundTrips[roundTrips.size() / 2];
    figures.p99Microseconds = roundTrips[roundTrips.size() * 99 / 100];
    std::vector<double> alone = traffic.turns(std::max(kScalingPingSamples, count * kScalingPingsPerSession));
    if (alone.size() < static_cast<size_t>(kScalingPingSamples) / 2) {
      state.SkipWithError("most round trips were lost");
      return;
    }
    std::sort(alone.begin(), alone.end());
    figures.aloneP50Microseconds = alone[alone.size() / 2];
    figures.datagramsPerSecond = traffic.burst(std::max(kScalingBurstRoundTrips, kScalingBurstPerSession * count),
                                              static_cast<size_t>(std::max(1, kScalingWindow / count)));
    figures.lost = traffic.lost();
    figures.misrouted = traffic.misrouted();
    const long long memory = world.daemonsMemoryKiB();
    figures.memoryKiBPerSession =
        memory < 0 ? -1 : static_cast<double>(memory - world.memoryBeforeKiB) / 2.0 / static_cast<double>(count);
    // With every session set up and no datagram going: what the sessions' own timers cost.
    const double cpuBefore = world.daemonsCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kScalingIdleSeconds * 1000)));
    figures.idleCpuMillisecondsPerSecond = (world.daemonsCpuSeconds() - cpuBefore) * 1000 / kScalingIdleSeconds;
    const int64_t relayed = hvx::bench::relayedChannelData(world.daemons.harness.relayServer()) - relayedBefore;
    state.counters["relayed"] = static_cast<double>(relayed);
    if (figures.misrouted > 0) {
      state.SkipWithError("a datagram came back on another session");
      return;
    }
    if (relayed < static_cast<int64_t>(roundTrips.size())) {
      state.SkipWithError("the datagrams did not go through the relay");
      return;
    }
  }
  state.counters["setup_ms"] = figures.setUpMillisecondsPerSession;
  state.counters["p50_us"] = figures.p50Microseconds;
  state.counters["p99_us"] = figures.p99Microseconds;
  state.counters["alone_p50_us"] = figures.aloneP50Microseconds;
  state.counters["pps"] = figures.datagramsPerSecond;
  state.counters["KiB_per_session"] = figures.memoryKiBPerSession;
  state.counters["idle_cpu_ms_per_s"] = figures.idleCpuMillisecondsPerSecond;
  state.counters["lost"] = static_cast<double>(figures.lost);
  scalingResults().push_back(figures);
}

void printScalingTable() {
  const std::vector<ScalingFigures>& results = scalingResults();
  if (results.empty()) return;
  std::printf("\n%8s | %17s | %8s | %8s | %12s | %15s | %11s | %18s | %13s\n", "sessions", "set-up ms/session",
              "p50 us", "p99 us", "alone p50 us", "packets/s total", "per session", "memory KiB/session", "idle CPU ms/s");
  for (const ScalingFigures& row : results) {
    std::printf("%8d | %17.2f | %8.1f | %8.1f | %12.1f | %15.0f | %11.0f | %18.1f | %13.2f\n", row.sessions,
                row.setUpMillisecondsPerSession, row.p50Microseconds, row.p99Microseconds, row.aloneP50Microseconds,
                row.datagramsPerSecond, row.datagramsPerSecond / row.sessions, row.memoryKiBPerSession,
                row.idleCpuMillisecondsPerSecond);
  }
  const ScalingFigures& first = results.front();
  const ScalingFigures& last = results.back();
  if (results.size() < 2) return;
  const auto ratio = [](double cost, double base) { return base > 0 ? cost / base : 0.0; };
  // The cost of a datagram is the inverse of the total rate.
  std::printf("growth %d/%d sessions: set-up %.2fx  p50 %.2fx  p99 %.2fx  alone p50 %.2fx  cost per datagram %.2fx  "
              "memory per session %.2fx\n",
              last.sessions, first.sessions, ratio(last.setUpMillisecondsPerSession, first.setUpMillisecondsPerSession),
              ratio(last.p50Microseconds, first.p50Microseconds), ratio(last.p99Microseconds, first.p99Microseconds),
              ratio(last.aloneP50Microseconds, first.aloneP50Microseconds),
              ratio(first.datagramsPerSecond, last.datagramsPerSecond),
              ratio(last.memoryKiBPerSession, first.memoryKiBPerSession));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const int count : scalingSessionCounts()) {
    benchmark::RegisterBenchmark("SessionScaling", SessionScaling)->Arg(count)->Iterations(1)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  printScalingTable();
  benchmark::Shutdown();
  return 0;
}
