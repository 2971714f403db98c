/*
 * Exercises file transfers over utun connections in both directions, with the test playing the far
 * end of the socket or with two connections joined to each other. The receiving tests write start
 * and piece frames into the peer socket, then compare what reached the delegate, what frames came
 * back, which receivers remain and which files lie under a temporary root. The sending tests hand
 * a connection a message that names a file, read the pieces it writes, and answer with resume,
 * cancel or acknowledgement. A connection has to be scripted, enabled and greeted with a handshake
 * before transfer frames mean anything. Connection state is read on the connection's own queue,
 * and reading frames consumes them, so each check sees what came since the last read.
 */
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"
#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace utun_connection_test;
namespace fs = std::filesystem;
using hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServices;
using hvx::tunneldelivery::kHVXUTunConnectionFlagNamedOTRSessionToken;
using hvx::tunneldelivery::kHVXUTunConnectionFlagResumeResourceTransfers;
using hvx::tunneldelivery::kHVXUTunConnectionFlagSharedOTRSession;
using hvx::tunneldelivery::kHVXUTunConnectionOrphanedResourceTransferSeconds;
using Transfer = HVXSocketPairResourceTransferMessage;

constexpr const char* kUTunFileTopic = "com.test.files";
constexpr double kUTunFileWait = 5.0;
// The two modes differ in the resume flag alone, so a test that loops over both shows what that
// flag changes.
constexpr uint64_t kUTunFileResumable = kHVXUTunConnectionFlagDynamicServices | kHVXUTunConnectionFlagResumeResourceTransfers;
constexpr uint64_t kUTunFilePlain = kHVXUTunConnectionFlagDynamicServices;
// Reserved for the marker that deliverAndSettle() sends. A test must not use it as the ID of an
// app acknowledgement of its own, because such entries are erased from the delegate's record.
constexpr uint32_t kUTunFileMarker = 9999;

// Bytes 0, 1, ... 250, 0, 1, ...: a shift of any piece shows.
hvx::Data utunFileBytes(size_t size) {
  hvx::Data out(size);
  // 251 does not divide the 4000-byte piece size, so the pattern stands at a different value where
  // each of the first pieces begins: byte 4000 is 235 and byte 8000 is 219. A piece written at the
  // wrong multiple of 4000 therefore changes the comparison.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

// Copies without clamping, so offset + length must not pass the end of `bytes`. With 12000 bytes,
// offset 8000 and length 4000 give bytes 8000 to 11999, the last piece.
hvx::Data utunFileSlice(const hvx::Data& bytes, size_t offset, size_t length) {
  return hvx::Data(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// A file that cannot be opened reads as empty data instead of throwing, so a missing file fails
// the comparison with the expected bytes. The stream-buffer iterators take the bytes raw;
// whitespace is not skipped.
hvx::Data utunFileRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return hvx::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the message in place and returns the same pointer, so it can wrap a construction. The
// topic it sets becomes the first field of the encoded frame, which
// utunFileWithoutSequenceNumber() counts on to find the field behind it.
std::shared_ptr<Transfer> utunFileNamed(std::shared_ptr<Transfer> m) {
  m->setTopic(std::string(kUTunFileTopic));
  m->setUseDynamicServiceName(true);
  return m;
}

// `total` is the size the start declares and is not tied to `data.size()`. Equal values make a
// start that is also the whole file, a larger total leaves the transfer open for pieces, and a
// smaller one (5 declared, 10 sent) builds a start that contradicts itself.
std::shared_ptr<Transfer> utunFileStart(const std::string& uuid, uint64_t total, hvx::Data data,
                                        std::optional<hvx::ValueDictionary> metadata = std::nullopt,
                                        uint32_t sequence = 7) {
  auto m = std::make_shared<Transfer>(platform::kResourceTransferTypeStart, sequence, 0, uuid, 0, std::move(data));
  m->setStartFields(total, metadata ? QJEncodeDictionary(*metadata) : std::nullopt);
  return utunFileNamed(m);
}

// The offset goes into the frame as given, so a test can leave a gap, repeat a piece or name an
// impossible position. The piece belongs to the transfer with the same `uuid`; the sequence number
// becomes the message ID if this piece completes the file.
std::shared_ptr<Transfer> utunFilePiece(const std::string& uuid, uint64_t offset, hvx::Data data, uint32_t sequence = 7) {
  return utunFileNamed(
      std::make_shared<Transfer>(platform::kResourceTransferTypePiece, sequence, 0, uuid, offset, std::move(data)));
}

// The same message read back without its sequence-number field.
std::shared_ptr<HVXSocketPairMessage> utunFileWithoutSequenceNumber(const std::shared_ptr<Transfer>& m) {
  hvx::Data bytes = m->underlyingData();
  // The topic field comes first (named), then the sequence number: type 1, length 4, value.
  const size_t topicLength = 3 + std::string(kUTunFileTopic).size();
  // A field is one type byte, two length bytes and its value. The 14 characters of the topic thus
  // take 17 bytes after the header, and the sequence number begins right behind them.
  const size_t at = HVXSocketPairMessage::headerDataSize() + topicLength;
  EXPECT_EQ(bytes[at], 1);
  // Seven bytes go: the three of the field's head and the four of its value. The check above
  // guards this position; if the topic were no longer encoded first, the erase would cut into some
  // other field.
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 7));
  const uint32_t length = static_cast<uint32_t>(bytes.size() - HVXSocketPairMessage::headerDataSize());
  // The header holds the length of what follows it, high byte first, in bytes 4 to 7. It has to
  // shrink with the erased field or the frame would claim seven bytes it no longer has. A length
  // of 300 is written as 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  return HVXSocketPairMessage::messageWithData(bytes);
}

// A connection to the paired device whose far end the test plays, with its own root so the
// incoming files land in a directory of the test's.
class UTunResourceTransferFixture : public UTunConnectionTestHarness {
 public:
  UTunResourceTransferFixture() {
    deliveryController->trafficClasses = std::set<std::string>{"all"};
    services->setDefault({"all"});
  }
  // Turns the connections off on their own queues while the harness's queues and sockets and the
  // temporary root still exist: a destructor's body runs before the members and the base class are
  // destroyed.
  ~UTunResourceTransferFixture() override {
    for (const auto& c : connections) onQueueOf(c->priority(), [&] { c->setEnabled(false); });
  }

  // A connection to the paired device at `priority`, greeted by the far end.
  std::shared_ptr<UTunConnectionTestSubject> connect(uint64_t flags, int64_t priority = 200) {
    // The flags are scripted before the connection is made and enabled, so a test that calls
    // connect() repeatedly can give each connection a different mode.
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = flags;
    socketAPI->setScript(script);
    std::shared_ptr<UTunConnectionTestSubject> c;
    if (priority == 200) {
      c = make(false);
    } else {
      // For another priority the connection is built by hand, with an identifier such as
      // "peer-300". The delegate and the entry in `connections` must then be added here as well,
      // otherwise its deliveries would go unrecorded and the destructor would not turn it off.
      c = UTunConnectionTestSubject::
          initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
              "peer-" + std::to_string(priority), priority, std::nullopt,
              std::string(HVXDeviceDefaultPairedDeviceUniqueID), incoming, outgoing, false);
      onQueueOf(priority, [&] { c->setDelegate(delegate); });
      connections.push_back(c);
    }
    onQueueOf(priority, [&] { c->setEnabled(true); });
    // Drops what the connection wrote on opening. The handshake that follows is the far end's
    // greeting, and the wait below ends once the connection no longer asks for it.
    readFrames();
    deliver(std::make_shared<HVXSocketPairHandshake>(4));
    EXPECT_TRUE(engine.runUntil(
        [&] {
          // Starts as true, so a round in which the block has not run counts as still waiting and
          // not as a finished handshake.
          bool waiting = true;
          onQueueOf(priority, [&] { waiting = c->needsHandshake(); });
          return !waiting;
        },
        kUTunFileWait));
    // The helpers resuming(), resetting() and receivers() look at this connection, the latest one
    // made. It is also an owning reference: a test that clears `connections` still keeps the last
    // connection alive through it until the next connect() replaces it or the test resets it.
    connection = c;
    return c;
  }
  // Posts the block to the queue of that priority and then runs the engine. Callers capture locals
  // by reference and read them right after the call, so the block has to have run before this
  // returns.
  void onQueueOf(int64_t priority, const std::function<void()>& block) {
    queues->queueForPriority(priority).async(block);
    engine.runReady();
  }

  // Writes one encoded message into the far end of the newest socket. After a reopen the frames
  // therefore go to the new socket, so the connection must be enabled again before anything is
  // delivered to it.
  void deliver(const std::shared_ptr<HVXSocketPairMessage>& message) {
    const hvx::Data bytes = message->underlyingData();
    size_t written = 0;
    // A send may take a part of the frame, and `written` keeps the position for the next round.
    // When nothing can be sent the engine runs, letting the connection read and make room. The
    // bound of 1000 rounds turns a socket that never drains into a failed assertion instead of a
    // hang.
    for (int round = 0; round < 1000 && written < bytes.size(); ++round) {
      // MSG_DONTWAIT is needed because the reader runs on this same thread: a blocking send on a
      // full buffer would wait for a connection that cannot run. MSG_NOSIGNAL makes a closed peer
      // an error return and not a signal that ends the test process.
      const ssize_t n = ::send(socketAPI->lastPeerSocket(), bytes.data() + written, bytes.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else {
        engine.runReady();
      }
    }
    ASSERT_EQ(written, bytes.size());
  }
  // Delivers `message` and waits until an app acknowledgement behind it has been handled.
  void deliverAndSettle(const std::shared_ptr<HVXSocketPairMessage>& message) {
    deliver(message);
    // The socket keeps order, so once this marker has reached the delegate the message in front of
    // it has been read too. That allows a test to assert that something did not happen, with no
    // fixed delay.
    auto marker = std::make_shared<HVXSocketPairAppAckMessage>(kUTunFileMarker, 0, std::nullopt);
    marker->setTopic(std::string(kUTunFileTopic));
    marker->setUseDynamicServiceName(true);
    deliver(marker);
    ASSERT_TRUE(engine.runUntil(
        [&] {
          return std::any_of(delegate->received.begin(), delegate->received.end(), [](const auto& r) {
            return r.operation == "appack" && r.messageID == kUTunFileMarker;
          });
        },
        kUTunFileWait));
    // The marker must be removed. Left in place it would end the wait of the next call at once,
    // before that call's message was handled, and it would spoil the tests' counts of received
    // entries.
    std::erase_if(delegate->received,
                  [](const auto& r) { return r.operation == "appack" && r.messageID == kUTunFileMarker; });
  }
  // The resource-transfer frames the connection wrote since the last call.
  std::vector<std::shared_ptr<Transfer>> replies() {
    // Reading takes the frames off the socket, so a call whose result is ignored serves to discard
    // earlier replies before the next check.
    std::vector<std::shared_ptr<Transfer>> out;
    for (const auto& frame : readFrames()) {
      // The paired device's traffic travels in OTR envelopes (unencrypted, or sealed by the
      // harness's prefix once a test turns OTR on).
      std::shared_ptr<HVXSocketPairMessage> inner = frame;
      if (frame->command() == HVXSocketPairOTRMessage::kCommand ||
          frame->command() == HVXSocketPairOTREncryptedMessage::kCommand) {
        std::span<const uint8_t> data = frame->data();
        static const std::string sealed = "sealed:";
        if (data.size() >= sealed.size() && std::equal(sealed.begin(), sealed.end(), data.begin())) {
          // `data` is a view into the frame, which the loop variable keeps alive while the inner
          // message is parsed. Seven prefix bytes are skipped for a sealed envelope, and an
          // unsealed one is parsed as it is.
          data = data.subspan(sealed.size());
        }
        inner = HVXSocketPairMessage::messageWithData(data);
      }
      // The cast gives null for another kind of message and for an inner message that could not be
      // parsed, so both are left out. An empty result means no transfer frames, not that nothing
      // was written.
      if (auto t = std::dynamic_pointer_cast<Transfer>(inner)) out.push_back(t);
    }
    return out;
  }
  std::set<std::string> resuming() {
    std::set<std::string> out;
    // A connection with no set and one with an empty set both come back as empty here, since the
    // tests ask only which transfers have a resume request outstanding.
    onQueue([&] { out = connection->resumingIncomingResourceTransfers().value_or(std::set<std::string>{}); });
    return out;
  }
  std::optional<std::set<std::string>> resetting() {
    std::optional<std::set<std::string>> out;
    // Here the optional is passed through, unlike in resuming(), so that a test can tell a set
    // that was released (no value) from one that is merely empty.
    onQueue([&] { out = connection->resettingIncomingResourceTransfers(); });
    return out;
  }
  size_t receivers() {
    size_t n = 0;
    onQueue([&] { n = connection->incomingResourceTransfers().size(); });
    return n;
  }
  // Every file under the root but the preference files the test writes.
  std::vector<fs::path> filesUnderRoot() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      // Skips files directly in the preferences directory. Without this the test that sets
      // preferences could not assert that a refused transfer left no file. Files that a test
      // writes elsewhere under the root, such as the source of an outgoing transfer, are counted.
      if (entry.path().parent_path() == platform::RootDirectory::prefs()) continue;
      if (!entry.is_directory()) out.push_back(entry.path());
    }
    return out;
  }
  fs::path incomingDir() const { return HVXSocketPairResourceTransferReceiver::incomingFilePath(); }

  // Declared ahead of `connection`, so it is destroyed after that pointer. The tests assert
  // ready() first, since the paths they compare lie under this root.
  hvx::test::TemporaryRoot root{"hvx-utun-files"};
  std::shared_ptr<UTunConnectionTestSubject> connection;
};

