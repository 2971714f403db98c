// The real halvixd paired, switched and unpaired through the client API: the test's own client
// and hvxctl call, both entitled in conf/entitlements.plist; the device info comes in as hvxctl's
// @FILE. The root asks for packet pipes, so the paired device gets no TUN device on the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/error/HVXError.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/HVXAgent/entry/HalvixdTestClient.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::HalvixdDaemon;
using hvx::test::HalvixdTestClient;
using LocalPairingEvent = std::pair<std::string, hvx::Value::Array>;

// The switch test sends this ID back in lower case, so it has to contain letters: an ID of digits
// alone would make that request identical to the original one.
constexpr const char* kFirstBT = "6E0A1D2C-3B4F-4A5E-9C7D-8F1E2A3B4C5D";
constexpr const char* kFirstUnique = "LOCAL-PAIRING-UNIQUE-1";
constexpr const char* kSecondBT = "7F1B2E3D-4C5A-4B6F-8D9E-9A2B3C4D5E6F";
// Neither stored nor added by the tests here, so a switch to it must fail with code 4.
constexpr const char* kUnknownBT = "0A0B0C0D-1E1F-4A4B-8C8D-0E0F1A1B1C1D";
constexpr const char* kLocalPairingEntitlementKey = "com.vexlo.private.hvx.local-pairing-api";
constexpr const char* kEncryptionKeysEntitlementKey = "com.vexlo.private.hvx.encryption-keys";

// conf/entitlements.plist of `root`: hvxctl holds the local-pairing and encryption-keys
// entitlements; the test program the local-pairing one when `testProgramEntitled`.
void grantLocalPairing(const std::filesystem::path& root, bool testProgramEntitled) {
  namespace fs = std::filesystem;
  // An ofstream creates no directories, so conf has to exist before the policy file is opened.
  fs::create_directories(root / "conf");
  const fs::path file = root / "conf" / "entitlements.plist";
  // The policy nests as executable path, then uid ("*" here), then entitlements. Both paths are
  // canonical, with symlinks resolved; /proc/self/exe resolves to the running test binary, which
  // is how the test's own client gets an entry.
  std::ofstream out(file);
  out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      << "<key>" << fs::canonical(HVX_HVXCTL).string() << "</key><dict><key>*</key><dict>"
      << "<key>" << kLocalPairingEntitlementKey << "</key><true/>"
      << "<key>" << kEncryptionKeysEntitlementKey << "</key><true/></dict></dict>"
      << "<key>" << fs::canonical("/proc/self/exe").string() << "</key><dict><key>*</key><dict>";
  // Without the entitlement the test program still has an entry, just an empty one, so the refusal
  // test covers a listed program that holds nothing.
  if (testProgramEntitled) out << "<key>" << kLocalPairingEntitlementKey << "</key><true/>";
  out << "</dict></dict></dict></plist>";
  // Closing flushes the buffered XML. The chmod after it sets the mode to 0644 whatever the umask
  // made of the new file.
  out.close();
  ::chmod(file.c_str(), 0644);
}

// A public identity's 66 bytes, fresh, of the protection class.
hvx::Data publicIdentityData(CRNProtClass protClass) {
  // The full identity exists only to derive the public half from it. This helper hands out no
  // private key, so tests can compare or store the result but not decrypt with it.
  std::shared_ptr<CRNFullIdentity> full = CRNFullIdentityCreateWithProtClass(protClass, nullptr);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(full, nullptr), bytes, nullptr));
  return hvx::Data(bytes.begin(), bytes.end());
}

// The paired device's info as its daemon sends it (class A, C and D keys, its unique ID),
// written as an XML property list; the path.
std::filesystem::path writeDeviceInfoPayload(const std::filesystem::path& directory, const std::string& uniqueID) {
  // The class D key goes under the plain encryption-key property, while classes A and C have
  // properties of their own. Each key comes from a separate fresh identity, so no two payloads are
  // alike.
  hvx::ValueDictionary payload;
  payload.set(std::string(HVXDevicePropertyIdentifier), hvx::Value(uniqueID));
  payload.set(std::string(HVXDevicePropertyEncryptionKey), hvx::Value(publicIdentityData(CRNProtClass::D)));
  payload.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(publicIdentityData(CRNProtClass::A)));
  payload.set(std::string(HVXDevicePropertyEncryptionClassCKey), hvx::Value(publicIdentityData(CRNProtClass::C)));
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(std::move(payload)));
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which doesn't compile
  // in a helper that returns a path.
  EXPECT_TRUE(encoded) << encoded.error;
  // The unique ID is part of the file name, so payloads for different devices can share one
  // directory.
  const std::filesystem::path path = directory / ("device-info-" + uniqueID + ".plist");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(encoded.bytes->data()),
                                               static_cast<std::streamsize>(encoded.bytes->size()));
  return path;
}

