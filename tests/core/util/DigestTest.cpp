/*
 * Checks digest and HMAC helpers against published vectors and pins what happens to the output
 * when a call fails. Vectors sit in local tables: digest rows run through the hex and the byte
 * form in one loop, HMAC rows go through the shared expectHmac. Outputs start with junk such as
 * "stale", so a call that appends, leaves old bytes behind or writes on failure shows up. The
 * remaining tests cover rejected types and null pointers. There the two forms differ: with a null
 * input the byte vector ends up empty, while the hex string keeps its old text.
 */
#include "core/util/Digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/util/StringUtils.h"

namespace qk {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kAbc = "abc";
// 56 bytes, which is 448 bits. A 64-byte block has room for 55 message bytes beside the 0x80
// marker and the 8-byte length, so for SHA-1 and SHA-256 the padding spills into a second block.
// With the 128-byte blocks of SHA-512 it still fits in one.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Digest, KnownVectors) {
  struct Row {
    DigestType type;
    std::string data;
    std::string hex;
  };
  // The comparison is exact, so the expected digits must be lower case. The SHA-512 values are two
  // adjacent literals that join into 128 digits; a comma between them would break the row.
  const Row rows[] = {
      {DigestType::MD5, kAbc, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestType::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestType::SHA1, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestType::SHA1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestType::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestType::SHA256, kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestType::SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestType::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestType::SHA512, kAbc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {DigestType::SHA512, k448,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {DigestType::SHA512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.type)) + " \"" + row.data + "\"");
    std::string hex = "stale";
    EXPECT_EQ(computeDigestHex(row.type, row.data.data(), row.data.size(), &hex), 0);
    EXPECT_EQ(hex, row.hex);
    // 100 bytes is longer than the largest digest here, 64 bytes for SHA-512. The call has to
    // shrink the vector, or the leftovers would appear as extra "ee" pairs in fromBytes.
    Bytes bytes(100, 0xee);
    EXPECT_EQ(computeDigest(row.type, row.data.data(), row.data.size(), bytes), 0);
    std::string fromBytes;
    bytesToHex(bytes, &fromBytes);
    EXPECT_EQ(fromBytes, row.hex);
  }
}

TEST(Digest, UnknownTypeLeavesOutputUntouched) {
  // Raw values cast to the enum, for which computeDigest has no algorithm.
  for (int raw : {4, 7, -1}) {
    const DigestType type = static_cast<DigestType>(raw);
    Bytes bytes = {1, 2, 3};
    // The type is rejected before the output is touched, so the old three bytes survive. A null
    // input with a non-zero size behaves differently: PointerChecks expects the vector emptied.
    EXPECT_EQ(computeDigest(type, kAbc.data(), kAbc.size(), bytes), ZT_HASH_DIGEST_NOT_SUPPORTED);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
    std::string hex = "stale";
    EXPECT_EQ(computeDigestHex(type, kAbc.data(), kAbc.size(), &hex),
              ZT_HASH_DIGEST_NOT_SUPPORTED);
    EXPECT_EQ(hex, "stale");
  }
}

TEST(Digest, PointerChecks) {
  EXPECT_EQ(computeDigestHex(DigestType::SHA256, kAbc.data(), kAbc.size(), nullptr), ZT_EINVAL);
  // No bytes to read: a null pointer is the empty message.
  std::string hex;
  // The size decides, not the pointer: with size 0 the result equals the SHA-1 row for "" in
  // KnownVectors.
  EXPECT_EQ(computeDigestHex(DigestType::SHA1, nullptr, 0, &hex), 0);
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Bytes to read behind a null pointer are refused instead of read.
  Bytes bytes = {1};
  // The vector holds one byte beforehand so that the emptiness check below proves the call cleared
  // it.
  EXPECT_EQ(computeDigest(DigestType::SHA1, nullptr, 5, bytes), ZT_EINVAL);
  EXPECT_TRUE(bytes.empty());
  hex = "stale";
  // The hex form leaves its string alone on this error, so a caller must look at the return code
  // and not at the text.
  EXPECT_EQ(computeDigestHex(DigestType::SHA1, nullptr, 5, &hex), ZT_EINVAL);
  EXPECT_EQ(hex, "stale");
}