// The payload handed to the delegate for a finished file is an encoded dictionary with the path
// and the metadata, not the file's bytes. The result has no value if the payload does not decode.
std::optional<hvx::ValueDictionary> utunFileDelivered(const UTunConnectionTestDelegate::Received& r) {
  return QJDecodeDictionary(r.payload);
}

}  // namespace

// A start that holds the whole file: delivered at once as the finished dictionary (command 227),
// the file under the daemon's directory with the peer's metadata beside it, never by the name
// the metadata gives; counted once with its size; the receiver gone.
TEST_F(UTunResourceTransferFixture, StartHoldingTheWholeFileIsDeliveredAtOnce) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  const hvx::Data bytes = utunFileBytes(3000);
  const hvx::ValueDictionary metadata{{"name", hvx::Value("../../escape.txt")}, {"kind", hvx::Value("photo")}};
  // The start declares 3000 bytes and carries 3000, so it is the first and the last message of its
  // transfer. Sequence number 41, in place of the helper's default 7, shows that the delivered
  // message ID comes from the frame.
  deliverAndSettle(utunFileStart("file-1", bytes.size(), bytes, metadata, 41));

  ASSERT_EQ(delegate->received.size(), 1u);
  const auto& r = delegate->received[0];
  EXPECT_EQ(r.operation, "message");
  EXPECT_EQ(r.command, 227);
  EXPECT_EQ(r.messageID, 41u);
  EXPECT_EQ(r.messageUUID, std::optional<std::string>("file-1"));
  EXPECT_EQ(r.fromID, std::nullopt) << "the peer's Bluetooth UUID, none for the paired device";
  EXPECT_FALSE(r.compressed);
  EXPECT_EQ(r.topic, kUTunFileTopic);
  auto dictionary = utunFileDelivered(r);
  ASSERT_TRUE(dictionary);
  auto path = hvx::Value(*dictionary).get<std::string>(HVXMessageResourceTransferURLKey);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), incomingDir());
  EXPECT_EQ(utunFileRead(*path), bytes);
  struct stat info {};
  // lstat() looks at the entry itself, so a symbolic link would show the link's mode and not that
  // of its target. The mask drops the file-type bits and leaves the permissions: read and write
  // for the owner, nothing for others.
  ASSERT_EQ(::lstat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The metadata comes back unchanged, with the "../../escape.txt" name still in it. That name is
  // data for the app and plays no part in the path checked above.
  EXPECT_EQ(hvx::Value(*dictionary).get<hvx::ValueDictionary>(HVXMessageResourceTransferMetadataKey),
            std::optional<hvx::ValueDictionary>(metadata));
  EXPECT_EQ(filesUnderRoot(), std::vector<fs::path>{fs::path(*path)});

  hvx::ValueDictionary stats;
  onQueue([&] { stats = connection->cumulativeIncomingStatistics(); });
  const hvx::Value topicStats(*hvx::Value(stats).get<hvx::ValueDictionary>(kUTunFileTopic));
  EXPECT_EQ(topicStats.get<uint64_t>("localDeliveryQueueStatMessageCount"), std::optional<uint64_t>(1));
  // The incoming count is the file's size, not the length of the frames that carried it. The
  // outgoing count differs: the two-connection test below compares that one with the summed frame
  // lengths.
  EXPECT_EQ(topicStats.get<uint64_t>("localDeliveryQueueStatBytes"), std::optional<uint64_t>(3000));
  EXPECT_EQ(receivers(), 0u);
  EXPECT_TRUE(replies().empty()) << "pieces are not acknowledged";
}