// Seeds the root's credential store with paired devices, as if an earlier daemon run had saved
// them. Call it before a daemon starts on the same root. A failed ASSERT leaves only this helper,
// not the calling test.
void writeStoredPairedDevices(const std::filesystem::path& root, const std::vector<hvx::pairing::PairedDeviceRef>& devices) {
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>());
  ASSERT_NE(store, nullptr);
  // The persister is handed no store of its own, so the root's store has to be installed as the
  // shared one before it saves.
  platform::SharedCredentialStore::install(store);
  hvx::pairing::HVXPairedDeviceKeychainPersister persister;
  EXPECT_TRUE(persister.savePairedDevices(devices));
  // Uninstalled again so that later code in this process doesn't keep working on this root's
  // store. The save above is checked with EXPECT, so this line runs even when saving fails.
  platform::SharedCredentialStore::install(nullptr);
}

// Whether the credential store of `root` still holds the paired-device item (no daemon runs).
bool pairedDeviceItemExists(const std::filesystem::path& root) {
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>());
  EXPECT_NE(store, nullptr);
  platform::SharedCredentialStore::install(store);
  std::vector<uint8_t> data;
  int32_t status = 0;
  // The service, account and access group must be the ones the persister saves under. With any
  // other name the lookup would find nothing, and the switch test's last check would pass even if
  // the item were still there.
  const bool found = QLGetKeychainData(&data, hvx::pairing::kHVXPairedDeviceKeychainService,
                                       hvx::pairing::kHVXPairedDeviceKeychainAccount,
                                       std::string(hvx::pairing::kHVXPairedDeviceKeychainAccessGroup), &status);
  platform::SharedCredentialStore::install(nullptr);
  return found;
}

// Reads the notification's state from the files under the root's run/notify. The name carries the
// uid: for uid 1000 it is user.1000.com.vexlo.hvx.pairing-state-changed. The tests expect 1 once a
// device is paired with its info, and 0 while one is still pairing or after a deletion.
uint64_t localPairingNotifyState(const std::filesystem::path& root) {
  const std::string name = "user." + std::to_string(::getuid()) + ".com.vexlo.hvx.pairing-state-changed";
  return platform::NotifyStateDirectory(root / "run" / "notify").read(*platform::NotifyFileName::forName(name)).state;
}

// The events that come until `selector` (included); the last is `selector`'s, or the list ends
// without it when none came in time.
std::vector<LocalPairingEvent> eventsUntil(HalvixdTestClient& client, const std::string& selector) {
  std::vector<LocalPairingEvent> events;
  while (std::optional<LocalPairingEvent> event = client.nextEvent()) {
    // Events are consumed for good, and those before the wanted one are kept in the result. An
    // event left unread by one request would therefore turn up at the head of the next request's
    // list and break its exact comparison.
    events.push_back(std::move(*event));
    if (events.back().first == selector) break;
  }
  return events;
}

// The answer to a request: its events in order, ending with the local-pairing response.
std::vector<LocalPairingEvent> requestAnswered(HalvixdTestClient& client, const std::string& selector,
                                               hvx::Value::Array arguments, bool withDevices = false) {
  // The list queries answer with a three-argument selector, the other requests with a two-argument
  // one. With the wrong withDevices the loop never meets its selector and runs until no further
  // event comes. A failed call is recorded, but the wait still takes place.
  EXPECT_TRUE(client.call(selector, std::move(arguments)));
  return eventsUntil(client, withDevices ? "localPairingResponseForRequestID:withError:pairedDevices:"
                                         : "localPairingResponseForRequestID:withError:");
}

// The error code of a local-pairing response (-1: none).
int64_t responseErrorCode(const std::vector<LocalPairingEvent>& events) {
  // -2 means no usable answer, which keeps a timeout with no events from passing for success (-1).
  // Otherwise argument 0 is the request ID and argument 1 the error. The last event is read
  // whatever its selector, so tests compare selectors() as well where the order matters.
  if (events.empty() || events.back().second.size() < 2) return -2;
  std::optional<HVXError> error = HVXError::fromDictionaryRepresentation(events.back().second[1]);
  if (!error) return -1;
  // A code has meaning only within its domain. A wrong domain is recorded as a failure, and the
  // code is still returned.
  EXPECT_EQ(error->domain(), "com.vexlo.hvx.local-pairing");
  return error->code();
}

