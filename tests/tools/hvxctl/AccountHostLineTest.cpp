// The change lines of hvxctl account-host: each verb's change type, the account a line
// describes, and the lines it refuses with their reasons.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/conf/AccountService.h"
#include "tools/hvxctl/AccountHostLine.h"

// Runs single text lines through parseAccountHostLine and checks both outcomes. A usable line
// yields an AccountHostChange with a numeric change type and a filled account, while an unusable
// one yields nothing and writes its reason into the error string. The first test reads one line
// with every field set, then three shorter ones for the other verbs. The second feeds lines that
// each break one rule and looks for a fragment of the matching reason.
TEST(AccountHostLineTest, ALineDescribesTheChangeAndItsAccount) {
  std::string error;
  const std::optional<hvxctl::AccountHostChange> change = hvxctl::parseAccountHostLine(
      "save-failed type=halvix user=A@b.c primary=false token=tok password=pw info={SelfHandle=a,Level=3} status=7",
      &error);
  ASSERT_TRUE(change) << error;
  EXPECT_EQ(change->changeType, 4);
  // The short name halvix must expand to this constant. The delete case below checks the same
  // expansion against the literal text, so changing the constant alone fails there.
  EXPECT_EQ(change->account.typeIdentifier, platform::AccountService::kHalvixAccountTypeIdentifier);
  EXPECT_EQ(change->account.username, "A@b.c");
  EXPECT_FALSE(change->account.primaryAccount);
  EXPECT_EQ(change->account.token, hvx::SensitiveString("tok"));
  EXPECT_EQ(change->account.password, hvx::SensitiveString("pw"));
  // The comma and the inner equals signs belong to the info value, so they must not start new
  // NAME=VALUE words.
  EXPECT_EQ(change->account.accountInfo.get<int64_t>("Level"), 3);
  EXPECT_EQ(change->account.status.as<int64_t>(), 7);

  struct VerbCase {
    const char* line;
    int32_t changeType;
    const char* type;
  };
  // Change types run add 1, modify 2, delete 3, and save-failed above is 4. A short type name
  // gains the com.vexlo.account-type. prefix, while com.example.type passes through unchanged.
  for (const VerbCase& verb : {VerbCase{"add type=vexlo-account user=u primary=true", 1,
                                        "com.vexlo.account-type.vexlo-account"},
                               VerbCase{"modify type=com.example.type user=u", 2, "com.example.type"},
                               VerbCase{"delete type=halvix user=u", 3, "com.vexlo.account-type.halvix"}}) {
    const std::optional<hvxctl::AccountHostChange> parsed = hvxctl::parseAccountHostLine(verb.line, &error);
    ASSERT_TRUE(parsed) << verb.line << ": " << error;
    EXPECT_EQ(parsed->changeType, verb.changeType) << verb.line;
    EXPECT_EQ(parsed->account.typeIdentifier, verb.type) << verb.line;
    // None of these lines has token=, so the token must test false.
    EXPECT_FALSE(parsed->account.token) << verb.line;
  }
}

TEST(AccountHostLineTest, LinesItCannotUseAreRefusedWithTheReason) {
  struct RefusedCase {
    const char* line;
    const char* reason;  // a part of the error
  };
  // The remove row is complete apart from its verb, so only the verb can cause the refusal. The
  // status 9223372036854775808 is 2^63, one more than an int64_t can hold, and gets the same
  // reason as the word high.
  for (const RefusedCase& refused : {RefusedCase{"", "is not add"},
                                     RefusedCase{"remove type=halvix user=u", "is not add"},
                                     RefusedCase{"add user=u", "needs type= and user="},
                                     RefusedCase{"add type=halvix", "needs type= and user="},
                                     RefusedCase{"add type=halvix user=", "user= needs a value"},
                                     RefusedCase{"add type=halvix user=u status=high", "whole number"},
                                     RefusedCase{"add type=halvix user=u status=9223372036854775808", "whole number"},
                                     RefusedCase{"add type=halvix user=u info=plain", "dictionary"},
                                     RefusedCase{"add type=halvix user=u primary=yes", "is not one of"},
                                     RefusedCase{"add type=halvix user=u colour=red", "is not one of"},
                                     RefusedCase{"add type=halvix user=u loose", "is not NAME=VALUE"}}) {
    std::string error;
    EXPECT_FALSE(hvxctl::parseAccountHostLine(refused.line, &error)) << refused.line;
    // Only a fragment is matched, so the rest of the message can be reworded without touching this
    // table.
    EXPECT_NE(error.find(refused.reason), std::string::npos) << refused.line << ": " << error;
  }
}
