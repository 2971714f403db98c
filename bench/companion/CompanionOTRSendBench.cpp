// Batches of 64 messages to the paired device through the companion connection, read frame by
// frame at the far end of its socket and acknowledged: with shared-session OTR (each message
// sealed with a ready OTR session), against the same path with the envelope unencrypted
// (`CompanionSendOTR_Baseline`), and against raw AES-256-GCM (OpenSSL EVP) sealing the same 64
// encodings (`CompanionSendOTRVsGCM_Baseline`), at 100 B and 4 KiB payloads (below the 8000-byte fragment size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/SerialPriorityQueues.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRController.h"

namespace {

// Both sides of each ratio take their count from here: `companionOTRBatch` builds this many
// messages and the GCM baseline seals what it returns. `sendBatch` also waits for exactly this
// many frames, so a shorter batch passed to it would idle through its rounds and abort.
constexpr int kCompanionOTRBatch = 64;

// Two sessions taken to ready once; the connection seals with the first.
struct CompanionOTRPair {
  CompanionOTRPair() {
    auto a = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    auto b = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    // Each session joins one side's full identity to the other side's public identity, so the two
    // calls mirror each other; the packets below are only meaningful between such a crossed pair.
    sa = CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr);
    sb = CRNFullIdentityCreateOTRSessionWithFlags(b, CRNPublicIdentityCopyFromPrivate(a, nullptr), 2, nullptr);
    std::vector<uint8_t> start, reply, confirm, none;
    // The packets must go in this order, since each is the answer to the one before: `sa` starts,
    // `sb` replies, `sa` confirms, and `sb` takes the confirmation. Any non-zero status aborts, so
    // no benchmark runs on a half-made session.
    if (CRNOTRSAppendStartPacket(sa, start) != 0 || CRNOTRSProcessPacket(sb, start, reply) != 0 ||
        CRNOTRSProcessPacket(sa, reply, confirm) != 0 || CRNOTRSProcessPacket(sb, confirm, none) != 0) {
      abort();
    }
  }
  std::shared_ptr<CRNOTRSession> sa, sb;
};

class CompanionOTREncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  // Seals with `sa` whatever token, device, type or priority is passed. On failure it writes 101
  // through `error` and returns no data, so the caller must pass a valid pointer there.
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t* error) override {
    std::vector<uint8_t> out;
    if (CRNOTRSSignAndProtectMessage(pair_.sa, data, out) != 0) {
      *error = 101;
      return std::nullopt;
    }
    return out;
  }

 private:
  // Held by value, so the key creation and handshake run when this controller is constructed,
  // before the connection exists and outside the timed loop.
  CompanionOTRPair pair_;
};

// Says yes for every token and hands out no session or identity objects; the session that seals
// lives in `CompanionOTREncryption`.
class CompanionOTRReadySessions final : public hvx::tunneldelivery::testing::QuietOTRController {
 public:
  void resumeSessionNegotiation() override {}
  bool isSessionReady(const std::string&) override { return true; }
  bool hasMessagableOTRSessionForToken(const std::string&) override { return true; }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string&) override { return nullptr; }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t) override {
    return nullptr;
  }
};

// Every traffic class is allowed on the link.
class CompanionOTRDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  // The same word is the allowed traffic class of the service in `CompanionOTRServices`; change
  // the two together.
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return std::set<std::string>{"all"}; }
};

// One service of class D for every topic, of traffic class "all".
class CompanionOTRServices final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  CompanionOTRServices() {
    // The push topic equals the topic that `companionOTRBatch` sets on its messages. The traffic
    // classes are an array value, while the other properties are plain strings.
    hvx::ValueDictionary properties{
        {std::string(HVXServicePropertyIdentifier), hvx::Value(std::string("com.example.companion-otr"))},
        {std::string(HVXServicePropertyPushTopic), hvx::Value(std::string("com.example.companion-otr"))},
        {std::string(HVXServicePropertyDataProtectionClass), hvx::Value(std::string("D"))},
        {std::string(HVXServicePropertyAllowedTrafficClasses), hvx::Value(hvx::Value::Array{hvx::Value(std::string("all"))})}};
    service_ = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  // The three lookups ignore their argument, so a name or topic that was never registered still
  // yields the one service.
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service_; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service_; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view>) const override { return service_; }
  std::vector<ServicePointer> allServices() const override { return {service_}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }

 private:
  ServicePointer service_;
};

