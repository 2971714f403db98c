// The register and deregister request the center builds: the body of the services, the users
// and the device, against the records the registration controller holds as active.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// The "capabilities" value an expected body holds for one service: an array with a single
// dictionary in which just the type varies, while version 1 and flags 0 are fixed for all cases.
Value caps(const char* type) {
  return Value(Value::Array{Value(ValueDictionary{{"type", type}, {"version", int64_t{1}}, {"flags", int64_t{0}}})});
}

// The client data of a messaging record without public data.
ValueDictionary messagingFlags(int64_t typing = 1) {
  // Eleven features are plain booleans set to true. The typing indicator is added separately
  // because its value is a number that the caller picks.
  ValueDictionary flags;
  for (std::string_view key :
       {HVXRegistrationPropertySupportsInlineAttachments, HVXRegistrationPropertySupportsKeepReceipts,
        HVXRegistrationPropertySupportsLocationSharing, HVXRegistrationPropertySupportsMediaV2,
        HVXRegistrationPropertySupportsStickersV1, HVXRegistrationPropertySupportsChatAppsV1,
        HVXRegistrationPropertySupportsBubbleEditingV1, HVXRegistrationPropertySupportsAcknowledgementsV1,
        HVXRegistrationPropertySupportsInvisibleInkV1, HVXRegistrationPropertySupportsFullScreenMomentsV1,
        HVXRegistrationPropertySupportsImpactEffectsV1}) {
    flags.set(std::string(key), Value(true));
  }
  // It stays 1 for the ordinary cases. The device test passes 0, since its facts carry device type
  // 1.
  flags.set(std::string(HVXRegistrationPropertyOptionallyReceiveTypingIndicator), Value(typing));
  return flags;
}

// Wraps each handle in its own one-key dictionary and keeps the order of the list. An empty list
// gives an empty array, which is what the sentinel case expects: the "uris" key is present but
// holds nothing.
Value uris(std::vector<std::string> list) {
  Value::Array entries;
  for (const std::string& uri : list) entries.emplace_back(ValueDictionary{{"uri", uri}});
  return Value(std::move(entries));
}

// Builds records that can authenticate and sends them through the center. Both record builders
// also store a certificate for the user ID in the keychain, since a record without one is left out
// and a request with no authenticated record is not sent at all.
class RegisterRequestTest : public CenterTest {
 public:
  // Picks the register messages out of what the recording delivery has sent, by their dynamic
  // type, in sending order. A deregistration travels as the same message type, so it is found here
  // too. The result covers the whole test so far, not just the last send.
  std::vector<std::shared_ptr<HVXRegistrationMessage>> registerRequests() const {
    std::vector<std::shared_ptr<HVXRegistrationMessage>> requests;
    for (const auto& m : delivery_->sentMessages()) {
      if (auto request = std::dynamic_pointer_cast<HVXRegistrationMessage>(m)) requests.push_back(request);
    }
    return requests;
  }
  // An account record of `serviceType` registering `handle` as its own handle.
  Registration accountWith(const std::string& serviceType, const std::string& userID, const std::string& handle) {
    // The account is made under "D:" plus the given ID, then the HVX user ID is set to the given
    // ID unchanged. With "D:1" the account gets "D:D:1", but the body and the keychain entry use
    // "D:1".
    Registration r = account(handle, "D:" + userID);
    r->setServiceType(serviceType);
    r->setHvxUserID(userID);
    r->setShouldRegisterUsingKSHandle(true);
    // An empty handle is not set on the record, so a case can ask for one that has no own handle
    // even though using it is switched on above.
    if (!handle.empty()) r->setKSHandle(handle);
    keychain_->certs[userID] = hvx::Data{9, 9};
    return r;
  }
  Registration phoneWith(const std::string& serviceType, const std::string& userID, const std::string& number) {
    Registration r = phone(serviceType, number);
    r->setHvxUserID(userID);
    keychain_->certs[userID] = hvx::Data{7, 7};
    return r;
  }
  // Sends the register request of the active records (as the center's delayed send does).
  std::shared_ptr<HVXRegistrationMessage> sendRegister(const std::vector<Registration>& active) {
    // The active list must be in place before the delay runs out, because the body is built from
    // the controller's active records when the delayed send fires.
    controller_->active = active;
    for (const Registration& r : active) center_->sendRegistration(r);
    // Sending is delayed, so nothing is recorded until the test clock moves. Records sent within
    // the same delay share one request: the two-service case hands over two records and finds both
    // services in a single body.
    engine_.advance(Center::kQueueDelay);
    std::vector<std::shared_ptr<HVXRegistrationMessage>> requests = registerRequests();
    // Null stands for "nothing was sent", which the test without a push token relies on. Otherwise
    // the newest request is returned.
    return requests.empty() ? nullptr : requests.back();
  }
};

