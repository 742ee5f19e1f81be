// MD5 through OpenSSL's digest interface. The working state may hold the plain text of a
// password (the logins digest challenge + secret), so it is freed, and so wiped, as soon as the
// digest is finished.
#include "bigint/md5.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "kel/exception.h"

namespace {

// Fetched once: looking the algorithm up on every digest costs more than digesting a short text.
const EVP_MD* Algorithm() {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

}  // namespace

MD5::MD5() : context_(EVP_MD_CTX_new()), digest_{} {
  if (context_ == nullptr) throw std::bad_alloc();
  if (Algorithm() == nullptr || EVP_DigestInit_ex(context_, Algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw kel::Exception("MD5 digest unavailable");
  }
}

MD5::~MD5() { EVP_MD_CTX_free(context_); }

bool MD5::Update(const unsigned char* data, unsigned int length) {
  if (context_ != nullptr) EVP_DigestUpdate(context_, data, length);
  return true;
}

bool MD5::UpdateString(const std::string& text) {
  if (context_ == nullptr) return false;
  return Update(reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<unsigned int>(text.size()));
}

const unsigned char* MD5::Finalize() {
  // A finished object keeps its digest: finishing again would change nothing.
  if (context_ == nullptr) return digest_;
  EVP_DigestFinal_ex(context_, digest_, nullptr);
  EVP_MD_CTX_free(context_);
  context_ = nullptr;
  return digest_;
}

std::array<unsigned char, 16> MD5::Digest() {
  Finalize();
  std::array<unsigned char, 16> out;
  std::memcpy(out.data(), digest_, out.size());
  return out;
}

std::string MD5ToHex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}
