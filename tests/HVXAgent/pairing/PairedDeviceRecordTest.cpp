/*
 * Checks the immutable paired-device record: what it reads from its property dictionary, what its
 * copying initialisers keep or replace, and what it shows to clients and logs. Protocol versions
 * and capability flags are given beside the dictionary and have defaults when absent, while the
 * service minimum is also written into it. Changes are made by deriving a new record from an old
 * one, so many tests build a source, derive a copy and compare the two. Values of the wrong kind
 * are treated as missing throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"

namespace {

using hvx::pairing::HVXPairedDevice;
using hvx::pairing::PairedDeviceRef;
using pairing_test::keyedDevice;
using pairing_test::keyedProperties;

// Looks in the property dictionary rather than asking the accessor, because the accessor reports 0
// for a missing entry and would hide the difference.
std::optional<uint64_t> storedServiceMinimum(const PairedDeviceRef& device) {
  return device->properties().find(HVXDeviceServicePropertyMinCompatibilityVersion)
             ? device->properties().find(HVXDeviceServicePropertyMinCompatibilityVersion)->as<uint64_t>()
             : std::nullopt;
}

// With none the entry is left out, which is not the same as storing 0.
hvx::ValueDictionary withStoredServiceMinimum(std::optional<uint32_t> stored) {
  hvx::ValueDictionary properties = keyedProperties("B-1", "U-1");
  if (stored) properties.set(std::string(HVXDeviceServicePropertyMinCompatibilityVersion), hvx::Value(*stored));
  return properties;
}

// Gives the copy protocol version 4 and compatibility range 2 to 9, values the sources here do not
// have, and hands the source's private data back unchanged. Only the service minimum varies
// between callers.
PairedDeviceRef withVersions(const PairedDeviceRef& source, uint16_t serviceMinimum) {
  return HVXPairedDevice::
      initWithPairedDeviceDeviceUniqueIDPairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionPrivateData(
          source, "", 4, 2, 9, serviceMinimum, source->privateData());
}

// A record built from stored properties alone has no announced versions: the protocol version
// reads 0 and both compatibility bounds read 0xFFFFFFFF, the largest 32-bit value. The service
// minimum is the exception, since it is read from the dictionary.
TEST(PairedDeviceRecordTest, StoredRecordReportsDefaultsForWhatIsNotStored) {
  struct Case {
    const char* name;
    std::optional<uint32_t> storedServiceMinimum;
    uint32_t expectedServiceMinimum;
  };
  const Case cases[] = {{"no service minimum stored", std::nullopt, 0}, {"service minimum 5 stored", 5u, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedDeviceRef device = HVXPairedDevice::initWithProperties(withStoredServiceMinimum(c.storedServiceMinimum));
    EXPECT_EQ(device->pairingProtocolVersion(), 0u);
    EXPECT_EQ(device->minCompatibilityVersion(), 0xFFFFFFFFu);
    EXPECT_EQ(device->maxCompatibilityVersion(), 0xFFFFFFFFu);
    EXPECT_EQ(device->serviceMinCompatibilityVersion(), c.expectedServiceMinimum);
    EXPECT_EQ(device->capabilityFlags(), 0u);
    // capabilityFlags() gives 0 both for absent flags and for flags set to 0, so only this call
    // tells them apart.
    EXPECT_FALSE(device->hasCapabilityFlags());
  }
}

TEST(PairedDeviceRecordTest, CopiesKeepVersionsAndFlagsUnlessTheyReplaceThem) {
  // The versions 3, 1, 8 and 4 all differ, so a copy that swaps two of them is caught.
  PairedDeviceRef announced = std::make_shared<const HVXPairedDevice>(keyedProperties("B-1", "U-1"), 3u, 1u, 8u, 4u,
                                                                      std::optional<uint64_t>(0x20));
  PairedDeviceRef zeroFlags = HVXPairedDevice::initWithPairedDeviceCapabilityFlags(
      HVXPairedDevice::initWithProperties(keyedProperties("B-1", "U-1")), 0);
  EXPECT_TRUE(zeroFlags->hasCapabilityFlags()) << "flags of 0 set through the copy count as present";
  EXPECT_EQ(zeroFlags->capabilityFlags(), 0u);

  // None of these copies is given versions or flags, so whatever the source held beside its
  // dictionary has to be carried over by hand in each initialiser.
  const std::vector<std::pair<const char*, PairedDeviceRef>> copies = {
      {"isActive", HVXPairedDevice::initWithPairedDeviceIsActive(announced, true)},
      {"deviceInfoPayload", HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(announced, {})},
      {"withoutSecuredKeys", announced->pairedDeviceWithoutSecuredEncryptionKeys()},
  };
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copy->pairingProtocolVersion(), 3u);
    EXPECT_EQ(copy->minCompatibilityVersion(), 1u);
    EXPECT_EQ(copy->maxCompatibilityVersion(), 8u);
    EXPECT_EQ(copy->serviceMinCompatibilityVersion(), 4u);
    EXPECT_TRUE(copy->hasCapabilityFlags());
    EXPECT_EQ(copy->capabilityFlags(), 0x20u);
  }
  // Here 3, 1 and 8 give way to 4, 2 and 9, but the flags are no argument of this initialiser and
  // must come from the source.
  PairedDeviceRef versions = withVersions(announced, 6);
  EXPECT_EQ(versions->pairingProtocolVersion(), 4u);
  EXPECT_EQ(versions->minCompatibilityVersion(), 2u);
  EXPECT_EQ(versions->maxCompatibilityVersion(), 9u);
  EXPECT_EQ(versions->capabilityFlags(), 0x20u) << "the versions copy keeps the flags";
}

// The result is the larger of the stored and the announced minimum, so a lower announcement cannot
// undo an earlier higher one.
TEST(PairedDeviceRecordTest, ServiceMinimumNeverGoesDown) {
  struct Case {
    const char* name;
    std::optional<uint32_t> stored;
    uint16_t announced;
    uint32_t expected;
  };
  const Case cases[] = {
      {"2 announced over a stored 5 keeps 5", 5u, 2, 5},
      {"7 announced over a stored 5 stores 7", 5u, 7, 7},
      {"equal stays", 5u, 5, 5},
      {"nothing stored takes the announced", std::nullopt, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedDeviceRef source = HVXPairedDevice::initWithProperties(withStoredServiceMinimum(c.stored));
    PairedDeviceRef derived = withVersions(source, c.announced);
    EXPECT_EQ(derived->serviceMinCompatibilityVersion(), c.expected);
    // The result must also be in the dictionary: a record rebuilt from its properties has only
    // that entry to go by.
    EXPECT_EQ(storedServiceMinimum(derived), std::optional<uint64_t>(c.expected));
    // Through the designated initialiser as well.
    HVXPairedDevice direct(withStoredServiceMinimum(c.stored), std::nullopt, std::nullopt, std::nullopt,
                           uint32_t{c.announced}, std::nullopt);
    EXPECT_EQ(direct.serviceMinCompatibilityVersion(), c.expected);
  }
  HVXPairedDevice none(withStoredServiceMinimum(std::nullopt), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt);
  // The accessor's default of 0 must not leak into the dictionary, where it would look like a
  // stored minimum.
  EXPECT_FALSE(none.properties().contains(HVXDeviceServicePropertyMinCompatibilityVersion))
      << "nothing stored and nothing announced writes nothing";
  EXPECT_FALSE(none.dictionaryRepresentation().contains(HVXDeviceServicePropertyMinCompatibilityVersion));
}

// The payload is laid over the source entry by entry. Private data is merged one level deeper, so
// a payload with a single private entry does not wipe out the others.
TEST(PairedDeviceRecordTest, DeviceInfoPayloadMergesOnlyWhatItCarries) {
  hvx::ValueDictionary oldPrivate{{std::string(HVXPrivateDeviceDataProductName), hvx::Value("Old")},
                                  {std::string(HVXPrivateDeviceDataProductVersion), hvx::Value("1.0")}};
  hvx::ValueDictionary sourceProperties = keyedProperties("B-1", "U-1");
  sourceProperties.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(oldPrivate));
  sourceProperties.set(std::string(HVXDevicePropertyName), hvx::Value("Watch"));
  PairedDeviceRef source = HVXPairedDevice::initWithProperties(sourceProperties);

  struct Case {
    const char* name;
    hvx::ValueDictionary payload;
    std::function<void(hvx::ValueDictionary&)> expectedChange;  // applied to the source's properties
  };
  // Each case states only the difference from the source; an empty change means that the payload
  // must have no effect at all.
  const std::vector<Case> cases = {
      {"only the class A key",
       {{std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(hvx::Data{0xAA})}},
       [](hvx::ValueDictionary& p) {
         p.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(hvx::Data{0xAA}));
       }},
      {"empty private data keeps the old",
       {{std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(hvx::ValueDictionary())}},
       [](hvx::ValueDictionary&) {}},
      {"one private entry replaces just that entry",
       {{std::string(HVXDevicePropertyPrivateDeviceData),
         hvx::Value(hvx::ValueDictionary{{std::string(HVXPrivateDeviceDataProductName), hvx::Value("New")}})}},
       [&](hvx::ValueDictionary& p) {
         // Starts from the old private data, so version "1.0" is expected to survive next to the
         // new product name.
         hvx::ValueDictionary merged = oldPrivate;
         merged.set(std::string(HVXPrivateDeviceDataProductName), hvx::Value("New"));
         p.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(merged));
       }},
      {"one private entry adds a new key",
       {{std::string(HVXDevicePropertyPrivateDeviceData),
         hvx::Value(hvx::ValueDictionary{{std::string(HVXPrivateDeviceDataProductBuildVersion), hvx::Value("21A")}})}},
       [&](hvx::ValueDictionary& p) {
         // The key is not in the old data, so the merged dictionary grows from two entries to
         // three.
         hvx::ValueDictionary merged = oldPrivate;
         merged.set(std::string(HVXPrivateDeviceDataProductBuildVersion), hvx::Value("21A"));
         p.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(merged));
       }},
      {"identity strings and push token",
       {{std::string(HVXDevicePropertyIdentifier), hvx::Value("U-2")},
        {std::string(HVXDevicePropertyHardwareVersion), hvx::Value("W1,1")},
        {std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data{9})}},
       [](hvx::ValueDictionary& p) {
         // The payload may replace the unique ID: U-1 becomes U-2, while the Bluetooth identifier
         // B-1 stays.
         p.set(std::string(HVXDevicePropertyIdentifier), hvx::Value("U-2"));
         p.set(std::string(HVXDevicePropertyHardwareVersion), hvx::Value("W1,1"));
         p.set(std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data{9}));
       }},
      {"values of the wrong kind read as absent",
       {{std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value("not data")},
        {std::string(HVXDevicePropertyIdentifier), hvx::Value(int64_t{7})},
        {std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value("not a dictionary")}},
       [](hvx::ValueDictionary&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole dictionary also catches entries that were changed, added or dropped
    // without being asked for.
    hvx::ValueDictionary expected = sourceProperties;
    c.expectedChange(expected);
    PairedDeviceRef merged = HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(source, c.payload);
    EXPECT_EQ(hvx::Value(merged->properties()), hvx::Value(expected)) << merged->description();
  }

  // A source without private data gains the payload's.
  PairedDeviceRef bare = HVXPairedDevice::initWithProperties(keyedProperties("B-1", "U-1"));
  PairedDeviceRef gained = HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
      bare, {{std::string(HVXDevicePropertyPrivateDeviceData),
              hvx::Value(hvx::ValueDictionary{{std::string(HVXPrivateDeviceDataProductName), hvx::Value("N")}})}});
  // productName() is looked up in the private data, so this shows that the nested dictionary was
  // taken over.
  EXPECT_EQ(gained->productName(), std::optional<std::string>("N"));
}

// A device counts as pairing until its class D, A and C public keys are all present. Removing the
// secured keys takes away A and C but leaves D and the unique ID, which puts a paired device back
// into the pairing state.
TEST(PairedDeviceRecordTest, PublicKeysDecidePairing) {
  PairedDeviceRef keyed = keyedDevice("B-1", "U-1");
  EXPECT_FALSE(keyed->isPairing());
  PairedDeviceRef purged = keyed->pairedDeviceWithoutSecuredEncryptionKeys();
  EXPECT_TRUE(purged->isPairing());
  EXPECT_EQ(purged->publicClassDKey(), (hvx::Data{0xD1, 0xD2}));
  EXPECT_EQ(purged->uniqueID(), std::optional<std::string>("U-1"));
  EXPECT_FALSE(purged->publicClassAKey());
  EXPECT_FALSE(purged->publicClassCKey());

  hvx::ValueDictionary empty = keyedProperties("B-1", "U-1");
  // Presence depends on the kind of the value and not its length: zero bytes of data pass, while
  // the string in the next case does not.
  empty.set(std::string(HVXDevicePropertyEncryptionClassCKey), hvx::Value(hvx::Data()));
  EXPECT_TRUE(HVXPairedDevice::initWithProperties(empty)->hasAllPublicKeys()) << "an empty key counts as present";

  hvx::ValueDictionary wrongKind = keyedProperties("B-1", "U-1");
  wrongKind.set(std::string(HVXDevicePropertyEncryptionKey), hvx::Value("D"));
  EXPECT_FALSE(HVXPairedDevice::initWithProperties(wrongKind)->hasAllPublicKeys()) << "a string is no key";
}

TEST(PairedDeviceRecordTest, NewDeviceHasExactlyTheSixStartingEntries) {
  PairedDeviceRef device = HVXPairedDevice::initWithCBUUID("B-NEW");
  const hvx::ValueDictionary& p = device->properties();
  // The six are the Bluetooth identifier, the two default flags, the push token, the identities
  // and the private data. The exact count makes an extra starting entry fail.
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(device->cbuuid(), std::optional<std::string>("B-NEW"));
  EXPECT_EQ(p.find(HVXDevicePropertyDefaultPairedDevice)->boolValue(), std::optional<bool>(true));
  EXPECT_EQ(p.find(HVXDevicePropertyDefaultLocalDevice)->boolValue(), std::optional<bool>(true));
  // The token starts as 80 zero bytes, so it is present from the beginning and not none.
  EXPECT_EQ(device->pushToken(), hvx::Data(80, 0));
  const hvx::Value::Array* identities = p.find(HVXDevicePropertyIdentities)->arrayValue();
  ASSERT_TRUE(identities && identities->size() == 1);
  EXPECT_EQ((*identities)[0].get<std::string>(HVXDevicePropertyIdentitiesURI),
            std::optional<std::string>(HVXLocalPairedDevicePlaceholderURI));
  EXPECT_EQ(device->privateData(), (hvx::ValueDictionary{{std::string(HVXPrivateDeviceDataUniqueID),
                                                          hvx::Value(HVXDeviceDefaultPairedDeviceUniqueID)}}));
  // The default unique ID inside the private data does not count here; uniqueID() stays none until
  // the identifier property is set.
  EXPECT_FALSE(device->uniqueID());
  EXPECT_FALSE(device->isActive());
  // No key has been stored yet, so a new device starts out as pairing.
  EXPECT_TRUE(device->isPairing());
}

// The form for clients leaves out the three keys and moves the unique ID from the identifier entry
// to the override entry. Versions appear only once they have been announced.
TEST(PairedDeviceRecordTest, ClientFormCarriesNoKeyAndTheUniqueIDAsOverride) {
  PairedDeviceRef stored = keyedDevice("B-1", "U-1");
  hvx::ValueDictionary form = stored->dictionaryRepresentation();
  // The three version entries are missing because this record was built from properties alone; the
  // defaults that the accessors report are not written out.
  for (std::string_view key : {HVXDevicePropertyEncryptionKey, HVXDevicePropertyEncryptionClassAKey,
                               HVXDevicePropertyEncryptionClassCKey, HVXDevicePropertyIdentifier,
                               HVXDevicePropertyPairingProtocolVersion, HVXDevicePropertyMinCompatibilityVersion,
                               HVXDevicePropertyMaxCompatibilityVersion}) {
    EXPECT_FALSE(form.contains(key)) << key;
  }
  EXPECT_EQ(form.find(HVXDevicePropertyIdentifierOverride)->as<std::string>(), std::optional<std::string>("U-1"));
  EXPECT_TRUE(form.contains(HVXDevicePropertyPushToken));

  // The same device after an announcement: 4, 2 and 9 come from withVersions, and the 3 is kept as
  // the service minimum because none was stored.
  hvx::ValueDictionary announced = withVersions(stored, 3)->dictionaryRepresentation();
  EXPECT_EQ(hvx::Value(announced).get<uint32_t>(HVXDevicePropertyPairingProtocolVersion), std::optional<uint32_t>(4));
  EXPECT_EQ(hvx::Value(announced).get<uint32_t>(HVXDevicePropertyMinCompatibilityVersion), std::optional<uint32_t>(2));
  EXPECT_EQ(hvx::Value(announced).get<uint32_t>(HVXDevicePropertyMaxCompatibilityVersion), std::optional<uint32_t>(9));
  EXPECT_EQ(hvx::Value(announced).get<uint32_t>(HVXDeviceServicePropertyMinCompatibilityVersion), std::optional<uint32_t>(3));

  EXPECT_FALSE(HVXPairedDevice::initWithCBUUID("B-2")->dictionaryRepresentation().contains(
      HVXDevicePropertyIdentifierOverride))
      << "no unique ID, no override";
}

// Nothing is converted between kinds: the integer 1 does not read as true for the active flag, and
// the string "9" gives a service minimum of 0, not 9.
TEST(PairedDeviceRecordTest, ValuesOfTheWrongKindReadAsAbsent) {
  hvx::ValueDictionary properties{{std::string(HVXDevicePropertyBTUUID), hvx::Value(hvx::Data{1})},
                                  {std::string(HVXDevicePropertyIsActivePairedDevice), hvx::Value(int64_t{1})},
                                  {std::string(HVXDevicePropertyPushToken), hvx::Value("token")},
                                  {std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value("data")},
                                  {std::string(HVXDeviceServicePropertyMinCompatibilityVersion), hvx::Value("9")}};
  PairedDeviceRef device = HVXPairedDevice::initWithProperties(properties);
  EXPECT_FALSE(device->cbuuid());
  EXPECT_FALSE(device->isActive());
  EXPECT_FALSE(device->pushToken());
  EXPECT_FALSE(device->privateData());
  // The product name lies within the private data, so it is missing too when that entry is not a
  // dictionary.
  EXPECT_FALSE(device->productName());
  EXPECT_EQ(device->serviceMinCompatibilityVersion(), 0u);
}

// A null source must give a null result from all four copying initialisers, not a crash or an
// empty record.
TEST(PairedDeviceRecordTest, CopyOfNothingIsNothingWithAWarning) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  const PairedDeviceRef none;
  // The calls are wrapped in functions so that each one runs inside the loop, under its own trace.
  // Each expected text names its initialiser, because the sink still holds the warnings of earlier
  // rounds.
  const std::vector<std::pair<const char*, std::function<PairedDeviceRef()>>> copies = {
      {"initWithPairedDevice:isActive: received nil pairedDevice",
       [&] { return HVXPairedDevice::initWithPairedDeviceIsActive(none, true); }},
      {"initWithPairedDevice:capabilityFlags: received nil pairedDevice",
       [&] { return HVXPairedDevice::initWithPairedDeviceCapabilityFlags(none, 1); }},
      {"initWithPairedDevice:deviceInfoPayload: received nil pairedDevice",
       [&] { return HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(none, {}); }},
      {"serviceMinCompatibilityVersion:privateData: received nil pairedDevice", [&] {
         return HVXPairedDevice::
             initWithPairedDeviceDeviceUniqueIDPairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionPrivateData(
                 none, "U", 1, 1, 1, 1, std::nullopt);
       }}};
  for (const auto& [warning, copy] : copies) {
    SCOPED_TRACE(warning);
    // This call logs the warning, so it has to come before the check of the sink.
    EXPECT_EQ(copy(), nullptr);
    EXPECT_TRUE(sink->containsText(warning));
  }
}

TEST(PairedDeviceRecordTest, DescriptionsPrintTokenAndKeysTruncated) {
  hvx::ValueDictionary properties = keyedProperties("B-1", "U-1");
  // Twenty equal bytes make truncation easy to test: three of them in a row would print as d7d7d7.
  properties.set(std::string(HVXDevicePropertyEncryptionKey), hvx::Value(hvx::Data(20, 0xD7)));
  properties.set(std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data(32, 0x5C)));
  PairedDeviceRef device = HVXPairedDevice::initWithProperties(properties);
  const std::string description = device->description();
  EXPECT_EQ(description.find("d7d7d7"), std::string::npos) << description;
  EXPECT_EQ(description.find("5c5c5c"), std::string::npos) << description;
  // The length and the first two bytes remain visible, enough to tell tokens apart in a log
  // without printing them whole.
  EXPECT_NE(description.find("<32 bytes: 5c5c...>"), std::string::npos) << description;
  // Absent flags print as (null), so the log keeps them distinct from flags of 0.
  EXPECT_NE(description.find("_capabilityFlags=(null)"), std::string::npos) << description;
  EXPECT_NE(device->shortDescription().find("_uuid=U-1 _cbuuid=B-1 _isActive=NO"), std::string::npos)
      << device->shortDescription();
}

}  // namespace