// One row of the golden table. The records come from a function rather than a ready list because
// building them writes certificates into the fixture's keychain, and the loop sets the fixture up
// afresh before it calls the function.
struct RequestCase {
  const char* name;
  std::function<std::vector<Registration>(RegisterRequestTest&)> records;
  Value services;                       // the "services" the body carries
  std::vector<std::string> failures;    // listener events besides, "registerFailed <error>"
  // Counts the records that authenticate the request, which can differ from the number of user
  // entries. With "D:1" and "d:1" on one service there is one user entry but two auth users.
  size_t authUsers;
};

TEST_F(RegisterRequestTest, GoldenServiceEntries) {
  // The bodies are compared whole, so a key too many fails as surely as a missing one. That is how
  // the "Pellux" and generic cases prove that they carry no "client-data", while "Qalmo" does.
  const std::vector<RequestCase> cases = {
      {"one account, own handle",
       [](RegisterRequestTest& t) { return std::vector{t.accountWith("Qalmo", "D:1", "a@example.com")}; },
       Value(Value::Array{Value(ValueDictionary{
           {"capabilities", caps("Messenger")}, {"service", "com.vexlo.torvik"}, {"sub-services", Value(Value::Array())},
           {"users", Value(Value::Array{Value(ValueDictionary{{"user-id", "D:1"}, {"uris", uris({"mailto:a@example.com"})},
                                                              {"client-data", Value(messagingFlags())}})})}})}),
       {}, 1},
      {"two services, a generic one without client data",
       [](RegisterRequestTest& t) {
         // A generic service keeps its own name in "service", but its capability type is the
         // shorter "com.vexlo.private.ferrix", without the last part of the name.
         Registration generic = t.accountWith("com.vexlo.private.ferrix.multiplex1", "D:1", "a@example.com");
         // Of these three names just the first reaches "sub-services". The one ending in
         // "MusicTemporary" is dropped in spite of its upper-case prefix, and so is the one ending
         // in "mediahvxtest".
         generic->setAdHocServiceNames(std::vector<std::string>{
             "com.vexlo.private.ferrix.kept", "COM.VEXLO.PRIVATE.FERRIX.MusicTemporary",
             "com.vexlo.private.ferrix.mediahvxtest"});
         // The service entries follow the order of the active records. The phone's number becomes
         // a "tel:" URI where an account's address becomes a "mailto:" URI.
         return std::vector{generic, t.phoneWith("Pellux", "P:+15550100", "+15550100")};
       },
       Value(Value::Array{
           Value(ValueDictionary{{"capabilities", caps("com.vexlo.private.ferrix")},
                                 {"service", "com.vexlo.private.ferrix.multiplex1"},
                                 {"sub-services", Value(Value::Array{Value("com.vexlo.private.ferrix.kept")})},
                                 {"users", Value(Value::Array{Value(ValueDictionary{
                                               {"user-id", "D:1"}, {"uris", uris({"mailto:a@example.com"})}})})}}),
           Value(ValueDictionary{{"capabilities", caps("Invitation")}, {"service", "com.vexlo.qvt"},
                                 {"sub-services", Value(Value::Array())},
                                 {"users", Value(Value::Array{Value(ValueDictionary{
                                               {"user-id", "P:+15550100"}, {"uris", uris({"tel:+15550100"})}})})}})}),
       {}, 2},
      {"user IDs equal ignoring case give one user entry",
       [](RegisterRequestTest& t) {
         return std::vector{t.accountWith("Pellux", "D:1", "a@example.com"), t.accountWith("Pellux", "d:1", "b@example.com")};
       },
       Value(Value::Array{Value(ValueDictionary{
           {"capabilities", caps("Invitation")}, {"service", "com.vexlo.qvt"}, {"sub-services", Value(Value::Array())},
           {"users", Value(Value::Array{Value(ValueDictionary{{"user-id", "D:1"}, {"uris", uris({"mailto:a@example.com"})}})})}})}),
       {}, 2},
      {"a second account user of a service is cancelled",
       [](RegisterRequestTest& t) {
         // Here the two user IDs really differ. The first account keeps the service, and the
         // second is reported to the listener with error 0 and adds neither a user entry nor an
         // auth user.
         return std::vector{t.accountWith("Pellux", "a@example.com", "a@example.com"),
                            t.accountWith("Pellux", "b@example.com", "b@example.com")};
       },
       Value(Value::Array{Value(ValueDictionary{
           {"capabilities", caps("Invitation")}, {"service", "com.vexlo.qvt"}, {"sub-services", Value(Value::Array())},
           {"users", Value(Value::Array{Value(ValueDictionary{{"user-id", "a@example.com"},
                                                              {"uris", uris({"mailto:a@example.com"})}})})}})}),
       {"registerFailed 0"}, 1},
      {"the sentinel handle is left out",
       [](RegisterRequestTest& t) {
         // Dropping the sentinel leaves the user without handles, yet this is no failure: the user
         // entry is sent with empty "uris" and the record still authenticates.
         return std::vector{t.accountWith("Pellux", "D:1", std::string(kHVXServiceDefaultsSentinelAlias))};
       },
       Value(Value::Array{Value(ValueDictionary{
           {"capabilities", caps("Invitation")}, {"service", "com.vexlo.qvt"}, {"sub-services", Value(Value::Array())},
           {"users", Value(Value::Array{Value(ValueDictionary{{"user-id", "D:1"}, {"uris", uris({})}})})}})}),
       {}, 1},
      {"no handle, no sentinel, no own handle: no aliases",
       [](RegisterRequestTest& t) {
         // All sources of a handle are closed off: the own handle is empty and switched off, and
         // the vetted emails that automatic registration could draw on hold nothing but the
         // sentinel.
         Registration r = t.accountWith("Pellux", "D:1", "");
         r->setShouldRegisterUsingKSHandle(false);
         r->setShouldAutoRegisterAllHandles(true);
         r->setVettedEmails(std::vector<std::string>{std::string(kHVXServiceDefaultsSentinelAlias)});
         // The good "Qalmo" record is needed because a request without an authenticated record is
         // not sent. The failed record's service still gets an entry, with an empty "users" array,
         // while the record itself is reported with error 32 and does not authenticate.
         return std::vector{t.accountWith("Qalmo", "D:2", "b@example.com"), r};
       },
       Value(Value::Array{
           Value(ValueDictionary{{"capabilities", caps("Messenger")}, {"service", "com.vexlo.torvik"},
                                 {"sub-services", Value(Value::Array())},
                                 {"users", Value(Value::Array{Value(ValueDictionary{
                                               {"user-id", "D:2"}, {"uris", uris({"mailto:b@example.com"})},
                                               {"client-data", Value(messagingFlags())}})})}}),
           Value(ValueDictionary{{"capabilities", caps("Invitation")}, {"service", "com.vexlo.qvt"},
                                 {"sub-services", Value(Value::Array())}, {"users", Value(Value::Array())}})}),
       {"registerFailed 32"}, 1},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so messages and records of the case before cannot leak in.
    // The calls stay paired: the first TearDown closes the SetUp that gtest ran before the body,
    // and gtest's own TearDown closes the last SetUp.
    TearDown();
    SetUp();
    listener_->events.clear();
    makeRegisteringCenter();
    std::shared_ptr<HVXRegistrationMessage> request = sendRegister(c.records(*this));
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->services());
    // Both sides are wrapped as a Value so that they compare deeply. The description is printed on
    // a mismatch to show the body that was really built.
    EXPECT_EQ(Value(*request->services()), c.services) << Value(*request->services()).description();
    std::vector<std::string> failures;
    // Cuts each event at its last space, so that what follows the error number does not have to be
    // spelled out in the table: "registerFailed 32 x" becomes "registerFailed 32". An unexpected
    // event of another kind still makes the lists differ.
    for (const std::string& e : listener_->events) failures.push_back(e.substr(0, e.rfind(' ')));
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(request->authUsers().size(), c.authUsers);
  }
}

