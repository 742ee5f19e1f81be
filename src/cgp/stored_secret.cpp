// Stored secret settings: the built-in key pairs and the array form of enciphered secrets.
#include "cgp/stored_secret.h"

#include "bigint/builtin_keys.h"

namespace cgp {

// Both keys take the same block exponent; encrypt_ serves Encipher and decrypt_ serves Decipher,
// so a codec can pair any two key texts.
StoredSecretCodec::StoredSecretCodec(const std::string& encryptKeyText,
                                     const std::string& decryptKeyText, unsigned char blockExponent)
    : encrypt_(encryptKeyText, blockExponent), decrypt_(decryptKeyText, blockExponent) {}

const StoredSecretCodec& StoredSecretCodec::Passwords() {
  // Built on the first call (C++ makes the initialisation of a function-local static run once,
  // even across threads) and never deleted, so the reference stays valid for the whole run.
  static const StoredSecretCodec* codec =
      new StoredSecretCodec(builtin_keys::kSecretsEncryptKey, builtin_keys::kSecretsDecryptKey,
                            builtin_keys::kSecretsBlockExponent);
  return *codec;
}

const StoredSecretCodec& StoredSecretCodec::PrivateKeys() {
  // Same pattern as Passwords, with the private-key pair.
  static const StoredSecretCodec* codec = new StoredSecretCodec(
      builtin_keys::kPrivateKeyEncryptKey, builtin_keys::kPrivateKeyDecryptKey,
      builtin_keys::kPrivateKeyBlockExponent);
  return *codec;
}

std::vector<std::string> StoredSecretCodec::Encipher(const std::string& plain) const {
  return encrypt_.Encrypt(plain);
}

std::string StoredSecretCodec::Decipher(const std::vector<std::string>& numbers) const {
  return decrypt_.Decrypt(numbers);
}

DataSet StoredSecretCodec::ToStoredForm(const std::vector<std::string>& numbers) {
  DataSet stored(DataSet::ARRAY);
  stored->array.reserve(numbers.size());
  for (const auto& number : numbers) stored->array.emplace_back(number);
  return stored;
}

std::vector<std::string> StoredSecretCodec::StoredNumbers(const DataSet& stored) {
  std::vector<std::string> numbers;
  // A null or non-array value gives no numbers, which Decipher turns into the empty text.
  if (stored.IsNull() || stored->type != DataSet::ARRAY) return numbers;
  const auto& elements = stored->array;
  if (elements.size() > kMaxStoredSecretParts) return numbers;
  numbers.reserve(elements.size());
  for (const auto& element : elements) {
    // Elements that are not strings stay in place as empty texts, so the elements after them keep
    // their positions.
    const bool isString = !element.IsNull() && element->type == DataSet::STRING;
    // One over-long element discards the whole secret: a 300-character text in any position
    // returns an empty vector.
    if (isString && element->text.size() > kMaxStoredSecretPartLength) return {};
    numbers.push_back(isString ? element->text : std::string());
  }
  return numbers;
}

}  // namespace cgp