std::string repeat(char c, size_t n) { return std::string(n, c); }
// Counts from 1, not 0: counting(25) gives the bytes 0x01 to 0x19, the key of test case 4 in both
// RFC tables.
std::string counting(size_t n) {
  std::string s;
  for (size_t i = 1; i <= n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// One HMAC vector. The source field holds the RFC number and case, such as "4231-2", and serves
// just to label a failure. Key and data are strings because they carry their own length, which the
// calls take from size().
struct HmacRow {
  const char* source;
  DigestType type;
  std::string key;
  std::string data;
  std::string hex;
};

// Runs one row through both HMAC forms. The hex form is compared digit by digit; for the byte form
// just the return code and the length are checked, half the digits: 64 hex digits mean 32 bytes.
void expectHmac(const HmacRow& row) {
  SCOPED_TRACE(std::string(row.source) + " type " + std::to_string(static_cast<int>(row.type)));
  std::string hex = "stale";
  EXPECT_EQ(computeHmacHex(row.type, row.key.data(), static_cast<uint32_t>(row.key.size()),
                           row.data.data(), row.data.size(), &hex),
            0);
  EXPECT_EQ(hex, row.hex);
  // Three junk bytes, so a result appended to them would have the wrong size, for example 35
  // instead of 32.
  Bytes mac(3, 0xee);
  EXPECT_EQ(computeHmac(row.type, row.key.data(), static_cast<uint32_t>(row.key.size()),
                        row.data.data(), row.data.size(), mac),
            0);
  EXPECT_EQ(mac.size(), row.hex.size() / 2);
}

TEST(Hmac, Rfc4231Sha256AndSha512) {
  const std::string larger1 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string larger2 =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  // The 131-byte keys of cases 6 and 7 exceed both block sizes, 64 bytes for SHA-256 and 128 for
  // SHA-512, so both types must hash the key first. A shorter key, say 80 bytes, would test that
  // path for SHA-256 alone. Case 5 has no row, as its published result is truncated.
  const HmacRow rows[] = {
      {"4231-1", DigestType::SHA256, repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231-1", DigestType::SHA512, repeat('\x0b', 20), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"4231-2", DigestType::SHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231-2", DigestType::SHA512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"4231-3", DigestType::SHA256, repeat('\xaa', 20), repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231-3", DigestType::SHA512, repeat('\xaa', 20), repeat('\xdd', 50),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"4231-4", DigestType::SHA256, counting(25), repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4231-4", DigestType::SHA512, counting(25), repeat('\xcd', 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"4231-6", DigestType::SHA256, repeat('\xaa', 131), larger1,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231-6", DigestType::SHA512, repeat('\xaa', 131), larger1,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"4231-7", DigestType::SHA256, repeat('\xaa', 131), larger2,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"4231-7", DigestType::SHA512, repeat('\xaa', 131), larger2,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const HmacRow& row : rows) expectHmac(row);
}

TEST(Hmac, Rfc2202Md5AndSha1) {
  const std::string larger1 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string larger2 =
      "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  // MD5 and SHA-1 both use 64-byte blocks, so 80 bytes of key are enough to force the key to be
  // hashed first. In cases 1 and 3 the key is as long as the digest, 16 bytes for MD5 and 20 for
  // SHA-1, so the two types can't share a row's key.
  const HmacRow rows[] = {
      {"2202-1", DigestType::MD5, repeat('\x0b', 16), "Hi There",
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {"2202-2", DigestType::MD5, "Jefe", "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {"2202-3", DigestType::MD5, repeat('\xaa', 16), repeat('\xdd', 50),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"2202-4", DigestType::MD5, counting(25), repeat('\xcd', 50),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {"2202-6", DigestType::MD5, repeat('\xaa', 80), larger1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"2202-7", DigestType::MD5, repeat('\xaa', 80), larger2, "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"2202-1", DigestType::SHA1, repeat('\x0b', 20), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202-2", DigestType::SHA1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"2202-3", DigestType::SHA1, repeat('\xaa', 20), repeat('\xdd', 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"2202-4", DigestType::SHA1, counting(25), repeat('\xcd', 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"2202-6", DigestType::SHA1, repeat('\xaa', 80), larger1,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"2202-7", DigestType::SHA1, repeat('\xaa', 80), larger2,
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const HmacRow& row : rows) expectHmac(row);
}

TEST(Hmac, EmptyKeyAndEmptyMessage) {
  // An empty key needs a real pointer: PointerChecks shows that a null key is refused even with
  // length 0. The message is treated differently, and null with size 0 passes as empty.
  const char* key = "";
  std::string hex;
  EXPECT_EQ(computeHmacHex(DigestType::SHA256, key, 0, nullptr, 0, &hex), 0);
  EXPECT_EQ(hex, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, HexLengthPerType) {
  // Two hex digits per digest byte: 16, 20, 32 and 64 bytes.
  const std::pair<DigestType, size_t> rows[] = {{DigestType::MD5, 32},
                                                {DigestType::SHA1, 40},
                                                {DigestType::SHA256, 64},
                                                {DigestType::SHA512, 128}};
  for (const auto& [type, length] : rows) {
    std::string hex;
    EXPECT_EQ(computeHmacHex(type, "key", 3, kAbc.data(), kAbc.size(), &hex), 0);
    EXPECT_EQ(hex.size(), length) << static_cast<int>(type);
  }
}

TEST(Hmac, UnknownTypeAnswersBare22AndLeavesOutput) {
  for (int raw : {4, 7, -1}) {
    const DigestType type = static_cast<DigestType>(raw);
    Bytes mac = {5, 6};
    // HMAC answers an unknown type with the literal 22, where the plain digest calls answer
    // ZT_HASH_DIGEST_NOT_SUPPORTED. Code that handles both has to check for each.
    EXPECT_EQ(computeHmac(type, "key", 3, kAbc.data(), kAbc.size(), mac), 22);
    EXPECT_EQ(mac, (Bytes{5, 6}));
    std::string hex = "stale";
    EXPECT_EQ(computeHmacHex(type, "key", 3, kAbc.data(), kAbc.size(), &hex), 22);
    EXPECT_EQ(hex, "stale");
  }
}

TEST(Hmac, PointerChecks) {
  Bytes mac = {1};
  // A null key fails with ZT_HASH_FAIL whatever its length, while null data with a size gives
  // ZT_EINVAL below. Both empty the byte vector.
  EXPECT_EQ(computeHmac(DigestType::SHA1, nullptr, 0, kAbc.data(), kAbc.size(), mac),
            ZT_HASH_FAIL);
  EXPECT_TRUE(mac.empty());
  std::string hex = "stale";
  EXPECT_EQ(computeHmacHex(DigestType::SHA1, nullptr, 3, kAbc.data(), kAbc.size(), &hex),
            ZT_HASH_FAIL);
  EXPECT_EQ(hex, "stale");
  // Refilled because the first call emptied it; otherwise the next emptiness check would pass
  // without the call doing anything.
  mac = {1};
  EXPECT_EQ(computeHmac(DigestType::SHA1, "key", 3, nullptr, 8, mac), ZT_EINVAL);
  EXPECT_TRUE(mac.empty());
  EXPECT_EQ(computeHmacHex(DigestType::SHA1, "key", 3, kAbc.data(), kAbc.size(), nullptr),
            ZT_EINVAL);
}

}  // namespace
}  // namespace qk
