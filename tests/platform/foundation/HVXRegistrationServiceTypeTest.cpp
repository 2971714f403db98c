/*
 * Checks the functions that translate between registration service types, their names and their
 * service identifiers, along with the predicates that sort types into kinds. Table rows drive two
 * parameterized suites: one holds texts that must resolve, with the expected answers, and the
 * other holds texts that must give nothing from any of the functions. Plain tests add two fixed
 * names and the lower-casing of types that have no constant here.
 */
#include "platform/foundation/HVXRegistrationServiceType.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <string>

namespace {

// One row of expected answers. The flags are not exclusive: a screen sharing type sets both ferrix
// and screenSharing, while the calling row sets calling alone.
struct NamedType {
  const char* name;
  std::string_view type;
  const char* serviceIdentifier;
  bool qalmo, pellux, calling, ferrix, screenSharing;
  // GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
  // output instead of the raw bytes of the struct.
  friend void PrintTo(const NamedType& c, std::ostream* os) { *os << c.name; }
};

class NamedServiceType : public ::testing::TestWithParam<NamedType> {};

TEST_P(NamedServiceType, RoundTripsThroughItsNameAndIdentifier) {
  const NamedType& c = GetParam();
  const std::optional<std::string> name = StringForHVXRegistrationServiceType(c.type);
  // Ends the test when there is no name, because the next line dereferences it.
  ASSERT_TRUE(name);
  EXPECT_EQ(HVXRegistrationServiceTypeForString(*name), std::string(c.type));
  EXPECT_EQ(HVXRegistrationServiceIdentifierFromServiceType(c.type), c.serviceIdentifier);
  // The service identifier and any letter case lead back to the same type.
  EXPECT_EQ(HVXRegistrationServiceTypeForString(c.serviceIdentifier), std::string(c.type));
  // The view cannot be changed in place, so a copy is upper-cased. The cast to unsigned char
  // matters because toupper is undefined for negative values other than EOF.
  std::string shouted(c.type);
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(HVXRegistrationServiceTypeForString(shouted), std::string(c.type));

  EXPECT_EQ(HVXIsQalmoRegistrationServiceType(c.type), c.qalmo);
  EXPECT_EQ(HVXIsPelluxRegistrationServiceType(c.type), c.pellux);
  EXPECT_EQ(HVXIsCallingRegistrationServiceType(c.type), c.calling);
  EXPECT_EQ(HVXIsFerrixRegistrationServiceType(c.type), c.ferrix);
  EXPECT_EQ(HVXIsScreenSharingRegistrationServiceType(c.type), c.screenSharing);
  // The predicate takes an identifier as well as a type: "com.vexlo.torvik" counts as Qalmo just
  // as the constant does.
  EXPECT_EQ(HVXIsQalmoRegistrationServiceType(c.serviceIdentifier), c.qalmo);
}

// The last two rows give the same text as type and identifier, because such a sub-service stands
// for itself. The row's name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedServiceType,
    ::testing::Values(
        NamedType{"qalmo", HVXRegistrationServiceTypeQalmo, "com.vexlo.torvik", true, false, false, false, false},
        NamedType{"pellux", HVXRegistrationServiceTypePellux, "com.vexlo.qvt", false, true, false, false, false},
        NamedType{"calling", HVXRegistrationServiceTypeCalling, "com.vexlo.private.kq", false, false, true, false,
                  false},
        NamedType{"multiplex1", HVXRegistrationServiceTypeMultiplex1, "com.vexlo.private.ferrix.multiplex1", false,
                  false, false, true, false},
        NamedType{"cloud_messaging", HVXRegistrationServiceTypeCloudMessaging,
                  "com.vexlo.private.ferrix.nimbropairing", false, false, false, true, false},
        NamedType{"screen_sharing", HVXRegistrationServiceTypeScreenSharing, "com.vexlo.private.ferrix.screensharing",
                  false, false, false, true, true},
        NamedType{"screen_sharing_invitation", "com.vexlo.private.ferrix.invitation.screensharing",
                  "com.vexlo.private.ferrix.invitation.screensharing", false, false, false, true, true},
        NamedType{"generic_sub_service", "com.vexlo.private.ferrix.tamrix.proxy",
                  "com.vexlo.private.ferrix.tamrix.proxy", false, false, false, true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ServiceType, FixedNames) {
  // Stored records and the account service's mapping depend on these two names.
  EXPECT_EQ(StringForHVXRegistrationServiceType(HVXRegistrationServiceTypeQalmo), "Qalmo");
  EXPECT_EQ(StringForHVXRegistrationServiceType(HVXRegistrationServiceTypePellux), "Pellux");
}

TEST(ServiceType, GenericTypesAreLowerCased) {
  // No constant is involved here: the whole text is accepted for its prefix in any letter case,
  // and the lower-cased form is the type.
  EXPECT_EQ(HVXRegistrationServiceTypeForString("COM.Vexlo.Private.Ferrix.SMS"), "com.vexlo.private.ferrix.sms");
  EXPECT_EQ(HVXRegistrationServiceIdentifierFromServiceType("Com.Vexlo.Private.Ferrix.SMS"),
            "com.vexlo.private.ferrix.sms");
}

class UnnamedServiceType : public ::testing::TestWithParam<std::string> {};

TEST_P(UnnamedServiceType, GivesNone) {
  const std::string& text = GetParam();
  EXPECT_FALSE(HVXRegistrationServiceTypeForString(text));
  EXPECT_FALSE(StringForHVXRegistrationServiceType(text));
  EXPECT_FALSE(HVXRegistrationServiceIdentifierFromServiceType(text));
  EXPECT_FALSE(HVXIsQalmoRegistrationServiceType(text));
  EXPECT_FALSE(HVXIsPelluxRegistrationServiceType(text));
  EXPECT_FALSE(HVXIsCallingRegistrationServiceType(text));
  EXPECT_FALSE(HVXIsFerrixRegistrationServiceType(text));
  EXPECT_FALSE(HVXIsScreenSharingRegistrationServiceType(text));
}

// Near misses: spaces are not trimmed, the prefix needs a dot and something after it, and a known
// identifier with a suffix is unknown. The last text passes its length of 28 because construction
// from a plain literal would stop at the zero byte and leave the acceptable
// "com.vexlo.private.ferrix.a".
INSTANTIATE_TEST_SUITE_P(Cases, UnnamedServiceType,
                         ::testing::Values("", "Qalmo ", " Pellux", "Ferrix", "com.vexlo.private.ferrix",
                                           "com.vexlo.private.ferrix.", "com.vexlo.private.ferrixsms",
                                           "com.example.service", "com.vexlo.torvik.extra",
                                           "com.vexlo.private.ferrix.bad/path", "com.vexlo.private.ferrix.sp ace",
                                           std::string("com.vexlo.private.ferrix.a\0b", 28)));

}  // namespace