// Drops the arguments so that a whole exchange can be compared with one list; a missing, extra or
// reordered event then fails the comparison.
std::vector<std::string> selectors(const std::vector<LocalPairingEvent>& events) {
  std::vector<std::string> out;
  for (const LocalPairingEvent& event : events) out.push_back(event.first);
  return out;
}

// An empty list of IDs gives an empty array, not a null value, so deviceList({}) stands for an
// answer that names no devices.
hvx::Value deviceList(std::initializer_list<const char*> ids) {
  hvx::Value::Array list;
  for (const char* id : ids) list.emplace_back(id);
  return hvx::Value(std::move(list));
}

// The paired-device list the daemon answers.
hvx::Value pairedList(HalvixdTestClient& client, const char* selector) {
  std::vector<LocalPairingEvent> events = requestAnswered(client, selector, {hvx::Value("list")}, true);
  // The devices are argument 2, after the request ID and the error. The string returned here
  // equals no device list, so a missing answer fails the caller's comparison and is named in its
  // message.
  if (events.empty() || events.back().second.size() < 3) return hvx::Value("no answer");
  return events.back().second[2];
}

// The pairedDeviceInfo: dictionary the daemon answers (null when it answers none).
hvx::Value pairedDeviceInfo(HalvixdTestClient& client) {
  EXPECT_TRUE(client.call("getPairedDeviceInfo", {}));
  std::vector<LocalPairingEvent> events = eventsUntil(client, "pairedDeviceInfo:");
  // The list can end with some other event when the reply never came, so the selector is checked
  // before the arguments are read. The string returned is not null, which keeps a timeout apart
  // from the daemon answering that it has no info.
  if (events.empty() || events.back().first != "pairedDeviceInfo:") return hvx::Value("no answer");
  return events.back().second.empty() ? hvx::Value() : events.back().second[0];
}

}  // namespace

// Pairing takes two steps: the add leaves the device in the pairing list, and its info then moves
// it to the paired list. The block ends the first daemon before another starts on the same root,
// so what the later runs report must come from what was stored.
TEST(HalvixdLocalPairingProcess, AddsADeviceTakesItsInfoFromHvxctlAndKeepsItAcrossACrash) {
  hvx::test::TemporaryDirectory root("hvx-local-pairing-add");
  ASSERT_FALSE(root.path().empty());
  grantLocalPairing(root.path(), true);
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp("local-pairing-add");
    ASSERT_NE(client, nullptr);

    const std::vector<LocalPairingEvent> added =
        requestAnswered(*client, "addPairedDeviceWithID:requestID:", {hvx::Value(kFirstBT), hvx::Value("add-1")});
    // ASSERT, because the lines below index both events.
    ASSERT_EQ(selectors(added), (std::vector<std::string>{"device:pairingAdded:", "localPairingResponseForRequestID:withError:"}))
        << daemon.process().output();
    // The arguments are the Bluetooth ID the client asked for and the success flag.
    EXPECT_EQ(added[0].second, (hvx::Value::Array{hvx::Value(kFirstBT), hvx::Value(true)}));
    EXPECT_EQ(added[1].second.at(0), hvx::Value("add-1"));
    EXPECT_EQ(responseErrorCode(added), -1);
    // The device has sent no info yet, so it counts as pairing only and the notify state stays 0.
    EXPECT_EQ(pairedList(*client, "getPairingDevicesWithRequestID:"), deviceList({kFirstBT}));
    EXPECT_EQ(localPairingNotifyState(root.path()), 0u);

    const std::filesystem::path payload = writeDeviceInfoPayload(root.path(), kFirstUnique);
    const hvx::test::HvxctlRun delivered = daemon.hvxctl({"call", "setPairedDeviceInfo:", "@" + payload.string()});
    EXPECT_EQ(delivered.exitCode, 0) << delivered.output;
    // hvxctl's exit code is no proof here: it also exits 0 for requests the daemon refuses, as the
    // empty-ID rows further down show. Waiting for the log line also keeps the block from ending
    // the daemon before the info has been applied.
    EXPECT_FALSE(daemon.waitForLineWith("Updated paired device? YES").empty()) << daemon.process().output();
    // A file that holds no property list is refused before anything is sent.
    EXPECT_EQ(daemon.hvxctl({"call", "setPairedDeviceInfo:", "@" + (root.path() / "missing.plist").string()}).exitCode, 2);
  }
  // Run 0 reads what the first daemon stored and ends in a SIGKILL; run 1 starts on what the kill
  // left behind. Both must see the same paired device.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after the info" : "after SIGKILL and a restart");
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp("local-pairing-after");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(pairedList(*client, "getPairedDevicesWithRequestID:"), deviceList({kFirstBT}));
    EXPECT_EQ(pairedList(*client, "getPairingDevicesWithRequestID:"), deviceList({}));
    const hvx::Value info = pairedDeviceInfo(*client);
    ASSERT_NE(info.dictionaryValue(), nullptr) << info.description();
    // The ID arrived under the identifier property but comes back under the override one, next to
    // the Bluetooth ID used for the add.
    EXPECT_EQ(info.get<std::string>(std::string(HVXDevicePropertyIdentifierOverride)), kFirstUnique);
    EXPECT_EQ(info.get<std::string>(std::string(HVXDevicePropertyBTUUID)), kFirstBT);
    // The payload delivered all three keys, yet the info given to this client, which holds only
    // the local-pairing entitlement, must contain none of them.
    for (std::string_view key : {HVXDevicePropertyEncryptionKey, HVXDevicePropertyEncryptionClassAKey,
                                 HVXDevicePropertyEncryptionClassCKey}) {
      EXPECT_EQ(info.dictionaryValue()->find(key), nullptr) << key;
    }
    EXPECT_EQ(localPairingNotifyState(root.path()), 1u);
    if (run == 0) daemon.kill();
  }
}

