/*
 * Builds an RSA public key from a hexadecimal exponent and modulus with OpenSSL's parameter
 * builder. The text is then enciphered piece by piece, with a new context for each piece, and the
 * hexadecimal blocks are joined with blanks. Any OpenSSL failure clears OpenSSL's error queue and
 * gives an empty string.
 */
#include "support/login_cipher.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

namespace testsupport {
namespace {

// OAEP uses two hashes plus two bytes of each block. A 2048-bit key has 256-byte blocks, so each
// piece holds 256 - 64 - 2 = 190 bytes. A 400-byte text becomes pieces of 190, 190 and 20 bytes.
constexpr std::size_t kHashBytes = 32;  // SHA-256

// Each byte becomes two lowercase digits, high half first, so the byte 0xA5 gives "a5".
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// The public key of two hexadecimal numbers, or null.
EVP_PKEY* PublicKey(const std::string& exponentHex, const std::string& modulusHex) {
  // Every pointer starts null so the frees below can run whatever step failed; the OpenSSL free
  // functions accept null.
  BIGNUM* e = nullptr;
  BIGNUM* n = nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The chain stops at the first failing step. BN_hex2bn returns 0 when it parses no digit, as for
  // an empty string.
  if (build != nullptr && context != nullptr && BN_hex2bn(&e, exponentHex.c_str()) != 0 &&
      BN_hex2bn(&n, modulusHex.c_str()) != 0 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
      EVP_PKEY_fromdata_init(context) == 1) {
    if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_CTX_free(context);
  BN_free(e);
  BN_free(n);
  return key;
}

}  // namespace

std::string EncipherLogin(const std::string& exponentHex, const std::string& modulusHex,
                          const std::string& text) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PublicKey(exponentHex, modulusHex),
                                                          EVP_PKEY_free);
  // A null key means one of the building steps failed.
  if (key == nullptr) {
    ERR_clear_error();
    return std::string();
  }
  const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  const std::size_t room = size - 2 * kHashBytes - 2;
  std::string auth;
  std::vector<unsigned char> block(size);
  // An empty text runs no piece and returns an empty string, the same as a failure.
  for (std::size_t start = 0; start < text.size(); start += room) {
    const std::string piece = text.substr(start, room);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // length starts as the block's capacity on each piece, and EVP_PKEY_encrypt replaces it with
    // the length it wrote.
    std::size_t length = block.size();
    if (context == nullptr || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(context.get(), block.data(), &length,
                         reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) != 1) {
      ERR_clear_error();
      return std::string();
    }
    // The blank goes only between blocks, never before the first.
    auth += (auth.empty() ? "" : " ") + Hex(block.data(), length);
  }
  return auth;
}

}  // namespace testsupport