// Each open gets one end of a socket pair; the benchmark reads the other.
class CompanionOTRTunnel final : public hvx::tunnel::testing::QuietUTunController {
 public:
  ~CompanionOTRTunnel() override {
    if (farEnd >= 0) ::close(farEnd);
  }
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  // The options are ignored: every open makes a new pair, keeps one end in `farEnd` and gives the
  // other to the completion, which then owns it.
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    // Both ends are non-blocking because the same thread drives the connection and reads the far
    // end; a blocking write to a full socket would wait for a read that could not happen.
    for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // A repeated open replaces the far end, so the earlier descriptor is closed first to keep at
    // most one held here.
    if (farEnd >= 0) ::close(farEnd);
    farEnd = fds[1];
    const int socket = fds[0];
    // The completion is posted to the caller's queue rather than called from inside the open.
    // `farEnd` is already set by then, so whoever sees the open complete can use the other end.
    queue.async([completion = std::move(completion), socket] {
      completion(std::string("2"), 0x4A, HVXUTunController::UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                 1, socket, std::nullopt);
    });
  }
  void closeSocketWithOptions(const hvx::ValueDictionary&) override {}
  void suspendSocketWithOptions(const hvx::ValueDictionary&) override {}
  void resumeSocketWithOptions(const hvx::ValueDictionary&) override {}
  int farEnd = -1;
};

