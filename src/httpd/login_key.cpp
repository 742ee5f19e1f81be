// The plain-HTTP login's RSA key (OpenSSL) and the decipher of what the browser sends.
#include "httpd/login_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "kel/exception.h"
#include "kel/strings.h"

namespace {

// Each EVP_PKEY_CTX is freed on every return path of Decipher.
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// One number of the key as lower-case hexadecimal in whole bytes; "" when OpenSSL has none.
std::string NumberHex(const EVP_PKEY* key, const char* name) {
  // EVP_PKEY_get_bn_param allocates the BIGNUM when given null, so it is freed below.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return std::string();
  // BN_num_bytes gives the minimal length, so there is no leading zero byte. An exponent of 65537
  // becomes the three bytes "010001".
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  BN_free(number);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A block as the key's size in bytes, big-endian with leading zero bytes; false when it is not
// hexadecimal or does not fit.
bool ReadBlock(const std::string& hex, std::size_t size, std::vector<unsigned char>& block) {
  // The hex may hold at most two digits per key byte. For a 256-byte key that is 512 digits, and
  // an empty piece is refused.
  if (hex.empty() || hex.size() > 2 * size) return false;
  block.assign(size, 0);
  // Digits are right-aligned. For "abc" with size 4, two bytes are used, so at starts at 2:
  // block[2]=0x0a and block[3]=0xbc, giving 00 00 0a bc.
  std::size_t at = size - (hex.size() + 1) / 2;
  std::size_t digit = 0;
  if (hex.size() % 2 != 0) {
    const int low = HexValue(hex[0]);
    if (low < 0) return false;
    block[at++] = static_cast<unsigned char>(low);
    digit = 1;
  }
  // After an odd leading digit the remaining count is even, so digit+1 stays in range.
  for (; digit < hex.size(); digit += 2, ++at) {
    const int high = HexValue(hex[digit]);
    const int low = HexValue(hex[digit + 1]);
    if (high < 0 || low < 0) return false;
    block[at] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

LoginKey LoginKey::Generate() {
  EVP_PKEY* made = EVP_RSA_gen(kLoginKeyBits);
  if (made == nullptr) {
    // The error queue is cleared so later OpenSSL calls on this thread do not see this failure.
    ERR_clear_error();
    throw kel::Exception("OpenSSL could not make an RSA key");
  }
  LoginKey key;
  // Copies of a LoginKey share one key, freed with the last copy.
  key.key_ = std::shared_ptr<EVP_PKEY>(made, EVP_PKEY_free);
  key.exponentHex_ = NumberHex(made, OSSL_PKEY_PARAM_RSA_E);
  key.modulusHex_ = NumberHex(made, OSSL_PKEY_PARAM_RSA_N);
  if (key.exponentHex_.empty() || key.modulusHex_.empty()) {
    ERR_clear_error();
    throw kel::Exception("OpenSSL gave no public half of the RSA key");
  }
  return key;
}

bool LoginKey::Decipher(const std::string& blocks, std::string& text) const {
  if (key_ == nullptr) return false;
  // For RSA this is the modulus length in bytes: 256 for kLoginKeyBits.
  const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
  const std::vector<std::string> pieces = kel::Split(blocks, " ");
  if (pieces.empty()) return false;
  std::string deciphered;
  std::vector<unsigned char> block;
  // A plaintext never exceeds the modulus size, so one buffer serves every block.
  std::vector<unsigned char> plain(size);
  for (const std::string& piece : pieces) {
    if (!ReadBlock(piece, size, block)) return false;
    PkeyContext context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // The length is reset for every block, since EVP_PKEY_decrypt overwrites it with the plaintext
    // length.
    std::size_t length = plain.size();
    // Every failure is one answer: which step of the padding check failed is never told.
    const bool done =
        context != nullptr && EVP_PKEY_decrypt_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_decrypt(context.get(), plain.data(), &length, block.data(), block.size()) == 1;
    if (!done) {
      ERR_clear_error();
      return false;
    }
    // Blocks are joined in the order sent. text is set only after every block succeeded, so a
    // failure leaves it unchanged.
    deciphered.append(reinterpret_cast<const char*>(plain.data()), length);
  }
  text = std::move(deciphered);
  return true;
}
