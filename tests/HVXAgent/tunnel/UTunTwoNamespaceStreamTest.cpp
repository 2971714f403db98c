/*
 * Runs the tunnel between two processes that each enter a network namespace of their own, so that
 * the wire is the only path between the two TUN devices, and also obliterates a device whose open
 * is still waiting. In the streaming test the wire and the pipes are made before the fork, because
 * both processes need to inherit them. Each device signals over its pipe when it is ready and
 * again when its transfer loop ends. Device b's verdict reaches the parent only as an exit status,
 * while its failure text goes to standard error.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "tests/HVXAgent/tunnel/UTunPairSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::tunnel::PairBulkEnd;
using hvx::test::tunnel::PairClock;
using hvx::test::tunnel::PairConfig;
using hvx::test::tunnel::PairSide;

constexpr size_t kTwoNamespaceStreamBytes = 64u << 20;
// 65,536 bytes against a's 67,108,864, so the load is nearly all in one direction while the way
// back still carries checked data.
constexpr size_t kTwoNamespaceAnswerBytes = 64u << 10;
// A quarter of the stream, counted by what a's socket has taken in rather than by what b has
// received, so 48 MiB are still to be sent when the wire goes down.
constexpr size_t kTwoNamespaceDropAfterBytes = 16u << 20;
constexpr auto kTwoNamespaceWireDownFor = std::chrono::milliseconds(300);
// Covers the whole transfer, outage included: 64 MiB in 24 seconds needs about 2.8 MB each second.
constexpr auto kTwoNamespaceDeadline = std::chrono::seconds(24);

// One device in its own namespace: its controller on its TUN device, the flow with compression and
// encryption, and a socket. Device a streams 64 MiB and takes its wire down for a moment after
// 16 MiB; device b answers with 64 KiB. Both connect before either runs its transport thread (the
// SYNs cross), and each keeps running until the other is done.
std::string twoNamespaceStreamDevice(hvx::UniqueFd end, bool isA, int toOther, int fromOther) {
  // Declared first and so destroyed last, after the side and the temporary root.
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{isA ? "hvx-utun-ns-a" : "hvx-utun-ns-b"};
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  const PairConfig config{"both", true, true};
  PairSide side;
  std::string failure = side.make(std::move(end), isA ? "device-b" : "device-a", config);
  if (!failure.empty()) return failure;
  const uint16_t local = isA ? hvx::test::tunnel::kPairTCPPortA : hvx::test::tunnel::kPairTCPPortB;
  const uint16_t remote = isA ? hvx::test::tunnel::kPairTCPPortB : hvx::test::tunnel::kPairTCPPortA;
  auto flow = side.addFlow(IPPROTO_TCP, local, remote);
  hvx::test::tunnel::pairOneSide(flow, side, config, isA, 0x500);
  const char ready = 1;
  if (::write(toOther, &ready, 1) != 1 || !hvx::test::tunnel::pairAwaitByte(fromOther, 10000)) {
    return "the other device is not ready";
  }
  PairBulkEnd bulk{side.openSocket(SOCK_STREAM, local, remote), static_cast<uint8_t>(isA ? 1 : 2),
                   static_cast<uint8_t>(isA ? 2 : 1), true};
  // The counts mirror each other: what a has to send is what b has to receive. If they differed,
  // the completion test below could not hold on both sides.
  bulk.sendBytes = isA ? kTwoNamespaceStreamBytes : kTwoNamespaceAnswerBytes;
  bulk.receiveBytes = isA ? kTwoNamespaceAnswerBytes : kTwoNamespaceStreamBytes;
  if (bulk.fd < 0) return "socket not opened";
  // These flags make the drop and the return happen once each, in that order. Device b never sets
  // them, since the drop is tied to `isA`.
  bool wireDropped = false;
  bool wireBack = false;
  PairClock::time_point droppedAt{};
  const bool done = hvx::test::tunnel::pairRunUntil(
      engine, {&side},
      [&] { return bulk.sent == bulk.sendBytes && bulk.received == bulk.receiveBytes && bulk.eof; },
      [&] {
        bulk.pump();
        // Checked after each pump, so the drop comes at the first pass that finds `sent` at
        // 16,777,216 or more. The return waits for a later pass at least 300 ms on, which makes
        // the outage a minimum and not an exact length.
        if (isA && !wireDropped && bulk.sent >= kTwoNamespaceDropAfterBytes) {
          side.wire->reportConnected(false);
          wireDropped = true;
          droppedAt = PairClock::now();
        } else if (wireDropped && !wireBack && PairClock::now() - droppedAt >= kTwoNamespaceWireDownFor) {
          side.wire->reportConnected(true);
          wireBack = true;
        }
      },
      {bulk.fd}, kTwoNamespaceDeadline);
  // Sent whether or not the transfer succeeded, so that the other device need not sit out its full
  // wait.
  if (::write(toOther, &ready, 1) != 1) failure = "cannot tell the other device";
  hvx::test::tunnel::pairRunUntil(
      engine, {&side},
      [&] {
        pollfd p{fromOther, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      [] {}, {fromOther}, std::chrono::seconds(5));
  if (!done) {
    failure = "got " + std::to_string(bulk.received) + " of " + std::to_string(bulk.receiveBytes) + ", sent " +
              std::to_string(bulk.sent) + " (error " + std::to_string(bulk.error) + ")";
  }
  // Without this check the test could pass on a wire that never dropped. It appends, so a transfer
  // failure noted above is kept.
  if (isA && !wireBack) failure += "; the wire was not taken down and back";
  // Replaces whatever was noted before, since wrong bytes matter more than a short count.
  if (bulk.mismatch) failure = "bytes differ";
  ::close(bulk.fd);
  side.controller.reset();
  hvx::Instances::resetForTesting();
  return failure;
}

// Each call asks for a new namespace, so calling it once in each process is what separates the two
// devices.
hvx::test::NamespaceChildResult twoNamespaceRun(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

}  // namespace

// Each device runs in a process of its own in a network namespace of its own, with its own
// controller and TUN device, the two joined only by the wire: 64 MiB cross byte for byte with
// compression and encryption on, although the wire goes down and comes back in mid-stream.
TEST(UTunTwoNamespaceStreamTest, SixtyFourMiBCrossBetweenTwoNamespacesAcrossAWireThatDropsAndReturns) {
  // A host that cannot provide namespaces makes the test fail with the reason, not skip.
  const std::string unavailable = hvx::test::networkNamespacesUnavailableReason();
  ASSERT_TRUE(unavailable.empty()) << "this test needs its own network namespaces: " << unavailable;
  auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
  ASSERT_TRUE(endA.valid()) << "no wire";
  int aToB[2];
  int bToA[2];
  ASSERT_EQ(::pipe2(aToB, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(bToA, O_CLOEXEC), 0);
  // The fork comes before either process enters a namespace, unlike a fork inside the body, which
  // would leave both in the same one.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    endA.reset();
    // Before C++20 a lambda cannot capture a structured binding, so a plain variable takes over
    // the wire end. The body moves out of it and can therefore run only once.
    hvx::UniqueFd wireB = std::move(endB);
    const hvx::test::NamespaceChildResult b = twoNamespaceRun([&wireB, &aToB, &bToA] {
      return twoNamespaceStreamDevice(std::move(wireB), false, bToA[1], aToB[0]);
    });
    if (!b.passed()) std::fprintf(stderr, "device b: %s\n", b.failure.c_str());
    ::_exit(b.passed() ? 0 : 1);
  }
  // The parent gives up b's end and keeps its own, so each wire end has one owner.
  endB.reset();
  hvx::UniqueFd wireA = std::move(endA);
  const hvx::test::NamespaceChildResult a = twoNamespaceRun(
      [&wireA, &aToB, &bToA] { return twoNamespaceStreamDevice(std::move(wireA), true, aToB[1], bToA[0]); });
  int status = -1;
  bool ended = false;
  // About ten seconds of grace once a is done, in 100 ms steps; WNOHANG returns 0 while the child
  // still runs.
  for (int polls = 0; polls < 100 && !ended; ++polls) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    pollfd none{-1, 0, 0};
    if (!ended) ::poll(&none, 1, 100);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The parent's pipe ends are closed only after the child has been reaped.
  for (int fd : {aToB[0], aToB[1], bToA[0], bToA[1]}) ::close(fd);
  // Both are EXPECTs, so a failure of a does not hide how b ended.
  EXPECT_TRUE(a.passed()) << "device a: " << a.failure;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "device b ended with " << status;
}

namespace {

// The default paired device's record on a real TUN device, its link down and an open waiting for
// it, then the device obliterated.
std::string twoNamespaceObliterateDevice() {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-utun-ns-obliterate"};
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  // Nothing reads the far end, but it stays open until the function returns, so the near end keeps
  // a peer.
  auto [end, unused] = hvx::test::WireLinkManager::makeWire();
  PairSide side;
  std::string failure = side.make(std::move(end), std::string(kHVXDefaultPairedDeviceID), PairConfig{"both", true, true});
  if (!failure.empty()) return failure;
  hvx::test::NamespaceChildChecks checks;
  // A copy, because the name is needed again after the record has been removed.
  const std::string vifName = side.record->vifName;
  // if_nametoindex gives 0 for a name that does not exist. Seeing the interface here is what lets
  // a later 0 prove its removal.
  checks.check(::if_nametoindex(vifName.c_str()) != 0, "no interface " + vifName);
  // The link must be down before the open is made, or the open would have nothing to wait for.
  side.wire->reportConnected(false);
  hvx::ValueDictionary options;
  options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(std::string(kHVXDefaultPairedDeviceID)));
  options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(side.record->deviceUniqueID));
  options.set("account", hvx::Value(std::string("acct")));
  options.set("service", hvx::Value(std::string("com.example.pair")));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(std::string("waiting")));
  // Stays 0 until the handler runs, which then stores the error's code, or -1 if the open
  // succeeded. A 0 below therefore means the open is still waiting.
  int64_t code = 0;
  side.controller->openSocketWithOptionsQueueCompletionHandler(
      options, platform::Queue::main(),
      [&code](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
              uint16_t, int, const std::optional<HVXError>& error) { code = error ? error->code() : -1; });
  for (int i = 0; i < 4; ++i) engine.runReady();
  checks.check(code == 0, "the open did not wait: " + std::to_string(code));
  // Takes the handler's own argument, so it remains false both when no completion comes and when
  // the completion reports false.
  bool completed = false;
  side.controller->obliterateConnectionInfoWithCompletionBlockCompletionQueue(
      [&completed](bool obliterated) { completed = obliterated; }, platform::Queue::main());
  for (int i = 0; i < 4; ++i) engine.runReady();
  checks.check(completed, "no completion");
  checks.check(code == 5204, "the waiting open ended with " + std::to_string(code));
  checks.check(::if_nametoindex(vifName.c_str()) == 0, "the interface " + vifName + " stays");
  checks.check(!side.controller->deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID)),
               "the record stays");
  const auto& calls = side.wire->calls();
  checks.check(std::find(calls.begin(), calls.end(), "obliterateConnectionInfo") != calls.end(),
               "the link manager was not told");
  // `side` was declared before `code` and `completed` and would outlive them, so the controller is
  // dropped here, while the variables its handlers refer to still exist.
  side.controller.reset();
  hvx::Instances::resetForTesting();
  return checks.failures();
}

}  // namespace

// Obliterating the default paired device ends its waiting open with 5204, removes its TUN
// interface from the namespace and tells the link manager.
TEST(UTunTwoNamespaceStreamTest, ObliteratingTheOtherDeviceEndsItsWaitingOpenAndRemovesItsInterface) {
  const hvx::test::NamespaceChildResult result = twoNamespaceRun(&twoNamespaceObliterateDevice);
  EXPECT_TRUE(result.passed()) << result.failure;
}