// Starts with one stored device and follows the active device through an add, a switch back, a
// switch to itself, a failed switch and two deletions. Each step depends on the state the previous
// one left, so the order can't be changed freely.
TEST(HalvixdLocalPairingProcess, SwitchesBetweenTwoDevicesAndDeletesBoth) {
  hvx::test::TemporaryDirectory root("hvx-local-pairing-switch");
  ASSERT_FALSE(root.path().empty());
  grantLocalPairing(root.path(), true);
  // Has to come before the daemon starts, since the helper opens the same state directory itself.
  writeStoredPairedDevices(root.path(), {pairing_test::keyedDevice(kFirstBT, kFirstUnique, true)});
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp("local-pairing-switch");
    ASSERT_NE(client, nullptr);

    // The second device's add resets the first first: every client hears the deactivation.
    const std::vector<LocalPairingEvent> added =
        requestAnswered(*client, "addPairedDeviceWithID:requestID:", {hvx::Value(kSecondBT), hvx::Value("add-2")});
    EXPECT_EQ(selectors(added), (std::vector<std::string>{"deactivatePairedDevices", "device:pairingAdded:",
                                                          "localPairingResponseForRequestID:withError:"}))
        << daemon.process().output();
    EXPECT_EQ(responseErrorCode(added), -1);
    // Only the second device is listed: it hasn't sent its info, while the first is already
    // paired.
    EXPECT_EQ(pairedList(*client, "getPairingDevicesWithRequestID:"), deviceList({kSecondBT}));

    // Back to the first: answered after the reset, the switch announced to every client.
    const std::vector<LocalPairingEvent> switched =
        requestAnswered(*client, "switchActivePairedDeviceWithID:requestID:", {hvx::Value(kFirstBT), hvx::Value("sw-1")});
    EXPECT_EQ(selectors(switched), (std::vector<std::string>{"deactivatePairedDevices", "didSwitchActivePairedDevice:",
                                                             "localPairingResponseForRequestID:withError:"}))
        << daemon.process().output();
    // The comparison above is an EXPECT and doesn't stop the test, so the size is checked before
    // indexing. The switch was requested by Bluetooth ID but is announced with the device's unique
    // ID.
    if (switched.size() == 3) {
      EXPECT_EQ(switched[1].second, hvx::Value::Array{hvx::Value(kFirstUnique)});
    }
    EXPECT_EQ(responseErrorCode(switched), -1);

    // To the active one (in another case): at once, no reset.
    std::string lower = kFirstBT;
    // tolower is undefined for negative values, hence the cast to unsigned char. The ID becomes
    // 6e0a1d2c-..., which the daemon must still match with the stored upper-case one.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<LocalPairingEvent> again =
        requestAnswered(*client, "switchActivePairedDeviceWithID:requestID:", {hvx::Value(lower), hvx::Value("sw-2")});
    // The response alone: a deactivatePairedDevices event here would mean that the active device
    // had been reset for nothing.
    EXPECT_EQ(selectors(again), std::vector<std::string>{"localPairingResponseForRequestID:withError:"});
    EXPECT_EQ(responseErrorCode(again), -1);

    // To an unknown device: 4, with the old device already deactivated.
    const std::vector<LocalPairingEvent> unknown =
        requestAnswered(*client, "switchActivePairedDeviceWithID:requestID:", {hvx::Value(kUnknownBT), hvx::Value("sw-3")});
    EXPECT_EQ(selectors(unknown), (std::vector<std::string>{"deactivatePairedDevices",
                                                            "localPairingResponseForRequestID:withError:"}));
    EXPECT_EQ(responseErrorCode(unknown), 4);
    // The failed switch doesn't bring the old device back, so no device is active and the info is
    // null.
    EXPECT_TRUE(pairedDeviceInfo(*client).isNull());

    // No device is active any more, so each deletion brings only its own event and the response,
    // without a deactivation. The first was paired and the second still pairing; both are deleted
    // by the same request.
    for (const char* device : {kFirstBT, kSecondBT}) {
      SCOPED_TRACE(device);
      const std::vector<LocalPairingEvent> deleted =
          requestAnswered(*client, "deletePairedDeviceWithID:requestID:", {hvx::Value(device), hvx::Value("del")});
      ASSERT_EQ(selectors(deleted), (std::vector<std::string>{"device:pairingDeleted:",
                                                              "localPairingResponseForRequestID:withError:"}));
      EXPECT_EQ(deleted[0].second, (hvx::Value::Array{hvx::Value(device), hvx::Value(true)}));
      EXPECT_EQ(localPairingNotifyState(root.path()), 0u);
    }
    EXPECT_EQ(pairedList(*client, "getPairedDevicesWithRequestID:"), deviceList({}));
  }
  // Deleting the last device must remove the whole keychain item, not leave one with an empty
  // list. The check comes after the block because the helper expects no running daemon.
  EXPECT_FALSE(pairedDeviceItemExists(root.path()));
}