// A piece ahead of the bytes received asks once to resume there; a second one before the sender
// reacts sends nothing; the next fitting piece clears the request and the file completes.
TEST_F(UTunResourceTransferFixture, OutOfOrderPieceAsksToResumeOnce) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  const hvx::Data bytes = utunFileBytes(12000);
  deliverAndSettle(utunFileStart("f", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  EXPECT_TRUE(replies().empty());

  // 4000 bytes are held and this piece begins at 8000, so bytes 4000 to 7999 are missing. The
  // request names offset 4000, the first byte not yet received.
  deliverAndSettle(utunFilePiece("f", 8000, utunFileSlice(bytes, 8000, 4000)));
  auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->type(), platform::kResourceTransferTypeResume);
  EXPECT_EQ(sent[0]->byteOffset(), 4000u);
  EXPECT_EQ(sent[0]->messageUUID(), std::optional<std::string>("f"));
  // The request carries sequence number 0, so it is the UUID that ties it to the transfer.
  EXPECT_EQ(sent[0]->sequenceNumber(), 0u);
  EXPECT_EQ(resuming(), std::set<std::string>{"f"});

  deliverAndSettle(utunFilePiece("f", 8000, utunFileSlice(bytes, 8000, 4000)));
  EXPECT_TRUE(replies().empty()) << "one request outstanding at a time";

  // This piece starts exactly at the 4000 bytes held, so it is taken and the total becomes 8000.
  // The two early pieces at 8000 were not stored, which is why the last piece has to be sent again
  // below before the file is whole.
  deliverAndSettle(utunFilePiece("f", 4000, utunFileSlice(bytes, 4000, 4000)));
  EXPECT_TRUE(resuming().empty());
  EXPECT_TRUE(delegate->received.empty());
  deliverAndSettle(utunFilePiece("f", 8000, utunFileSlice(bytes, 8000, 4000)));
  ASSERT_EQ(delegate->received.size(), 1u);
  auto path = hvx::Value(*utunFileDelivered(delegate->received[0])).get<std::string>(HVXMessageResourceTransferURLKey);
  ASSERT_TRUE(path);
  EXPECT_EQ(utunFileRead(*path), bytes);
  EXPECT_TRUE(replies().empty());
}

// A piece of a transfer this side does not hold asks the sender once to start again; its later
// pieces are dropped until its start arrives, which releases the request.
TEST_F(UTunResourceTransferFixture, PieceWithoutReceiverAsksForRestartOnce) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  const hvx::Data bytes = utunFileBytes(8000);
  // No start for "lost" has been seen, so there is no declared size and no file to write to. The
  // request therefore asks for offset 0, which makes the sender begin with a start, and the UUID
  // is noted in the resetting set instead of the resuming one.
  deliverAndSettle(utunFilePiece("lost", 4000, utunFileSlice(bytes, 4000, 4000)));
  auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->type(), platform::kResourceTransferTypeResume);
  EXPECT_EQ(sent[0]->byteOffset(), 0u);
  EXPECT_EQ(resetting(), std::optional<std::set<std::string>>(std::set<std::string>{"lost"}));

  deliverAndSettle(utunFilePiece("lost", 4000, utunFileSlice(bytes, 4000, 4000)));
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(filesUnderRoot().empty());

  // The start creates the receiver and takes the UUID out of the resetting set. The same piece at
  // 4000 that was dropped twice now fits behind the 4000 bytes held and completes the 8000.
  deliverAndSettle(utunFileStart("lost", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  EXPECT_EQ(resetting(), std::nullopt) << "released once empty";
  EXPECT_EQ(receivers(), 1u);
  deliverAndSettle(utunFilePiece("lost", 4000, utunFileSlice(bytes, 4000, 4000)));
  EXPECT_EQ(delegate->received.size(), 1u);
}

// With "ResourceTransferReceiverError" set a start is answered by a cancel with the configured
// reason (4 without one) and nothing is stored.
TEST_F(UTunResourceTransferFixture, ReceiverErrorPreferenceCancelsTheStart) {
  ASSERT_TRUE(root.ready());
  struct Case {
    std::optional<int64_t> override_;
    uint8_t reason;
  };
  // The case without an override must come first. The loop sets the override preference and does
  // not remove it, so a later case would still read the 9.
  for (const Case& c : {Case{std::nullopt, 4}, Case{9, 9}}) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    ASSERT_TRUE(QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, "ResourceTransferReceiverError", true));
    if (c.override_) {
      ASSERT_TRUE(QLSetDomainIntForKey(platform::kDaemonPreferencesDomain, "ResourceTransferErrorOverride", *c.override_));
    }
    connect(kUTunFileResumable);
    // The start holds its whole file of 10 bytes, so without the refusal it would have been
    // delivered at once. The empty delegate record below thus shows the refusal and not a transfer
    // still waiting for bytes.
    deliverAndSettle(utunFileStart("refused", 10, hvx::Data(10, 'x')));
    auto sent = replies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->type(), platform::kResourceTransferTypeCancel);
    EXPECT_EQ(sent[0]->cancelReason(), c.reason);
    EXPECT_EQ(receivers(), 0u);
    EXPECT_TRUE(delegate->received.empty());
    EXPECT_TRUE(filesUnderRoot().empty());
    // A refused transfer is noted in the same set as one whose start was missed.
    EXPECT_EQ(resetting(), std::optional<std::set<std::string>>(std::set<std::string>{"refused"}));
    connections.clear();
    engine.runReady();
  }
  ASSERT_TRUE(QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, "ResourceTransferReceiverError"));
}

