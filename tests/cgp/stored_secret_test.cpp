// Stored secret settings: the array form both programs read and write, the built-in pairs and
// the bounds on stored data.
#include "cgp/stored_secret.h"

#include <gtest/gtest.h>

#include "bigint/builtin_keys.h"

namespace cgp {
namespace {

std::string Print(const DataSet& value) { return DataSet::ToString(value, false); }

TEST(StoredSecret, PasswordsRoundTripThroughTheSettingsFileForm) {
  const StoredSecretCodec& codec = StoredSecretCodec::Passwords();
  // Pinned: settings files already written hold exactly these numbers.
  const DataSet stored = codec.Encode("Passw0rd!");
  EXPECT_EQ(Print(stored), "(SKmJzWLIiyD,TmiRPBFwKKC)");
  EXPECT_EQ(Print(codec.Encode("")), "()");

  const std::string secrets[] = {"", "x", "Passw0rd!", "a \"quoted\" pass; with = signs\n",
                                 std::string(100, 'z')};
  for (const auto& secret : secrets) {
    const std::string file = "{ cgpassword = " + Print(codec.Encode(secret)) + "; }";
    const DataSet settings = DataSet::FromString(file);
    EXPECT_EQ(codec.Decode(settings->dictionary["cgpassword"]), secret) << file;
  }

  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  EXPECT_EQ(StoredSecretCodec::PrivateKeys().Decode(StoredSecretCodec::PrivateKeys().Encode(key)),
            key);
  // The pairs are not interchangeable.
  EXPECT_NE(StoredSecretCodec::PrivateKeys().Decode(codec.Encode("Passw0rd!")), "Passw0rd!");
}

TEST(StoredSecret, OtherKeyTextsServeAsWell) {
  const auto [publicKey, privateKey] = GenerateRSAKeyPair();
  const StoredSecretCodec custom(publicKey, privateKey, builtin_keys::kSecretsBlockExponent);
  EXPECT_EQ(custom.Decode(custom.Encode("replaced key pair")), "replaced key pair");
  const StoredSecretCodec empty("", "", builtin_keys::kSecretsBlockExponent);
  EXPECT_EQ(Print(empty.Encode("secret")), "()");
  EXPECT_EQ(empty.Decode(StoredSecretCodec::Passwords().Encode("secret")), "");
}

TEST(StoredSecret, ValuesThatAreNotAStoredSecretDecodeToNothing) {
  const StoredSecretCodec& codec = StoredSecretCodec::Passwords();
  DataSet tooMany(DataSet::ARRAY);
  tooMany->array.assign(kMaxStoredSecretParts + 1, DataSet("SKmJzWLIiyD"));
  DataSet tooLong(DataSet::ARRAY);
  tooLong->array.emplace_back(std::string(kMaxStoredSecretPartLength + 1, 'A'));
  DataSet nested(DataSet::ARRAY);
  nested->array.emplace_back(DataSet::DICTIONARY);

  const DataSet values[] = {DataSet("plain text password"),
                            DataSet(DataSet::DICTIONARY),
                            DataSet(),
                            tooMany,
                            tooLong,
                            nested};
  for (const auto& value : values) EXPECT_EQ(codec.Decode(value), "") << Print(value);

  DataSet mixed = codec.Encode("Passw0rd!");
  EXPECT_EQ(StoredSecretCodec::StoredNumbers(mixed),
            (std::vector<std::string>{"SKmJzWLIiyD", "TmiRPBFwKKC"}));
  mixed->array.emplace_back(DataSet::ARRAY);
  EXPECT_EQ(StoredSecretCodec::StoredNumbers(mixed).back(), "");
}

}  // namespace
}  // namespace cgp