// One connection to the paired device, greeted, with OTR on or off.
struct CompanionOTRBench {
  // The fakes go in before the connection is created, and the connection is enabled before the
  // greeting is sent, because only an open gives `tunnel->farEnd` a socket.
  explicit CompanionOTRBench(bool otr) {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
    hvx::Instances::installForTesting<::HVXUTunController>(tunnel);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(std::make_shared<CompanionOTRDeliveryController>());
    hvx::Instances::installForTesting<::HVXDServiceController>(std::make_shared<CompanionOTRServices>());
    hvx::Instances::installForTesting<::HVXEncryptionController>(std::make_shared<CompanionOTREncryption>());
    hvx::Instances::installForTesting<::HVXOTRController>(std::make_shared<CompanionOTRReadySessions>());
    // The 200 is the same priority that `onQueue` asks the queues for and that each message of the
    // batch carries.
    connection = hvx::tunneldelivery::HVXUTunConnection::
        initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
            "bench-Default", 200, std::nullopt, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
            std::make_shared<HVXUTunPeerServiceMap>(), std::make_shared<HVXUTunPeerServiceMap>(), false);
    // The OTR choice is set before enabling, in the same block, so the connection never runs
    // enabled with the other setting.
    onQueue([&] {
      connection->setEnableOTR(otr);
      connection->setEnabled(true);
    });
    // The benchmark plays the peer and writes the handshake by hand. `MSG_NOSIGNAL` turns a closed
    // socket into an error return, and a short write aborts because a cut greeting could not be
    // completed later.
    const hvx::Data greeting = HVXSocketPairHandshake(4).underlyingData();
    if (::send(tunnel->farEnd, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) {
      abort();
    }
    // The handshake state is read on the connection's own queue, and the loop leaves as soon as
    // the greeting has been taken, after 1000 rounds at most.
    for (int round = 0; round < 1000; ++round) {
      engine.runReady();
      bool greeted = false;
      onQueue([&] { greeted = !connection->needsHandshake(); });
      if (greeted) break;
    }
    // The count of 1 << 30 is out of reach, so this ends after 50 empty reads in a row. Without
    // the drain, these frames would be counted into the first batch.
    readFrames(1 << 30, 50);  // the connection's own greeting
  }
  // The connection is disabled on its queue and released, and the work still queued is run, while
  // the fakes are installed; only then are the instances reset.
  ~CompanionOTRBench() {
    onQueue([&] { connection->setEnabled(false); });
    connection.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }
  // Callers pass lambdas that capture locals by reference, which relies on the block having run by
  // the time `runReady` returns.
  void onQueue(const std::function<void()>& block) {
    queues->queueForPriority(200).async(block);
    engine.runReady();
  }
  // Reads whole frames until `count` of them came or `rounds` passes found nothing more.
  std::vector<uint32_t> readFrames(int count, int rounds) {
    std::vector<uint32_t> sequenceNumbers;
    uint8_t buffer[65536];
    // `idle` counts empty passes in a row, not in total. The result may exceed `count`, since all
    // frames of one read are parsed: with 60 of 64 collected, a read holding 10 frames returns 70.
    for (int idle = 0; idle < rounds && static_cast<int>(sequenceNumbers.size()) < count;) {
      // Running the engine on each pass lets the connection go on writing once the socket has
      // room. A batch of 4 KiB messages has 262144 payload bytes, which need not fit the socket
      // buffer at once.
      engine.runReady();
      const ssize_t n = ::recv(tunnel->farEnd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      // A stream read can end inside a frame, so bytes gather in `pending` across reads and across
      // calls.
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      while (pending.size() - at >= HVXSocketPairMessage::headerDataSize()) {
        const std::span<const uint8_t> rest(pending.data() + at, pending.size() - at);
        const size_t length = HVXSocketPairMessage::headerDataSize() + HVXSocketPairMessage::dataLengthFromHeaderData(rest);
        // A frame that has not fully arrived stays for the next read. With two whole 120-byte
        // frames and 30 bytes of a third, `at` stops at 240 and the 30 bytes remain.
        if (rest.size() < length) break;
        if (auto frame = HVXSocketPairMessage::messageWithData(rest.subspan(0, length))) {
          sequenceNumbers.push_back(frame->sequenceNumber());
        }
        // The length is consumed even when the frame did not decode, so the next header is still
        // looked for at the right place.
        at += length;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return sequenceNumbers;
  }
  // Covers the whole timed path: queue the batch, read its frames at the far end, acknowledge
  // them. It returns with the batch acknowledged, so the next one does not start behind it.
  void sendBatch(const std::vector<std::shared_ptr<HVXLocalDeliveryMessage>>& batch) {
    onQueue([&] {
      for (const auto& m : batch) connection->sendMessage(m);
    });
    const std::vector<uint32_t> sent = readFrames(kCompanionOTRBatch, 1000);
    if (static_cast<int>(sent.size()) < kCompanionOTRBatch) {
      std::fprintf(stderr, "only %zu of the batch reached the far end\n", sent.size());
      abort();
    }
    // Acknowledgements go straight into the connection with the sequence numbers just read, not
    // over the socket, so reading and decoding inbound frames is not part of the measured time.
    onQueue([&] {
      for (uint32_t sequenceNumber : sent) {
        connection->processAcknowledgementResponseCode(HVXSocketPairAckMessage(sequenceNumber), 0);
      }
    });
  }

  // Declared first and so destroyed last: the queues, the tunnel and the connection all go away
  // while the engine still exists.
  platform::TestEngine engine;
  std::shared_ptr<hvx::bench::SerialPriorityQueues> queues =
      std::make_shared<hvx::bench::SerialPriorityQueues>("bench.companion-otr");
  std::shared_ptr<CompanionOTRTunnel> tunnel = std::make_shared<CompanionOTRTunnel>();
  std::shared_ptr<hvx::tunneldelivery::HVXUTunConnection> connection;
  hvx::Data pending;
};

std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> companionOTRBatch(size_t payload) {
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> batch;
  for (int i = 0; i < kCompanionOTRBatch; ++i) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(std::string("com.example.companion-otr"));
    m->setCommand(242);
    m->setPriority(200);
    // Each payload is filled with its index, so message 0 is all 0x00 and message 63 all 0x3f.
    m->setPayload(hvx::Data(payload, static_cast<uint8_t>(i)));
    batch.push_back(m);
  }
  return batch;
}

void companionOTRSend(benchmark::State& state, bool otr) {
  // Handshake, greeting and drain all happen in this constructor, ahead of the timed loop.
  CompanionOTRBench bench(otr);
  const size_t payload = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Each iteration sends newly made messages, and the clock is stopped while they are built.
    state.PauseTiming();
    auto batch = companionOTRBatch(payload);
    state.ResumeTiming();
    bench.sendBatch(batch);
  }
}

void CompanionSendOTR(benchmark::State& state) { companionOTRSend(state, true); }
// The same work as `CompanionSendOTR` under a second name, so that each of the two comparisons has
// its own `_Baseline` counterpart.
void CompanionSendOTRVsGCM(benchmark::State& state) { companionOTRSend(state, true); }
void CompanionSendOTR_Baseline(benchmark::State& state) { companionOTRSend(state, false); }

// Raw AES-256-GCM sealing of the 64 messages' encodings, 18 bytes of associated data each.
void CompanionSendOTRVsGCM_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 1), nonce(12, 2), header(18, 4);
  std::vector<hvx::Data> encodings;
  for (const auto& m : companionOTRBatch(static_cast<size_t>(state.range(0)))) {
    auto message = m->socketPairMessage();
    if (!message) abort();
    // The encodings are made once before the loop, so this baseline times sealing alone, while the
    // connection path also pays for encoding.
    encodings.push_back(message->underlyingData());
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (const auto& bytes : encodings) {
      // GCM output is as long as its input, and the 16 extra bytes hold the tag.
      out.resize(bytes.size() + 16);
      int n = 0;
      // A context per message puts its allocation and the key setup into the cost of each seal.
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
      // A null output marks these bytes as associated data: they are authenticated and produce no
      // output. The `n` set here is overwritten by the next call.
      EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
      EVP_EncryptUpdate(ctx, out.data(), &n, bytes.data(), static_cast<int>(bytes.size()));
      // `n` still holds the ciphertext length when the pointer is computed, then becomes 0, as GCM
      // has nothing left to write. The tag's place therefore comes from `bytes.size()`: a 130-byte
      // encoding has its tag at 130 to 145. The tag can be fetched only after this call.
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + bytes.size());
      EVP_CIPHER_CTX_free(ctx);
      benchmark::DoNotOptimize(out.data());
    }
  }
}

}  // namespace

// The argument is the payload size that `state.range(0)` reads; a benchmark and its baseline need
// the same list to be compared.
BENCHMARK(CompanionSendOTR_Baseline)->Arg(100)->Arg(4096);
BENCHMARK(CompanionSendOTR)->Arg(100)->Arg(4096);
BENCHMARK(CompanionSendOTRVsGCM_Baseline)->Arg(100)->Arg(4096);
BENCHMARK(CompanionSendOTRVsGCM)->Arg(100)->Arg(4096);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