// A finished transfer whose last message carries no sequence number is counted and its receiver
// removed, but nothing is handed on.
TEST_F(UTunResourceTransferFixture, LastMessageWithoutSequenceNumberIsCountedNotDelivered) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  const hvx::Data bytes = utunFileBytes(6000);
  deliverAndSettle(utunFileStart("noseq", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  auto last = utunFileWithoutSequenceNumber(utunFilePiece("noseq", 4000, utunFileSlice(bytes, 4000, 2000)));
  ASSERT_NE(last, nullptr);
  // Proves that the helper really removed the field. Otherwise the piece would be an ordinary last
  // one and the test would not reach the case it is about.
  ASSERT_FALSE(last->answers(HVXSocketPairProperty::kSequenceNumber));
  deliverAndSettle(last);
  EXPECT_TRUE(delegate->received.empty());
  EXPECT_EQ(receivers(), 0u);
  hvx::ValueDictionary stats;
  onQueue([&] { stats = connection->cumulativeIncomingStatistics(); });
  const hvx::Value topicStats(*hvx::Value(stats).get<hvx::ValueDictionary>(kUTunFileTopic));
  // The sum of both messages, 4000 from the start and 2000 from the stripped piece, so the bytes
  // of the undelivered file are still counted.
  EXPECT_EQ(topicStats.get<uint64_t>("localDeliveryQueueStatBytes"), std::optional<uint64_t>(6000));
}

// Without resumable transfers nothing is answered: a piece that does not fit ends the transfer
// (its partial file removed) and the sender's new start begins it again.
TEST_F(UTunResourceTransferFixture, PlainModeStartsABrokenTransferAgain) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFilePlain);
  const hvx::Data bytes = utunFileBytes(8000);
  deliverAndSettle(utunFileStart("p", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  EXPECT_EQ(filesUnderRoot().size(), 1u);
  // A gap from 4000 to 5999. The resumable mode would keep the 4000 bytes and ask for the rest;
  // here the receiver and its partial file go, and the same UUID can start afresh below.
  deliverAndSettle(utunFilePiece("p", 6000, utunFileSlice(bytes, 6000, 2000)));
  EXPECT_EQ(receivers(), 0u);
  EXPECT_TRUE(filesUnderRoot().empty()) << "the partial file goes with its receiver";
  deliverAndSettle(utunFileStart("p", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  deliverAndSettle(utunFilePiece("p", 4000, utunFileSlice(bytes, 4000, 4000)));
  ASSERT_EQ(delegate->received.size(), 1u);
  auto path = hvx::Value(*utunFileDelivered(delegate->received[0])).get<std::string>(HVXMessageResourceTransferURLKey);
  EXPECT_EQ(utunFileRead(*path), bytes);
  EXPECT_TRUE(replies().empty());
}

// What the peer names and declares never takes a file outside the directory or past its bound:
// each hostile start or piece is delivered into the directory, cancelled with a reason of ours
// (the partial file removed) or dropped.
TEST_F(UTunResourceTransferFixture, HostileTransfersStayInsideTheDirectory) {
  ASSERT_TRUE(root.ready());
  // One transfer scenario and its outcome. `delivered` is both the number of messages the delegate
  // must get and the number of files that must be left; an empty `cancelReason` means that no
  // cancel may be sent.
  struct Case {
    const char* name;
    std::function<void(UTunResourceTransferFixture&)> send;
    size_t delivered;
    std::optional<uint8_t> cancelReason;
  };
  const hvx::Data bytes = utunFileBytes(8000);
  auto named = [&](const std::string& name) {
    // The name is captured by value because the returned function outlives this call's parameter.
    // `bytes` can be captured by reference since it is declared before the list of cases and
    // outlives it.
    return [&bytes, name](UTunResourceTransferFixture& f) {
      f.deliverAndSettle(utunFileStart("h", bytes.size(), bytes, hvx::ValueDictionary{{"name", hvx::Value(name)}}));
    };
  };
  // The name with a NUL is built with an explicit length of 7; from the literal alone the string
  // would end after "in". The three odd names are expected to be delivered normally, because the
  // name does not decide where the file goes.
  const std::vector<Case> cases{
      {"a name with ../", named("../../../outside"), 1, std::nullopt},
      {"an absolute path", named(fs::path(root.path() / "outside").string()), 1, std::nullopt},
      {"a name with a NUL", named(std::string("in\0side", 7)), 1, std::nullopt},
      {"a declared size over the bound",
       [](UTunResourceTransferFixture& f) {
         // Ten bytes arrive but the declared size is one above the bound, so the refusal has to
         // come from the declaration, without waiting for that much data.
         f.deliverAndSettle(utunFileStart("h", kHVXResourceTransferMaxFileSize + 1, hvx::Data(10, 'x')));
       },
       0, kHVXResourceTransferReceiverErrorTooLarge},
      {"a start with more bytes than it declares",
       [](UTunResourceTransferFixture& f) { f.deliverAndSettle(utunFileStart("h", 5, hvx::Data(10, 'x'))); }, 0,
       kHVXResourceTransferReceiverErrorPastDeclaredSize},
      {"a piece past the declared size",
       [&bytes](UTunResourceTransferFixture& f) {
         f.deliverAndSettle(utunFileStart("h", bytes.size(), utunFileSlice(bytes, 0, 4000)));
         // 4000 bytes are held and 4001 more arrive, which would make 8001 of a declared 8000: one
         // byte too many is enough to cancel.
         f.deliverAndSettle(utunFilePiece("h", 4000, hvx::Data(4001, 'x')));
       },
       0, kHVXResourceTransferReceiverErrorPastDeclaredSize},
      {"an offset near 2^64",
       [&bytes](UTunResourceTransferFixture& f) {
         f.deliverAndSettle(utunFileStart("h", bytes.size(), utunFileSlice(bytes, 0, 4000)));
         // The offset is 2^64 - 11. Adding the 4000 bytes in 64 bits wraps around to 3989, which
         // is below the declared 8000, so a check on the plain sum would let the piece through.
         // The expected answer is a cancel for passing the declared size, not the resume request
         // that an ordinary gap gets.
         f.deliverAndSettle(utunFilePiece("h", std::numeric_limits<uint64_t>::max() - 10, hvx::Data(4000, 'x')));
       },
       0, kHVXResourceTransferReceiverErrorPastDeclaredSize},
      {"a second start of a finished transfer",
       [&bytes](UTunResourceTransferFixture& f) {
         f.deliverAndSettle(utunFileStart("h", bytes.size(), bytes));
         f.deliverAndSettle(utunFileStart("h", bytes.size(), bytes));
         // After the finished transfer neither a repeated start nor a repeated piece may produce a
         // second delivery, a second file or a cancel; the expected count stays at 1.
         f.deliverAndSettle(utunFilePiece("h", 0, bytes));
       },
       1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(kUTunFileResumable);
    c.send(*this);
    EXPECT_EQ(delegate->received.size(), c.delivered);
    const auto files = filesUnderRoot();
    EXPECT_EQ(files.size(), c.delivered);
    for (const auto& file : files) {
      EXPECT_EQ(file.parent_path(), incomingDir());
      // rfind() with position 0 can match at the start alone, so this tests the prefix "rt-"
      // without searching the rest of the name.
      EXPECT_EQ(file.filename().string().rfind("rt-", 0), 0u) << file;
    }
    std::vector<uint8_t> cancels;
    for (const auto& r : replies()) {
      if (r->type() == platform::kResourceTransferTypeCancel) cancels.push_back(r->cancelReason());
    }
    // Compares the whole list, so a second cancel for one transfer would fail too. Resume requests
    // are not looked at here.
    EXPECT_EQ(cancels, c.cancelReason ? std::vector<uint8_t>{*c.cancelReason} : std::vector<uint8_t>{});
    EXPECT_EQ(receivers(), 0u);
    connections.clear();
    engine.runReady();
    delegate->received.clear();
    // Delivered files stay on disk after their connection, so they are removed here; otherwise the
    // next case would count them as its own.
    fs::remove_all(incomingDir());
  }
}

// Transfers under way at once are bounded (each holds an open file): the start past the bound is
// cancelled with its own reason and makes no file; once one finishes, a new one is taken.
TEST_F(UTunResourceTransferFixture, IncomingTransfersAtOnceAreBounded) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  const size_t bound = hvx::tunneldelivery::kHVXUTunConnectionMaxIncomingResourceTransfers;
  // Each start declares two bytes and carries one, so its transfer stays open and fills a place.
  // They are sent without settling, since the settled start after them is behind them on the same
  // socket.
  for (size_t i = 0; i < bound; ++i) deliver(utunFileStart("t" + std::to_string(i), 2, hvx::Data{'a'}));
  deliverAndSettle(utunFileStart("over", 2, hvx::Data{'a'}));
  auto sent = replies();
  // Exactly one cancel shows that the starts up to the bound were accepted and that the one past
  // it was refused.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->type(), platform::kResourceTransferTypeCancel);
  EXPECT_EQ(sent[0]->cancelReason(), hvx::tunneldelivery::kHVXUTunConnectionResourceTransferTooMany);
  EXPECT_EQ(receivers(), bound);
  EXPECT_EQ(filesUnderRoot().size(), bound);

  // The second byte completes "t0" and frees its place. The start of "over", cancelled a moment
  // ago, is then accepted under the same UUID, and the number of receivers is back at the bound.
  deliverAndSettle(utunFilePiece("t0", 1, hvx::Data{'b'}));
  EXPECT_EQ(delegate->received.size(), 1u);
  deliverAndSettle(utunFileStart("over", 2, hvx::Data{'a'}));
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(receivers(), bound);
}

// A reopened socket ends the outstanding requests of resumable transfers but keeps their bytes;
// without resumable transfers it forgets every transfer and removes its partial file.
TEST_F(UTunResourceTransferFixture, ReopenedSocketForgetsWhatItsModeCannotResume) {
  ASSERT_TRUE(root.ready());
  const hvx::Data bytes = utunFileBytes(12000);
  for (uint64_t flags : {kUTunFileResumable, kUTunFilePlain}) {
    const bool resumable = flags == kUTunFileResumable;
    SCOPED_TRACE(resumable ? "resumable" : "plain");
    auto c = connect(flags);
    deliverAndSettle(utunFileStart("r", bytes.size(), utunFileSlice(bytes, 0, 4000)));
    if (resumable) {
      // Leaves a request of each kind outstanding: "r" has a gap and waits for a resume at 4000,
      // while "other" has no receiver and waits for a start. The reopened socket must clear both.
      deliverAndSettle(utunFilePiece("r", 8000, utunFileSlice(bytes, 8000, 4000)));
      deliverAndSettle(utunFilePiece("other", 4000, utunFileSlice(bytes, 4000, 4000)));
      EXPECT_EQ(resuming(), std::set<std::string>{"r"});
    }
    replies();
    // Turning the same connection off and on opens a new socket while the object, and with it any
    // receivers it keeps, lives on. That is why connect() is not used here, as it would make a new
    // connection with none.
    onQueue([&] { c->setEnabled(false); });
    onQueue([&] { c->setEnabled(true); });
    readFrames();
    // The new socket needs a handshake of its own. deliver() picks the newest peer socket, so this
    // goes to the one just opened.
    deliver(std::make_shared<HVXSocketPairHandshake>(4));
    ASSERT_TRUE(engine.runUntil(
        [&] {
          bool waiting = true;
          onQueue([&] { waiting = c->needsHandshake(); });
          return !waiting;
        },
        kUTunFileWait));
    EXPECT_TRUE(resuming().empty());
    EXPECT_EQ(resetting(), std::nullopt);
    EXPECT_EQ(receivers(), resumable ? 1u : 0u);
    EXPECT_EQ(filesUnderRoot().size(), resumable ? 1u : 0u);
    // Three references have to go: the local one, the fixture's and the one in the harness's list.
    // While one is left the connection lives, and the check for removed partial files would fail
    // in the resumable case.
    c.reset();
    connection.reset();
    connections.clear();
    engine.runReady();
    EXPECT_TRUE(filesUnderRoot().empty()) << "a connection that goes takes its partial files";
  }
}

// The descriptors of this process open on a file of `directory`.
std::vector<fs::path> utunFileDescriptorsInto(const fs::path& directory) {
  std::vector<fs::path> found;
  std::error_code error;
  // The links under /proc show resolved paths, so the directory is resolved as well before
  // comparing. The trailing slash keeps a sibling directory whose name merely begins the same way
  // from matching.
  const std::string prefix = fs::weakly_canonical(directory, error).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    // For a file already removed, Linux adds a suffix behind the path, so a prefix comparison
    // still finds a descriptor that was left open on it. The test below can therefore tell a
    // closed descriptor from a file that was only unlinked. An entry that vanished in the meantime
    // cannot be read and is skipped.
    if (!unreadable && target.string().rfind(prefix, 0) == 0) found.push_back(target);
  }
  return found;
}

// Once the socket went, a file under way waits a minute for its sender: one that goes on over
// the new socket keeps its receiver; one whose sender never comes back goes with its partial
// file and its descriptor, and its sender's next start begins it again.
TEST_F(UTunResourceTransferFixture, AFileWhoseSenderDoesNotComeBackGoesWithItsPartialFile) {
  ASSERT_TRUE(root.ready());
  const hvx::Data bytes = utunFileBytes(12000);
  auto c = connect(kUTunFileResumable);
  deliverAndSettle(utunFileStart("comes-back", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  deliverAndSettle(utunFileStart("gone", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  ASSERT_EQ(utunFileDescriptorsInto(incomingDir()).size(), 2u);
  onQueue([&] { c->setEnabled(false); });
  onQueue([&] { c->setEnabled(true); });
  readFrames();
  deliver(std::make_shared<HVXSocketPairHandshake>(4));
  ASSERT_TRUE(engine.runUntil(
      [&] {
        bool waiting = true;
        onQueue([&] { waiting = c->needsHandshake(); });
        return !waiting;
      },
      kUTunFileWait));
  // The three advances add up to the limit: all but one second, then 0.9, then 0.1. The piece for
  // "comes-back" goes in before the limit is reached, while "gone" gets nothing on the new socket.
  engine.advance(kHVXUTunConnectionOrphanedResourceTransferSeconds - 1);
  deliverAndSettle(utunFilePiece("comes-back", 4000, utunFileSlice(bytes, 4000, 4000)));
  engine.advance(0.9);
  EXPECT_EQ(receivers(), 2u) << "both wait until the minute is up";

  engine.advance(0.1);
  EXPECT_EQ(receivers(), 1u);
  std::set<std::string> left;
  // The transfers are keyed by UUID and read on the connection's queue; the names are copied out
  // so that the check can run outside it.
  onQueue([&] {
    for (const auto& [uuid, receiver] : c->incomingResourceTransfers()) left.insert(uuid);
  });
  EXPECT_EQ(left, std::set<std::string>{"comes-back"});
  EXPECT_EQ(filesUnderRoot().size(), 1u) << "the partial file of the one whose sender went is removed";
  EXPECT_EQ(utunFileDescriptorsInto(incomingDir()).size(), 1u) << "and its descriptor closed";

  // The gone sender's start, much later, begins the file again.
  replies();
  deliverAndSettle(utunFileStart("gone", bytes.size(), utunFileSlice(bytes, 0, 4000)));
  EXPECT_EQ(receivers(), 2u);
  EXPECT_TRUE(replies().empty()) << "a new transfer, not a resume";
}

namespace {

// What ended one outgoing file.
struct UTunFileEndings {
  // Collects the code of each completion call, not just the latest, so a message completed twice
  // shows as two entries.
  std::vector<int64_t> codes;
};

// The sending side: a file message as the delivery controller makes one, with its completion.
class UTunFileSendingFixture : public UTunResourceTransferFixture {
 public:
  // The UUID is derived from the ID, "out-5" for ID 5, and the tests put it in their resume and
  // cancel frames and expect it in the budget's log string. The ID also serves as the sequence
  // number of the pieces and of the acknowledgement.
  std::shared_ptr<HVXLocalDeliveryMessage> fileMessage(const fs::path& path, uint32_t id,
                                                       const std::shared_ptr<UTunFileEndings>& endings,
                                                       int64_t priority = 200) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(std::string(kUTunFileTopic));
    m->setCommand(245);
    m->setMessageID(id);
    m->setMessageUUID("out-" + std::to_string(id));
    m->setPriority(priority);
    m->setResourcePath(path.string());
    m->setResourceMetadata(hvx::ValueDictionary{{"kind", hvx::Value("doc")}});
    // The closure holds its own reference to the record, so a completion that comes late, for
    // instance while the connection is torn down, still has somewhere to write.
    m->setCompletionBlock(
        [endings](int64_t code, const std::optional<std::string>&) { endings->codes.push_back(code); });
    return m;
  }
  fs::path writeFile(const std::string& name, const hvx::Data& bytes) {
    const fs::path path = root.path() / name;
    // The stream is a temporary, so it is closed and its bytes written out by the end of this
    // statement, before a connection can open the file. The file lies directly in the root,
    // outside the incoming directory.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Reads the far end until `done` holds for the pieces read so far (bounded).
  std::vector<std::shared_ptr<Transfer>> readPiecesUntil(const std::function<bool(const std::vector<std::shared_ptr<Transfer>>&)>& done) {
    std::vector<std::shared_ptr<Transfer>> pieces;
    // The condition is tested on the whole list before each read. If it is still false after 4000
    // rounds the pieces read so far are returned without a failure, so callers check the result
    // themselves.
    for (int round = 0; round < 4000 && !done(pieces); ++round) {
      auto more = replies();
      pieces.insert(pieces.end(), more.begin(), more.end());
    }
    return pieces;
  }
  static bool reachesEnd(const std::vector<std::shared_ptr<Transfer>>& pieces, uint64_t size) {
    // Looks at the last piece alone: offset 16000 with 4000 bytes ends a file of 20000. It does
    // not show that the earlier pieces are complete, so the tests also check their number, offsets
    // or joined bytes.
    return !pieces.empty() && pieces.back()->byteOffset() + pieces.back()->data().size() == size;
  }
};

}  // namespace

// Two connections back to back: a 1 MiB file goes in 4000-byte pieces, the first a start with
// the size and metadata, arrives byte for byte, is delivered once and counted once with its
// size; the receiving side's acknowledgement then completes it with 0, once.
TEST_F(UTunFileSendingFixture, FileArrivesByteForByteBetweenTwoConnections) {
  ASSERT_TRUE(root.ready());
  hvx::test::FakeUTunSocketAPI::Script script;
  script.flags = kUTunFileResumable;
  socketAPI->setScript(script);
  // Set before either connection is enabled. Both are then enabled in one block, and each gets its
  // greeting from the other, so the test sends no handshake of its own.
  socketAPI->setJoinBackToBack(true);
  auto a = make(false);
  auto b = make(false);
  onQueue([&] {
    a->setEnabled(true);
    b->setEnabled(true);
  });
  ASSERT_TRUE(engine.runUntil(
      [&] {
        bool waiting = true;
        onQueue([&] { waiting = a->needsHandshake() || b->needsHandshake(); });
        return !waiting;
      },
      kUTunFileWait));
  const hvx::Data bytes = utunFileBytes(1 << 20);
  const fs::path source = writeFile("source.bin", bytes);
  auto endings = std::make_shared<UTunFileEndings>();
  onQueue([&] { a->sendMessage(fileMessage(source, 5, endings)); });
  ASSERT_TRUE(engine.runUntil([&] { return !delegate->received.empty(); }, 60));
  // Runs what is still ready after the first delivery, so that a second one would show in the
  // count below.
  engine.runReady();
  ASSERT_EQ(delegate->received.size(), 1u);
  const auto& r = delegate->received[0];
  EXPECT_EQ(r.command, 227);
  EXPECT_EQ(r.messageID, 5u);
  EXPECT_EQ(r.messageUUID, std::optional<std::string>("out-5"));
  auto dictionary = utunFileDelivered(r);
  ASSERT_TRUE(dictionary);
  auto path = hvx::Value(*dictionary).get<std::string>(HVXMessageResourceTransferURLKey);
  ASSERT_TRUE(path);
  EXPECT_NE(fs::path(*path), source);
  EXPECT_EQ(fs::path(*path).parent_path(), incomingDir());
  EXPECT_TRUE(utunFileRead(*path) == bytes) << "byte for byte";
  EXPECT_EQ(hvx::Value(*dictionary).get<hvx::ValueDictionary>(HVXMessageResourceTransferMetadataKey),
            std::optional<hvx::ValueDictionary>(hvx::ValueDictionary{{"kind", hvx::Value("doc")}}));
  hvx::ValueDictionary stats;
  // The receiving connection is asked for the incoming count here, and the sending one for the
  // outgoing count further down.
  onQueue([&] { stats = b->cumulativeIncomingStatistics(); });
  const hvx::Value topicStats(*hvx::Value(stats).get<hvx::ValueDictionary>(kUTunFileTopic));
  EXPECT_EQ(topicStats.get<uint64_t>("localDeliveryQueueStatMessageCount"), std::optional<uint64_t>(1));
  EXPECT_EQ(topicStats.get<uint64_t>("localDeliveryQueueStatBytes"), std::optional<uint64_t>(1 << 20));
  EXPECT_TRUE(endings->codes.empty()) << "pieces are not acknowledged";

  // Each piece went once: the sending side counted exactly the bytes of one pass over the file.
  HVXSocketPairResourceTransferSender pieces(5, 0, false, false, std::nullopt, std::string("out-5"), source.string(),
                                             hvx::ValueDictionary{{"kind", hvx::Value("doc")}});
  // The topic and the naming, like the UUID and metadata given above, must equal those of the
  // message that was sent. They are part of the frames, so a difference would change the lengths
  // summed here and the comparison with the connection's count.
  pieces.setTopic(std::string(kUTunFileTopic));
  pieces.setUseDynamicServiceName(true);
  uint64_t onePass = 0;
  size_t pieceCount = 0;
  while (auto piece = pieces.nextMessage()) {
    onePass += piece->underlyingDataLength();
    ++pieceCount;
  }
  // Rounds up: 1048576 bytes make 262 full pieces and one of 576 bytes, 263 in all.
  EXPECT_EQ(pieceCount, (bytes.size() + 3999) / 4000);
  onQueue([&] { stats = a->cumulativeOutgoingStatistics(); });
  const hvx::Value sent(*hvx::Value(stats).get<hvx::ValueDictionary>(kUTunFileTopic));
  EXPECT_EQ(sent.get<uint64_t>("localDeliveryQueueStatBytes"), std::optional<uint64_t>(onePass));
  EXPECT_EQ(sent.get<uint64_t>("localDeliveryQueueStatMessageCount"), std::optional<uint64_t>(0))
      << "pieces add bytes, no count";

  // The acknowledgement is triggered by hand with the message's ID. Delivery alone did not send
  // one, which is why the sender had not completed until now.
  onQueue([&] { b->sendAckForMessageWithSequenceNumber(5); });
  ASSERT_TRUE(engine.runUntil([&] { return !endings->codes.empty(); }, kUTunFileWait));
  engine.runReady();
  EXPECT_EQ(endings->codes, std::vector<int64_t>{0});
  // After the acknowledgement the sender must have let go of the message both as one being sent
  // and as one queued.
  onQueue([&] {
    EXPECT_TRUE(a->sendingMessages().empty());
    EXPECT_EQ(a->deliveryQueue().count(), 0u);
  });
}

// The sender's answers to the other side: a resume at 12000 continues there, one at 0 starts
// again with the start; a cancel ends the file with 16 for reason 4 and 2 for any other.
TEST_F(UTunFileSendingFixture, SenderFollowsResumeAndCancel) {
  ASSERT_TRUE(root.ready());
  const hvx::Data bytes = utunFileBytes(20000);
  const fs::path source = writeFile("source.bin", bytes);
  {
    SCOPED_TRACE("resume at 12000, then at 0");
    connect(kUTunFileResumable);
    auto endings = std::make_shared<UTunFileEndings>();
    onQueue([&] { connection->sendMessage(fileMessage(source, 3, endings)); });
    // 20000 bytes are five pieces of 4000. Reading all of them first means that the resume reaches
    // a sender that has written everything but has had no acknowledgement, and it must still be
    // able to go back.
    auto pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0]->type(), platform::kResourceTransferTypeStart);
    EXPECT_EQ(pieces[0]->totalSize(), std::optional<uint64_t>(20000));
    for (size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i]->type(), platform::kResourceTransferTypePiece);
      EXPECT_EQ(pieces[i]->byteOffset(), 4000 * i);
      EXPECT_EQ(pieces[i]->sequenceNumber(), 3u);
    }

    deliverAndSettle(utunFileNamed(Transfer::resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(
        0, 0, "out-3", 12000)));
    // The list starts empty again, so reachesEnd() judges the resent pieces: 12000 and 16000, two
    // in all.
    pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0]->byteOffset(), 12000u);
    EXPECT_EQ(pieces[0]->data(), utunFileSlice(bytes, 12000, 4000));

    deliverAndSettle(utunFileNamed(Transfer::resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(
        0, 0, "out-3", 0)));
    pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0]->type(), platform::kResourceTransferTypeStart);
    EXPECT_TRUE(endings->codes.empty());
    connections.clear();
    engine.runReady();
  }
  struct Case {
    uint8_t reason;
    int64_t code;
  };
  for (const Case& c : {Case{4, 16}, Case{1, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    connect(kUTunFileResumable);
    auto endings = std::make_shared<UTunFileEndings>();
    onQueue([&] { connection->sendMessage(fileMessage(source, 4, endings)); });
    // Reads the file to its end before cancelling. The message is still unacknowledged then, so
    // the cancel is what ends it.
    readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
    deliverAndSettle(utunFileNamed(Transfer::cancelMessageWithSequenceNumberStreamIDMessageUUIDCancelReason(
        0, 0, "out-4", c.reason)));
    engine.runReady();
    EXPECT_EQ(endings->codes, std::vector<int64_t>{c.code});
    onQueue([&] {
      EXPECT_TRUE(connection->sendingMessages().empty());
      EXPECT_EQ(connection->deliveryQueue().count(), 0u);
    });
    connections.clear();
    engine.runReady();
  }
}

// A file that cannot be read ends with 17; an acknowledgement that comes while pieces are still
// to go (the far end reads nothing, so the socket fills) ends nothing: the file goes on and the
// acknowledgement after its last piece completes it with 0.
TEST_F(UTunFileSendingFixture, UnreadableFileAndEarlyAcknowledgement) {
  ASSERT_TRUE(root.ready());
  connect(kUTunFileResumable);
  auto missing = std::make_shared<UTunFileEndings>();
  onQueue([&] { connection->sendMessage(fileMessage(root.path() / "missing.bin", 8, missing)); });
  engine.runReady();
  // The completion arrives with no frame from the far end; running the ready work is enough.
  EXPECT_EQ(missing->codes, std::vector<int64_t>{17});

  const hvx::Data bytes = utunFileBytes(4 << 20);
  const fs::path source = writeFile("large.bin", bytes);
  auto endings = std::make_shared<UTunFileEndings>();
  onQueue([&] { connection->sendMessage(fileMessage(source, 9, endings)); });
  engine.runReady();
  // The sequence number matches the file under way, but its last piece has not been written. If
  // this acknowledgement were taken for the final one, the code 0 would appear here and the
  // remaining pieces might be missing below.
  deliver(std::make_shared<HVXSocketPairAckMessage>(9));
  engine.runReady();
  EXPECT_TRUE(endings->codes.empty());
  auto pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
  ASSERT_TRUE(reachesEnd(pieces, bytes.size()));
  hvx::Data joined;
  // Joined in arrival order without looking at the offsets, so a lost, repeated or swapped piece
  // changes the result.
  for (const auto& p : pieces) joined.insert(joined.end(), p->data().begin(), p->data().end());
  EXPECT_TRUE(joined == bytes) << "no piece lost or repeated around the early acknowledgement";
  deliver(std::make_shared<HVXSocketPairAckMessage>(9));
  ASSERT_TRUE(engine.runUntil([&] { return !endings->codes.empty(); }, kUTunFileWait));
  EXPECT_EQ(endings->codes, std::vector<int64_t>{0});
}

namespace {

// The usage-budget interface: records each question and answers it at once as scripted.
class UTunFileCadenz final : public HVXCadenzInterface {
 public:
  struct Question {
    std::vector<std::string> values;
    int64_t priority;
    std::string logString;
  };
  void checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string> values,
                                                                               int64_t priority,
                                                                               const std::string& logString,
                                                                               const platform::Queue& queue,
                                                                               Completion completion) override {
    // Both ways of asking end in the same recording, so `questions` counts them alike.
    forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::move(values), priority, logString,
                                                                                 queue, std::move(completion));
  }
  void forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string> values,
                                                                                    int64_t priority,
                                                                                    const std::string& logString,
                                                                                    const platform::Queue&,
                                                                                    Completion completion) override {
    // The question is stored before it is answered, so it is included in the count: with
    // `allowFirst` at 100, questions 1 to 100 get yes and the 101st gets no. `allow` set to false
    // refuses regardless of the count. The completion runs inside this call, and the queue passed
    // in is not used.
    questions.push_back({std::move(values), priority, logString});
    if (completion) completion(allow && questions.size() <= allowFirst);
  }
  void clearAdmissionCheckCache() override {}
  bool initialSyncInProgress() const override { return false; }
  void setInitialSyncInProgress(bool) override {}
  bool reunionSyncInProgress() const override { return false; }
  void setReunionSyncInProgress(bool) override {}
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate>) override {}

  std::vector<Question> questions;
  bool allow = true;
  // Compared with the size of `questions`, so clearing that list starts the count again. A test
  // that reuses this object clears it before setting a new limit.
  size_t allowFirst = SIZE_MAX;  // questions answered yes; later ones no
};

}  // namespace

