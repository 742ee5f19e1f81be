// The browser's side of the plain-HTTP login (http/rsa.js) made with OpenSSL, for tests that post
// a login without a browser: "text" cut into pieces that fit one block, each enciphered with
// RSA-OAEP (SHA-256, MGF1 with SHA-256, no label) under the form's public key ("pk_key",
// "pk_mod" in hexadecimal), written as blank-separated hexadecimal blocks of the modulus's
// length. The padding is random: two calls never give the same text.
// Returns "" when OpenSSL refuses the key.
#pragma once
#include <string>

namespace testsupport {

std::string EncipherLogin(const std::string& exponentHex, const std::string& modulusHex,
                          const std::string& text);

}  // namespace testsupport