TEST_F(RegisterRequestTest, DeviceFieldsAndPrivateDeviceData) {
  // These facts are the source of the values checked below. The OS version, for example, joins
  // product name, version and build with commas into "Halvix OS,2.0,2B7", while the software
  // version is the build alone.
  writeFacts(ValueDictionary{{"deviceName", "Kitchen"}, {"model", "M1"}, {"productName", "Halvix OS"},
                             {"productVersion", "2.0"}, {"productBuildVersion", "2B7"}, {"supportsVexloPay", true},
                             {"isTelephonyDevice", true}, {"deviceColor", "black"}, {"deviceType", int64_t{1}}});
  // Key material for the record's client data. The same three bytes are expected again under the
  // client-info name at the end of this test.
  keys_->publicData = std::vector<uint8_t>{1, 2, 3};
  makeRegisteringCenter();
  // The half second shows that fractions are kept. The expected registration date is 1003.500000,
  // three seconds later, so the date is taken when the delayed send builds the request and not
  // when the record was queued.
  engine_.setWallClock(1000.5);
  std::shared_ptr<HVXRegistrationMessage> request = sendRegister({accountWith("Qalmo", "D:1", "a@example.com")});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->hardwareVersion(), "M1");
  EXPECT_EQ(request->osVersion(), "Halvix OS,2.0,2B7");
  EXPECT_EQ(request->softwareVersion(), "2B7");
  EXPECT_EQ(request->deviceName(), "Kitchen");
  EXPECT_EQ(request->protocolVersion(), "1");
  EXPECT_EQ(request->pushToken(), (hvx::Data{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(request->timeout(), Center::kRequestTimeout);
  ASSERT_TRUE(request->privateDeviceData());
  // The private device data holds text throughout: flags are "1" or "0" and the date is a decimal
  // number with six places. The tethering and relay flags have no fact above and come out as "0",
  // while handoff comes out as "1" without one.
  const ValueDictionary expected{
      {std::string(HVXPrivateDeviceDataVersion), "1"},
      {std::string(HVXPrivateDeviceDataSupportsVexloPay), "1"},
      {std::string(HVXPrivateDeviceDataSupportsHandoff), "1"},
      {std::string(HVXPrivateDeviceDataSupportsTethering), "0"},
      {std::string(HVXPrivateDeviceDataSupportsSMSRelay), "0"},
      {std::string(HVXPrivateDeviceDataSupportsMMSRelay), "0"},
      {std::string(HVXPrivateDeviceDataSupportsPhoneCalls), "1"},
      {std::string(HVXPrivateDeviceDataProductBuildVersion), "2B7"},
      {std::string(HVXPrivateDeviceDataProductName), "Halvix OS"},
      {std::string(HVXPrivateDeviceDataProductVersion), "2.0"},
      {std::string(HVXPrivateDeviceDataRegistrationDate), Value(std::string("1003.500000"))},
      {std::string(HVXPrivateDeviceDataColor), "black"}};
  ValueDictionary data = *request->privateDeviceData();
  // The unique ID is taken out before the comparison because this test sets no value that it could
  // be compared with.
  data.erase(HVXPrivateDeviceDataUniqueID);
  EXPECT_EQ(Value(data), Value(expected)) << Value(data).description();

  // Public data brings its version and the peer-error flag; device type 1 turns typing off.
  ValueDictionary clientData = messagingFlags(0);
  clientData.set(std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data{1, 2, 3}));
  clientData.set("public-message-identity-version", Value(int64_t{1}));
  clientData.set(std::string(HVXRegistrationPropertyShowPeerErrors), Value(true));
  // The lookup gives a pointer that is null for a missing key, so it is asserted before the first
  // user's client data is read through it.
  const Value* users = (*request->services())[0].find("users");
  ASSERT_TRUE(users);
  EXPECT_EQ(*(*users->arrayValue())[0].find("client-data"), Value(clientData));
}

TEST_F(RegisterRequestTest, DeregisteringTheLastRecordSendsEmptyServicesWithoutAuthUsers) {
  makeRegisteringCenter();
  Registration r = accountWith("Qalmo", "D:1", "a@example.com");
  // With no active record left, there is no service to list. The request must still go out, since
  // it is what tells the server that the record is gone.
  controller_->active = {};
  ASSERT_TRUE(center_->sendDeregistration(r));
  // Deregistrations wait for a delay of their own, separate from the queue delay that sendRegister
  // advances by.
  engine_.advance(Center::kDeregistrationDelay);
  ASSERT_EQ(registerRequests().size(), 1u);
  // The services must be present and empty. If the field were missing altogether, this comparison
  // would fail as well.
  EXPECT_EQ(registerRequests()[0]->services(), Value::Array());
  EXPECT_TRUE(registerRequests()[0]->authUsers().empty());
  // The pending mark has to be gone once the request is sent. A later deregister call then finds
  // nothing pending and bails out, as the next test shows.
  EXPECT_FALSE(center_->pendingDeregistration());
}

TEST_F(RegisterRequestTest, NothingIsBuiltWithoutQualifyingRecordsOrAPushToken) {
  makeRegisteringCenter();
  // Without a push token nothing joins the in-flight list and the dequeue is kicked.
  pushHandler()->setPushToken(std::nullopt);
  Registration r = accountWith("Qalmo", "D:1", "a@example.com");
  EXPECT_FALSE(sendRegister({r}));
  EXPECT_TRUE(center_->currentRegistrations().empty());
  EXPECT_TRUE(logged("Push handler returned push token"));

  // A deregistration with none pending does nothing at all.
  center_->_sendRegistrationAsDeregister(true);
  EXPECT_TRUE(logged("This is a deregister, and we have no pending deregistration, bailing"));

  // A register whose only record lacks its certificate is not sent.
  pushHandler()->setPushToken(hvx::Data{0xaa});
  keychain_->certs.clear();
  controller_->active = {r};
  center_->_sendRegistrationAsDeregister(false);
  EXPECT_TRUE(registerRequests().empty());
  EXPECT_TRUE(logged("Not sending registration we didn't have any authenticated registrations"));
  EXPECT_TRUE(center_->currentRegistrations().empty());
}

TEST_F(RegisterRequestTest, OnlyTheFirstRecordOfAServiceTakesTheKeyPairSignature) {
  makeRegisteringCenter();
  // The key manager's present signature. It differs from the "old" one given to the second record
  // below, so the checks can tell a record that was updated from one left alone.
  keys_->signature = "current";
  Registration first = accountWith("Pellux", "D:1", "a@example.com");
  // An account and a phone can share a service without either being cancelled, unlike two
  // different account users. That is what puts two records of one service into the same request
  // here.
  Registration second = phoneWith("Pellux", "P:+15550100", "+15550100");
  second->setKeyPairSignature("old");
  ASSERT_TRUE(sendRegister({first, second}));
  EXPECT_EQ(first->keyPairSignature(), "current");
  EXPECT_EQ(second->keyPairSignature(), "old");
  EXPECT_EQ(center_->currentRegistrations().size(), 2u) << "both in flight";
}

}  // namespace
}  // namespace center_test