// The usage budget is asked afresh for every piece on priorities 100 and 200 (with the message's
// identifiers), never on 300 nor for a message that bypasses it; a refusal holds the topic after
// the piece under way until the topic is allowed again.
TEST_F(UTunFileSendingFixture, EveryPieceAsksTheUsageBudget) {
  ASSERT_TRUE(root.ready());
  auto cadenz = std::make_shared<UTunFileCadenz>();
  // Installed before the connections are made, so their questions reach this recorder.
  hvx::Instances::installForTesting<HVXCadenzInterface>(cadenz);
  const hvx::Data bytes = utunFileBytes(12000);
  const fs::path source = writeFile("source.bin", bytes);
  struct Case {
    int64_t priority;
    bool bypass;
    size_t questions;
  };
  // The file of 12000 bytes goes in three pieces, so three questions mean one for each piece and
  // not one for the file.
  for (const Case& c : {Case{200, false, 3}, Case{200, true, 0}, Case{300, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.priority) + (c.bypass ? " bypassed" : ""));
    cadenz->questions.clear();
    auto sending = connect(kUTunFileResumable, c.priority);
    auto endings = std::make_shared<UTunFileEndings>();
    auto m = fileMessage(source, 11, endings, c.priority);
    m->setBypassCadenz(c.bypass);
    // Fixes the identifiers, so that the values in the recorded questions can be compared exactly.
    m->setCadenzIdentifiersOverride(std::vector<std::string>{"budget-a"});
    onQueueOf(c.priority, [&] { sending->sendMessage(m); });
    auto pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
    EXPECT_EQ(pieces.size(), 3u);
    ASSERT_EQ(cadenz->questions.size(), c.questions);
    for (const auto& q : cadenz->questions) {
      EXPECT_EQ(q.values, std::vector<std::string>{"budget-a"});
      EXPECT_EQ(q.priority, c.priority);
      EXPECT_EQ(q.logString, "dequeueMessages check for out-11 11");
    }
    connections.clear();
    engine.runReady();
  }

  SCOPED_TRACE("refused, then allowed");
  cadenz->questions.clear();
  cadenz->allow = false;
  auto sending = connect(kUTunFileResumable);
  auto endings = std::make_shared<UTunFileEndings>();
  onQueue([&] { sending->sendMessage(fileMessage(source, 12, endings)); });
  auto pieces = readPiecesUntil([&](const auto& p) { return p.size() >= 1; });
  // Five more reads give a second piece the chance to appear. The count of one below would prove
  // little without them.
  for (int i = 0; i < 5; ++i) {
    auto more = replies();
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  EXPECT_EQ(pieces.size(), 1u) << "the topic is held after the piece under way";
  EXPECT_EQ(cadenz->questions.size(), 1u);
  cadenz->allow = true;
  // The answer is switched to yes before the topic is released; in the other order the next piece
  // could be refused again.
  onQueue([&] { sending->admissionPolicyChangedForTopicAllowed(kUTunFileTopic, true); });
  auto rest = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
  EXPECT_EQ(rest.size(), 2u);
  // One refused question for the first piece and one for each of the two that followed, so the
  // first piece was not asked about again.
  EXPECT_EQ(cadenz->questions.size(), 3u);
}

// A file whose start waits for its OTR session leaves from that start once the session is
// ready: the waiting start goes with the session's list, so the sender reads it again rather
// than going on behind it (the other side would hold pieces without a start and ask for 0).
TEST_F(UTunFileSendingFixture, FileWaitingForItsSessionLeavesFromItsStart) {
  ASSERT_TRUE(root.ready());
  auto sessions = std::make_shared<hvx::tunneldelivery::testing::RecordingOTRController>();
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  connect(kUTunFileResumable | kHVXUTunConnectionFlagSharedOTRSession | kHVXUTunConnectionFlagNamedOTRSessionToken);
  // OTR is switched on after the handshake and before the file is sent, so the very first piece
  // already needs a session.
  onQueue([&] { connection->setEnableOTR(true); });
  const hvx::Data bytes = utunFileBytes(20000);
  const fs::path source = writeFile("source.bin", bytes);
  auto endings = std::make_shared<UTunFileEndings>();
  onQueue([&] { connection->sendMessage(fileMessage(source, 3, endings)); });
  EXPECT_TRUE(replies().empty()) << "nothing leaves before the session is ready";
  ASSERT_EQ(sessions->starts.size(), 1u);

  // Uses the token that the recorded session start was given, so the completion refers to the
  // negotiation this connection asked for.
  onQueue([&] { connection->handleOTRNegotiationComplete(sessions->starts[0].token); });
  auto pieces = readPiecesUntil([&](const auto& p) { return reachesEnd(p, bytes.size()); });
  // Five pieces, the first a start, at offsets 0 to 16000: the file is neither missing its
  // beginning nor carrying a repeated start. replies() has taken off the sealing prefix by then.
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0]->type(), platform::kResourceTransferTypeStart);
  EXPECT_EQ(pieces[0]->totalSize(), std::optional<uint64_t>(20000));
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i]->byteOffset(), 4000 * i);
    EXPECT_EQ(pieces[i]->data(), utunFileSlice(bytes, 4000 * i, 4000));
  }
  EXPECT_TRUE(endings->codes.empty());
}