// Two kinds of refusal: the test's own client lacks the entitlement, while hvxctl holds it and so
// gets as far as the ID checks. Neither may add a device or change the notify state.
TEST(HalvixdLocalPairingProcess, RefusesUnentitledClientsAndEmptyIDsAndChangesNothing) {
  hvx::test::TemporaryDirectory root("hvx-local-pairing-refused");
  ASSERT_FALSE(root.path().empty());
  grantLocalPairing(root.path(), false);
  HalvixdDaemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp("local-pairing-refused");
  ASSERT_NE(client, nullptr);

  const std::vector<LocalPairingEvent> refused =
      requestAnswered(*client, "addPairedDeviceWithID:requestID:", {hvx::Value(kFirstBT), hvx::Value("add-x")});
  EXPECT_EQ(selectors(refused), std::vector<std::string>{"localPairingResponseForRequestID:withError:"});
  EXPECT_EQ(responseErrorCode(refused), 3);
  // The info queries hand out keys and private data: a refused one gets no answer.
  EXPECT_TRUE(client->call("getLocalDeviceInfo", {}));
  EXPECT_TRUE(client->call("getPairedDeviceInfo", {}));
  // This request also shows that the two info queries above went unanswered: a reply to either
  // would be read ahead of this response and appear in the list of selectors.
  const std::vector<LocalPairingEvent> listed =
      requestAnswered(*client, "getPairedDevicesWithRequestID:", {hvx::Value("list-x")}, true);
  EXPECT_EQ(selectors(listed), std::vector<std::string>{"localPairingResponseForRequestID:withError:pairedDevices:"});
  EXPECT_EQ(responseErrorCode(listed), 3);
  EXPECT_EQ(daemon.countLinesWith("Added locally paired device"), 0u);

  struct Row {
    const char* deviceID;
    const char* requestID;
    const char* code;
  };
  // An empty device ID gives code 6 and an empty request ID gives code 1. The codes are text
  // because they are searched for in hvxctl's printed output.
  for (const Row row : {Row{"", "r-6", "6"}, Row{kFirstBT, "", "1"}}) {
    const hvx::test::HvxctlRun run = daemon.hvxctl({"call", "addPairedDeviceWithID:requestID:", row.deviceID, row.requestID});
    // A refusal still exits with 0; it shows only in the response event that hvxctl prints.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("event localPairingResponseForRequestID:withError:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("\"code\": ") + row.code), std::string::npos) << run.output;
  }
  // Counted again because the earlier check came before the hvxctl requests.
  EXPECT_EQ(daemon.countLinesWith("Added locally paired device"), 0u) << daemon.process().output();
  EXPECT_EQ(localPairingNotifyState(root.path()), 0u);
}

