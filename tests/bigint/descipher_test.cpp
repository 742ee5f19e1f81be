// The DES primitive against published known answers and OpenSSL; the pass-phrase cipher's key
// derivation, payload layout and padding against OpenSSL's triple DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "bigint/descipher.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <random>
#include <string>

#include "bigint/des.h"
#include "kel/hash.h"

namespace {

// The key is laid out most significant byte first, as OpenSSL's DES_cblock expects. The schedule
// holds 32 words, two per round, and Pass enciphers one 64-bit block with it.
std::uint64_t EncryptBlock(std::uint64_t key, std::uint64_t block) {
  unsigned char k[8];
  for (int i = 0; i < 8; ++i) k[i] = static_cast<unsigned char>(key >> (56 - 8 * i));
  std::uint32_t schedule[32];
  des::MakeSchedule(k, schedule);
  return des::Pass(block, schedule);
}

// The 64-bit hash of a phrase part is written most significant byte first, giving the 8-byte DES
// key for that part.
std::string HashKey(const std::string& part) {
  std::uint64_t h = kel::Hash64(part);
  std::string k;
  for (int i = 0; i < 8; ++i) k.push_back(static_cast<char>(h >> (56 - 8 * i)));
  return k;
}

// OpenSSL's three-key EDE over zero-filled 8-byte blocks.
std::string OpenSslEde(const std::string& k1, const std::string& k2, const std::string& k3,
                       std::string data, bool encrypt) {
  DES_key_schedule s1, s2, s3;
  // The unchecked setter ignores parity bits, since hashed keys have arbitrary parity.
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(k1.data())), &s1);
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(k2.data())), &s2);
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(k3.data())), &s3);
  // The data is zero-filled up to a whole number of blocks, so 13 bytes become 16.
  data.resize((data.size() + 7) / 8 * 8, '\0');
  std::string out(data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); i += 8)
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(data.data() + i),
                     reinterpret_cast<DES_cblock*>(&out[i]), &s1, &s2, &s3,
                     encrypt ? DES_ENCRYPT : DES_DECRYPT);
  return out;
}

// A 4-byte big-endian length comes before the text. The 33-byte test text becomes 37 bytes, which
// OpenSslEde pads to 40.
std::string Payload(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string p{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return p + text;
}

}  // namespace

