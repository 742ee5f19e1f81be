// Feeds arbitrary bytes to what reads enciphered outside data: the recipient header cipher, the
// key-text reader, number-text lists deciphered with a key (stored secrets of a settings file)
// and the hexadecimal forms; checks that the cipher gives back what it enciphered and that a
// number text reads back as itself.
#include <cstdint>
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
  key.Decrypt(key.Encrypt(text.substr(0, 7)));

  std::vector<std::string> numbers(1);
  for (char c : text) {
    if (c == ',')
      numbers.emplace_back();
    else
      numbers.back().push_back(c);
  }
  static const RSAKey secrets(builtin_keys::kSecretsDecryptKey,
                              builtin_keys::kSecretsBlockExponent);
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

  NumberTextToHex(HexToNumberText(text));
  RSAKeyTextToHex(text);
  return 0;
}