// The socket closed while a file is on its way and a new one opened: with resumable transfers
// the receiving side keeps its bytes and the sender (not reset) is moved back to them; without,
// the partial file goes and the file starts again from 0. Either way one whole file arrives.
// The usage budget stops the file after about 400 KB, so the socket closes in its middle.
TEST_F(UTunFileSendingFixture, SocketReopenedMidTransferResumesOrRestarts) {
  ASSERT_TRUE(root.ready());
  auto cadenz = std::make_shared<UTunFileCadenz>();
  hvx::Instances::installForTesting<HVXCadenzInterface>(cadenz);
  const hvx::Data bytes = utunFileBytes(4 << 20);
  const fs::path source = writeFile("large.bin", bytes);
  for (uint64_t flags : {kUTunFileResumable, kUTunFilePlain}) {
    const bool resumable = flags == kUTunFileResumable;
    SCOPED_TRACE(resumable ? "resumable" : "plain");
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = flags;
    socketAPI->setScript(script);
    socketAPI->setJoinBackToBack(true);
    auto a = make(false);
    auto b = make(false);
    onQueue([&] {
      a->setEnabled(true);
      b->setEnabled(true);
    });
    // Returns a copy of the path and byte count of the receiver on `b`, or no value while there is
    // none. The copy matters because in the plain mode that receiver is gone by the time the path
    // is compared.
    auto partial = [&]() -> std::optional<std::pair<fs::path, uint64_t>> {
      std::optional<std::pair<fs::path, uint64_t>> out;
      onQueue([&] {
        if (!b->incomingResourceTransfers().empty()) {
          const auto& receiver = *b->incomingResourceTransfers().begin()->second;
          out.emplace(receiver.path(), receiver.totalBytesReceived());
        }
      });
      return out;
    };
    auto endings = std::make_shared<UTunFileEndings>();
    // The list is cleared first because the limit is counted against it. A hundred pieces of 4000
    // bytes are allowed, which gives the 400000 bytes waited for below, about a tenth of the file.
    cadenz->questions.clear();
    cadenz->allowFirst = 100;
    onQueue([&] { a->sendMessage(fileMessage(source, 21, endings)); });
    ASSERT_TRUE(engine.runUntil(
        [&] {
          auto p = partial();
          return p && p->second >= 400000;
        },
        60));
    engine.runReady();
    // Taken while the budget holds the sender still and before the socket closes. The path tells
    // later whether the same receiver finished the file.
    const auto before = *partial();
    ASSERT_LT(before.second, bytes.size());
    onQueue([&] { a->setEnabled(false); });
    onQueue([&] { a->setEnabled(true); });
    // Lifted before the topic is released, so the sender's next question is answered yes and the
    // transfer runs to its end over the new socket.
    cadenz->allowFirst = SIZE_MAX;
    onQueue([&] { a->admissionPolicyChangedForTopicAllowed(kUTunFileTopic, true); });
    ASSERT_TRUE(engine.runUntil([&] { return !delegate->received.empty(); }, 60));
    engine.runReady();
    ASSERT_EQ(delegate->received.size(), 1u);
    auto path = hvx::Value(*utunFileDelivered(delegate->received[0])).get<std::string>(HVXMessageResourceTransferURLKey);
    ASSERT_TRUE(path);
    EXPECT_TRUE(utunFileRead(*path) == bytes) << "byte for byte";
    // A kept receiver goes on writing to its own file, so the path stays the same; a restarted
    // transfer gets a new receiver with a different path. The equality must therefore hold in
    // exactly the resumable round.
    EXPECT_EQ(fs::path(*path) == before.first, resumable) << "the same receiver goes on only when resumable";
    std::vector<fs::path> files;
    // Lists the incoming directory alone, because the source file lies in the root and would be
    // counted by filesUnderRoot().
    for (const auto& entry : fs::directory_iterator(incomingDir())) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{fs::path(*path)}) << "no partial file left";

    onQueue([&] { b->sendAckForMessageWithSequenceNumber(21); });
    ASSERT_TRUE(engine.runUntil([&] { return !endings->codes.empty(); }, kUTunFileWait));
    EXPECT_EQ(endings->codes, std::vector<int64_t>{0});
    // The second mode must start clean: both connections are turned off and released, and the
    // delivered message and file are removed, so the counts of one above hold again in the next
    // round.
    for (const auto& c : {a, b}) onQueue([&] { c->setEnabled(false); });
    a.reset();
    b.reset();
    connections.clear();
    engine.runReady();
    delegate->received.clear();
    fs::remove_all(incomingDir());
  }
}