TEST(Des, KnownAnswers) {
  struct Kat {
    std::uint64_t key, plain, cipher;
  };
  const Kat kats[] = {
      {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
      {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},  // "Now is t"
      {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},  // variable plaintext
      {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
      {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},  // variable key
  };
  // Each row must encipher exactly; the key is printed in hex on failure.
  for (const auto& k : kats) EXPECT_EQ(EncryptBlock(k.key, k.plain), k.cipher) << std::hex << k.key;
}

// One pass matches OpenSSL and the reversed schedule undoes it; three passes in one call match
// its triple DES.
TEST(Des, MatchesOpenSslAndInverts) {
  std::mt19937_64 rng(46);
  for (int i = 0; i < 200; ++i) {
    std::uint64_t key = rng(), block = rng();
    unsigned char k[8], in[8], out[8];
    for (int b = 0; b < 8; ++b) {
      k[b] = static_cast<unsigned char>(key >> (56 - 8 * b));
      in[b] = static_cast<unsigned char>(block >> (56 - 8 * b));
    }
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    std::uint64_t expected = 0;
    // The eight output bytes are folded back, most significant first, into the 64-bit form Pass
    // returns.
    for (unsigned char c : out) expected = (expected << 8) | c;
    std::uint32_t schedule[32], reversed[32];
    des::MakeSchedule(k, schedule);
    ASSERT_EQ(des::Pass(block, schedule), expected);
    // Deciphering uses the round keys in reverse order, with each round's pair of words kept
    // together.
    for (int r = 0; r < 16; ++r) {
      reversed[2 * r] = schedule[2 * (15 - r)];
      reversed[2 * r + 1] = schedule[2 * (15 - r) + 1];
    }
    ASSERT_EQ(des::Pass(expected, reversed), block);
    // Triple DES (encipher, decipher, encipher) in one call, this key first and last.
    const std::uint64_t key2 = rng();
    unsigned char k2[8];
    for (int b = 0; b < 8; ++b) k2[b] = static_cast<unsigned char>(key2 >> (56 - 8 * b));
    DES_key_schedule ks2;
    DES_set_key_unchecked(&k2, &ks2);
    DES_ecb3_encrypt(&in, &out, &ks, &ks2, &ks, DES_ENCRYPT);
    std::uint64_t triple = 0;
    for (unsigned char c : out) triple = (triple << 8) | c;
    std::uint32_t three[96], middle[32];
    des::MakeSchedule(k2, middle);
    for (int r = 0; r < 16; ++r) {
      // The 96-word schedule is K1 forward, then K2 reversed for the decipher step, then K1
      // forward again. That makes Passes with 3 the EDE that DES_ecb3_encrypt computes with ks,
      // ks2, ks.
      three[2 * r] = three[64 + 2 * r] = schedule[2 * r];
      three[2 * r + 1] = three[64 + 2 * r + 1] = schedule[2 * r + 1];
      three[32 + 2 * r] = middle[2 * (15 - r)];
      three[32 + 2 * r + 1] = middle[2 * (15 - r) + 1];
    }
    ASSERT_EQ(des::Passes(block, three, 3), triple);
  }
}

// Each row: the phrase and the parts whose hashes make K1, K2, K3.
TEST(DESCipher, KeyDerivationByPhraseLength) {
  struct Row {
    std::string phrase, p1, p2, p3;
    bool triple;
  };
  const std::string s = "ABCDEFGHIJKLMNOPQRSTUVW";
  // Up to 12 characters, the whole phrase serves as all three parts, giving single DES. From 13 to
  // 20, the first floor(n/2) characters and the rest give K1 and K2, and K3 repeats K1; 13 splits
  // as 6 + 7. From 21, three parts are taken, and the third is always the last 7 or 8 characters.
  const Row rows[] = {
      {"", "", "", "", false},
      {s.substr(0, 12), s.substr(0, 12), s.substr(0, 12), s.substr(0, 12), false},
      {s.substr(0, 13), s.substr(0, 6), s.substr(6, 7), s.substr(0, 6), true},
      {s.substr(0, 20), s.substr(0, 10), s.substr(10, 10), s.substr(0, 10), true},
      {s.substr(0, 21), s.substr(0, 7), s.substr(7, 7), s.substr(14, 7), true},
      {s.substr(0, 22), s.substr(0, 7), s.substr(7, 7), s.substr(14, 8), true},
      {s.substr(0, 23), s.substr(0, 7), s.substr(7, 7), s.substr(15, 8), true},  // 'O' unused
  };
  const std::string text = "alice@example.com,bob@example.org";
  for (const auto& r : rows) {
    DESCipher cipher(r.phrase);
    EXPECT_EQ(cipher.IsTriple(), r.triple) << r.phrase;
    std::string expected =
        OpenSslEde(HashKey(r.p1), HashKey(r.p2), HashKey(r.p3), Payload(text), true);
    std::string got = cipher.Encrypt(text);
    EXPECT_EQ(got, expected) << r.phrase.size();
    EXPECT_EQ(cipher.Decrypt(got), text);
  }
}

// A 21-character phrase of three equal 7-character parts makes K1 = K2 = K3. The middle decipher
// then cancels the first encipher, leaving single DES with "secretX", which is also what the short
// phrase uses.
TEST(DESCipher, ThreeEqualPartsEncipherAsSingleDes) {
  EXPECT_EQ(DESCipher("secretXsecretXsecretX").Encrypt("payload"),
            DESCipher("secretX").Encrypt("payload"));
}

TEST(DESCipher, LengthsAndZeroFill) {
  DESCipher cipher("a 13-byte key");
  struct Row {
    std::string text;
    std::size_t size;
  };
  // Each size is 4 + length rounded up to 8: 0 → 8, 5 → 16, 13 → 24. The trailing zeros in
  // "tail\0\0" survive because the prefix records 6 bytes.
  const Row rows[] = {{"", 8},
                      {"abcd", 8},
                      {"abcde", 16},
                      {std::string(12, 'x'), 16},
                      {std::string("tail\0\0", 6), 16},
                      {std::string(13, 'y'), 24}};
  for (const auto& r : rows) {
    std::string out = cipher.Encrypt(r.text);
    EXPECT_EQ(out.size(), r.size) << r.text;
    EXPECT_EQ(cipher.Decrypt(out), r.text);
  }
  // The empty text is one block: the zero length prefix and four zero fill bytes.
  EXPECT_EQ(cipher.Encrypt(""), OpenSslEde(HashKey("a 13-b"), HashKey("yte key"), HashKey("a 13-b"),
                                           std::string(8, '\0'), true));
}

TEST(DESCipher, ShortOrDamagedInputNeverFails) {
  DESCipher cipher("phrase");
  // Input shorter than one block decrypts to the empty string.
  EXPECT_EQ(cipher.Decrypt(""), "");
  EXPECT_EQ(cipher.Decrypt("1234567"), "");
  // A prefix claiming more than follows yields what there is.
  std::string forged = OpenSslEde(HashKey("phrase"), HashKey("phrase"), HashKey("phrase"),
                                  std::string("\0\0\1\0abcd", 8), true);
  EXPECT_EQ(cipher.Decrypt(forged), "abcd");
  // Input that is not a whole number of blocks is zero-filled like the encipher side.
  std::string whole = cipher.Encrypt("0123456789");
  // The 13 bytes are treated as 16, with zero fill, instead of being rejected.
  EXPECT_NO_THROW(cipher.Decrypt(whole.substr(0, 13)));
}
