// The key texts built into both programs. Each is only the default value of the setting that uses
// it; an administrator may replace it. Stored settings files and cluster peers depend on them.
#pragma once

namespace builtin_keys {

// Stored secrets "cgpassword" and "httpproxypassword": 22-letter pair, block exponent 5.
// The Drop module reads "cgpassword" with the decryption key.
inline constexpr unsigned char kSecretsBlockExponent = 5;
extern const char kSecretsEncryptKey[];
extern const char kSecretsDecryptKey[];

// Stored secret "sslprivatekey": 46-letter pair, block exponent 6.
inline constexpr unsigned char kPrivateKeyBlockExponent = 6;
extern const char kPrivateKeyEncryptKey[];
extern const char kPrivateKeyDecryptKey[];

// Pass phrase of the "X-Orig-Recipients" cipher: the main domain name enciphered with this key.
inline constexpr unsigned char kRecipientBlockExponent = 6;
extern const char kRecipientCipherKey[];

// Pass phrase of the cluster login cipher: the shared secret enciphered with this key.
inline constexpr unsigned char kClusterLoginBlockExponent = 6;
extern const char kClusterLoginKey[];

}  // namespace builtin_keys
