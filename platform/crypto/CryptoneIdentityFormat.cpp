/*
 * Writes and reads the fixed byte layouts of public and full identities. Both decoders walk the
 * input with a ByteReader and test version and suite before the total length, so data of another
 * format version is reported as unsupported even when its size differs too. Once the length is
 * known to be right, the remaining fixed-size reads cannot run short. The encoders write the
 * fields in the order the decoders read them, so a change to one side needs the same change to the
 * other.
 */
#include "platform/crypto/CryptoneIdentityFormat.h"

#include <algorithm>
#include <string>

#include "platform/base/ByteReader.h"

namespace hvx::crypto {
namespace {

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// For example, "public identity data is 65 bytes, expected 66".
std::string lengthMessage(const char* what, size_t got, size_t expected) {
  return std::string(what) + " is " + std::to_string(got) + " bytes, expected " + std::to_string(expected);
}

// Checks the version and suite bytes every layout starts its fields with.
bool checkVersionAndSuite(hvx::ByteReader& reader, const char* what, CRNError* error) {
  // Both bytes are read before either is judged, so a one-byte input is truncated rather than of
  // an unknown version. When both values are wrong, the version is the one reported.
  auto version = reader.readU8();
  auto suite = reader.readU8();
  if (!version || !suite) {
    setCRNError(error, kCRNErrorMalformedData, std::string(what) + " is truncated");
    return false;
  }
  if (*version != kCryptoneFormatVersion) {
    setCRNError(error, kCRNErrorUnsupportedFormat, std::string(what) + " has unknown version " + std::to_string(*version));
    return false;
  }
  if (*suite != kCryptoneSuiteCurve25519) {
    setCRNError(error, kCRNErrorUnsupportedFormat, std::string(what) + " has unknown suite " + std::to_string(*suite));
    return false;
  }
  return true;
}

// Reads one u16-length-prefixed private key of exactly 32 bytes.
std::optional<SecretBytes> readPrivateKey(hvx::ByteReader& reader, const char* name, CRNError* error) {
  // The prefix never steers how much is read: only 32, stored as 0x00 0x20, gets past this test,
  // and the read below uses the constant.
  auto length = reader.readU16BigEndian();
  if (!length || *length != kCryptoneKeyLength) {
    setCRNError(error, kCRNErrorMalformedData, std::string("full identity ") + name + " key has a bad length");
    return std::nullopt;
  }
  auto key = reader.read(kCryptoneKeyLength);
  if (!key) {
    setCRNError(error, kCRNErrorMalformedData, "full identity is truncated");
    return std::nullopt;
  }
  if (allZero(*key)) {
    setCRNError(error, kCRNErrorInvalidKey, std::string("full identity ") + name + " key is all zero");
    return std::nullopt;
  }
  return SecretBytes(*key);
}

}  // namespace

std::vector<uint8_t> encodePublicIdentity(const PublicIdentityFields& fields) {
  std::vector<uint8_t> out;
  out.reserve(kCryptonePublicIdentityLength);
  out.push_back(kCryptoneFormatVersion);
  out.push_back(kCryptoneSuiteCurve25519);
  out.insert(out.end(), fields.signingKey.begin(), fields.signingKey.end());
  out.insert(out.end(), fields.agreementKey.begin(), fields.agreementKey.end());
  return out;
}

std::optional<PublicIdentityFields> decodePublicIdentity(std::span<const uint8_t> bytes, CRNError* error) {
  hvx::ByteReader reader(bytes);
  if (!checkVersionAndSuite(reader, "public identity data", error)) return std::nullopt;
  // 66 bytes less the two already read leaves exactly two 32-byte keys, which is why the reads
  // below are dereferenced without a test.
  if (bytes.size() != kCryptonePublicIdentityLength) {
    setCRNError(error, kCRNErrorMalformedData,
                lengthMessage("public identity data", bytes.size(), kCryptonePublicIdentityLength));
    return std::nullopt;
  }
  PublicIdentityFields fields;
  auto signing = reader.read(kCryptoneKeyLength);
  auto agreement = reader.read(kCryptoneKeyLength);
  std::copy(signing->begin(), signing->end(), fields.signingKey.begin());
  std::copy(agreement->begin(), agreement->end(), fields.agreementKey.begin());
  return fields;
}

std::vector<uint8_t> encodeFullIdentity(const FullIdentityFields& fields) {
  std::vector<uint8_t> out;
  out.reserve(kCryptoneFullIdentityLength);
  out.insert(out.end(), kCryptoneFullIdentityMagic.begin(), kCryptoneFullIdentityMagic.end());
  out.push_back(kCryptoneFormatVersion);
  out.push_back(kCryptoneSuiteCurve25519);
  out.push_back(static_cast<uint8_t>(fields.protClass));
  // The reserved byte; the decoder refuses any other value here.
  out.push_back(0x00);
  // The prefix is the key's real size, so a key that is not 32 bytes would still be written, but
  // as data the decoder rejects.
  hvx::appendBigEndian(out, static_cast<uint16_t>(fields.signingSeed.size()), 2);
  out.insert(out.end(), fields.signingSeed.view().begin(), fields.signingSeed.view().end());
  hvx::appendBigEndian(out, static_cast<uint16_t>(fields.agreementKey.size()), 2);
  out.insert(out.end(), fields.agreementKey.view().begin(), fields.agreementKey.view().end());
  return out;
}

std::optional<FullIdentityFields> decodeFullIdentity(std::span<const uint8_t> bytes, CRNError* error) {
  hvx::ByteReader reader(bytes);
  // Tested before the version, so bytes of some other kind are called malformed and not an
  // unsupported format.
  auto magic = reader.read(kCryptoneFullIdentityMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kCryptoneFullIdentityMagic.begin())) {
    setCRNError(error, kCRNErrorMalformedData, "not full identity data");
    return std::nullopt;
  }
  if (!checkVersionAndSuite(reader, "full identity", error)) return std::nullopt;
  // The sum is 4 magic, 4 single bytes and twice 2 + 32, which makes 76. Passing this test means
  // 70 bytes follow the six already read, so the two readU8 results below can be dereferenced
  // directly.
  if (bytes.size() != kCryptoneFullIdentityLength) {
    setCRNError(error, kCRNErrorMalformedData, lengthMessage("full identity data", bytes.size(), kCryptoneFullIdentityLength));
    return std::nullopt;
  }
  FullIdentityFields fields;
  // Going through protClassFromByte instead of a cast keeps values other than A, C and D out of
  // the enumeration.
  std::optional<CRNProtClass> protClass = protClassFromByte(*reader.readU8());
  if (!protClass) {
    setCRNError(error, kCRNErrorMalformedData, "full identity has an unknown protection class");
    return std::nullopt;
  }
  fields.protClass = *protClass;
  if (*reader.readU8() != 0x00) {
    setCRNError(error, kCRNErrorMalformedData, "full identity has a non-zero reserved byte");
    return std::nullopt;
  }
  auto signing = readPrivateKey(reader, "signing", error);
  if (!signing) return std::nullopt;
  auto agreement = readPrivateKey(reader, "agreement", error);
  if (!agreement) return std::nullopt;
  // The keys are moved in only after both were accepted, so a failure on the second returns no
  // partly filled result.
  fields.signingSeed = std::move(*signing);
  fields.agreementKey = std::move(*agreement);
  return fields;
}

}  // namespace hvx::crypto
