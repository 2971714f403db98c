/*
 * Pins the mapping from registration status numbers to names, both inside the known range and
 * beyond it.
 */
#include "platform/foundation/HVXRegistrationStatus.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace hvx {
namespace {

TEST(RegistrationStatusName, EveryStatusHasItsOwnName) {
  std::set<std::string_view> names;
  // From -1 to 5 there are seven values, so a set of seven proves that no two share a name.
  for (int64_t status = -1; status <= 5; ++status) names.insert(_HVXStringFromHVXRegistrationStatus(status));
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(_HVXStringFromHVXRegistrationStatus(2), "HVXRegistrationStatusAuthenticating");
  EXPECT_EQ(_HVXStringFromHVXRegistrationStatus(5), "HVXRegistrationStatusRegistered");
}

TEST(RegistrationStatusName, OtherValuesShareTheInvalidName) {
  // -2 and 6 sit just outside the known range; the two limits show that extreme values are handled
  // too.
  for (int64_t status : {int64_t{-2}, int64_t{6}, int64_t{8}, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(_HVXStringFromHVXRegistrationStatus(status), "HVXRegistrationStatusInvalid") << status;
  }
}

}  // namespace
}  // namespace hvx
