/*
 * Checks how URIs are brought to one spelling and then accepted or refused for a status lookup.
 * The first test runs normalisation and validation in sequence, as validation takes the normalised
 * result; the second hands validation hand-built values to reach cases on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "HVXAgent/encryption/status/IDStatusURIs.h"

namespace {

using hvx::encryption::invalidIDStatusURIReason;
using hvx::encryption::isValidIDStatusURI;
using hvx::encryption::normaliseIDStatusURI;

TEST(IDStatusURIs, NormalisesAndValidates) {
  struct Case {
    const char* given;
    const char* normalised;
    bool valid;
  };
  for (const Case& c : {
           Case{"tel:+15550002", "tel:+15550002", true},
           Case{"tel:tel:+15550002", "tel:+15550002", true},  // a doubled prefix goes too
           Case{"+15550002", "tel:+15550002", true},
           Case{"mailto:mailto:peer@example.com", "mailto:peer@example.com", true},
           Case{"Peer@Example.com", "mailto:peer@example.com", true},
           Case{"mailto:ab@c.d", "mailto:ab@c.d", true},        // 6 characters: long enough
           Case{"mailto:a@c.d", "mailto:a@c.d", false},         // 5 characters: too short
           Case{"tel:+1555", "tel:+1555", false},               // 5 characters
           Case{"mailto:ab@cdef", "mailto:ab@cdef", false},     // no "."
           Case{"mailto:abc.def", "mailto:abc.def", false},     // no "@"
           Case{"device:device:ABCDEF", "device:ABCDEF", true},
           Case{"", "", false},
           Case{"token:0A0B/mailto:peer@example.com", "token:0A0B/mailto:peer@example.com", false},
       }) {
    SCOPED_TRACE(c.given);
    const auto normalised = normaliseIDStatusURI(c.given);
    EXPECT_EQ(normalised.uri, c.normalised);
    EXPECT_EQ(isValidIDStatusURI(normalised), c.valid) << invalidIDStatusURIReason(normalised);
  }
}

TEST(IDStatusURIs, APhoneNumberNeedsItsFirstPlusRightAfterThePrefix) {
  struct Case {
    const char* uri;
    bool valid;
  };
  for (const Case& c : {Case{"tel:+15550002", true}, Case{"tel:15550002", false}, Case{"tel:1+5550002", false},
                        Case{"tel:15550002+", false}}) {
    SCOPED_TRACE(c.uri);
    // The pair is a URI and its type, with 0 for a phone number; building it here skips
    // normalisation.
    EXPECT_EQ(isValidIDStatusURI({c.uri, 0}), c.valid);
  }
  EXPECT_NE(invalidIDStatusURIReason({"tel:15550002", 0}).find("phone number, with no '+'"), std::string::npos);
  // The address itself is well formed, so the refusal comes from the type alone.
  EXPECT_NE(invalidIDStatusURIReason({"mailto:peer@example.com", 3}).find("Invalid URI type: 3"), std::string::npos);
}

}  // namespace
