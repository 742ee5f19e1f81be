// Feeds arbitrary bytes to what reads enciphered outside data: the recipient header cipher, the
// key-text reader, number-text lists deciphered with a key (stored secrets of a settings file)
// and the hexadecimal forms; checks that the cipher gives back what it enciphered, that a secret
// sealed with the secrets' key pair reads back as itself, and that a number text and a
// hexadecimal text read back as themselves.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "bigint/largeint.h"
#include "bigint/rsa.h"

namespace {

// Number texts of stored secrets are a few dozen letters; longer ones only cost quadratic time.
constexpr std::size_t kMaxInput = 1024;
// Each modular power costs milliseconds in this build, so an input makes a fixed few: a short key
// text, one chunk to encipher with it, and a few number texts deciphered with the secrets' key.
constexpr std::size_t kMaxKeyText = 16;
constexpr std::size_t kMaxNumbers = 2;
constexpr std::size_t kMaxNumberText = 64;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  static const DESCipher cipher("recipient-cipher-phrase");
  cipher.Decrypt(text);
  if (cipher.Decrypt(cipher.Encrypt(text)) != text) std::abort();

  const RSAKey key(text.substr(0, kMaxKeyText), 5);
  key.Decrypt(key.Encrypt(text.substr(0, 7)));  // a key text of any kind: no round trip holds

  std::vector<std::string> numbers(1);
  for (char c : text) {
    if (c == ',')
      numbers.emplace_back();
    else
      numbers.back().push_back(c);
  }
  static const RSAKey secrets(builtin_keys::kSecretsDecryptKey,
                              builtin_keys::kSecretsBlockExponent);
  // A secret sealed as a save does reads back as itself (but for zero bytes at a chunk's top,
  // which a number does not keep: none here).
  static const RSAKey sealing(builtin_keys::kSecretsEncryptKey,
                              builtin_keys::kSecretsBlockExponent);
  std::string secret = text.substr(0, 7);
  for (char& c : secret)
    if (c == '\0') c = '\1';
  if (secrets.Decrypt(sealing.Encrypt(secret)) != secret) {
    std::fprintf(stderr, "a sealed secret reads back as another\n");
    std::abort();
  }
  std::vector<std::string> enciphered;
  for (std::size_t i = 0; i < numbers.size() && i < kMaxNumbers; ++i)
    enciphered.push_back(numbers[i].substr(0, kMaxNumberText));
  secrets.Decrypt(enciphered);
  for (const std::string& number : numbers) {
    const LargeInt value = LargeInt::FromNumberText(number);
    value.ToBytes();
    // A number text of letters only reads back as itself, less its high zero digits (the "A"s
    // at its end).
    if (number.find_first_not_of(kLetters) == std::string::npos) {
      const std::size_t digits = number.find_last_not_of('A');
      const std::string trimmed = digits == std::string::npos ? "" : number.substr(0, digits + 1);
      if (value.ToNumberText() != trimmed) std::abort();
    }
  }

  // Hexadecimal digits read back as themselves, less high zero digits, in whole bytes.
  const std::string hex = NumberTextToHex(HexToNumberText(text));
  if (!text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos) {
    std::string trimmed = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (trimmed.size() % 2 == 1) trimmed.insert(trimmed.begin(), '0');
    if (!trimmed.empty() && hex != trimmed) {
      std::fprintf(stderr, "hexadecimal %s reads back as %s\n", text.c_str(), hex.c_str());
      std::abort();
    }
  }
  RSAKeyTextToHex(text);
  return 0;
}