namespace {

// The OTR session-key items of `root`'s credential store (no daemon runs): written with one key
// each, or asked whether each is still there.
constexpr const char* kLocalPairingOTRClasses[] = {"ClassA", "ClassC", "ClassD"};

// Stores one item per protection class through the store itself, so nothing has to be installed as
// the shared store.
void writeOTRSessionKeyItems(const std::filesystem::path& root) {
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>());
  ASSERT_NE(store, nullptr);
  // Runs parallel to kLocalPairingOTRClasses: the same index must name the same class in both
  // arrays.
  const platform::ProtectionClass protections[] = {platform::ProtectionClass::A, platform::ProtectionClass::C,
                                                   platform::ProtectionClass::D};
  for (size_t i = 0; i < 3; ++i) {
    // For i = 1, the item hvx-otr-key-storage-ClassC gets the single key hvxotr-200-1 with the
    // bytes 1, 2, 3, under protection class C.
    std::optional<std::vector<uint8_t>> item = hvx::tunneldelivery::HVXOTRKeyStoreItemEncode(
        {{"hvxotr-200-" + std::to_string(i), std::vector<uint8_t>{1, 2, 3}}});
    ASSERT_TRUE(item);
    ASSERT_EQ(store->set(std::string(HVXKeychainServiceName),
                         std::string("hvx-otr-key-storage-") + kLocalPairingOTRClasses[i], std::nullopt, *item,
                         protections[i]),
              platform::KeychainStatus::success);
  }
}

size_t otrSessionKeyItemCount(const std::filesystem::path& root) {
  // The store is opened anew on each call, so the count reflects the state directory at that
  // moment, including what a daemon has changed since the last call.
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>());
  EXPECT_NE(store, nullptr);
  size_t count = 0;
  for (const char* className : kLocalPairingOTRClasses) {
    // The null output asks only whether the item exists. If the store didn't open, the failure is
    // already recorded and the count stays 0.
    if (store && store->get(std::string(HVXKeychainServiceName), std::string("hvx-otr-key-storage-") + className,
                            std::nullopt, nullptr) == platform::KeychainStatus::success) {
      ++count;
    }
  }
  return count;
}

}  // namespace

// A new active paired device must not meet the old one's OTR sessions: the reset removes every
// stored session key through the daemon's OTR key storage.
TEST(HalvixdLocalPairingProcess, AddingAnotherDeviceRemovesTheStoredOTRSessionKeys) {
  hvx::test::TemporaryDirectory root("hvx-local-pairing-otr");
  ASSERT_FALSE(root.path().empty());
  grantLocalPairing(root.path(), true);
  writeStoredPairedDevices(root.path(), {pairing_test::keyedDevice(kFirstBT, kFirstUnique, true)});
  writeOTRSessionKeyItems(root.path());
  // Without this check a seeding that wrote nothing would let the later counts of 0 pass.
  ASSERT_EQ(otrSessionKeyItemCount(root.path()), 3u);
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp("local-pairing-otr");
    ASSERT_NE(client, nullptr);
    // Taken after the start and before the add, so the drop to 0 below can only come from the add.
    EXPECT_EQ(otrSessionKeyItemCount(root.path()), 3u) << "a start alone keeps them";
    const std::vector<LocalPairingEvent> added =
        requestAnswered(*client, "addPairedDeviceWithID:requestID:", {hvx::Value(kSecondBT), hvx::Value("add-otr")});
    // front() on an empty vector is undefined, so the test stops here if no event came.
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.front().first, "deactivatePairedDevices") << daemon.process().output();
    EXPECT_EQ(responseErrorCode(added), -1);
    // Counted right after the response, without waiting: the keys must be gone by the time the add
    // is answered.
    EXPECT_EQ(otrSessionKeyItemCount(root.path()), 0u) << daemon.process().output();
  }
  // Counted once more after the daemon has ended, in case its shutdown wrote the keys back.
  EXPECT_EQ(otrSessionKeyItemCount(root.path()), 0u);
}
