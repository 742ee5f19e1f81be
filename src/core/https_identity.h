// The HTTPS certificate and private key of this installation: the Web administration's default
// identity ("sslcertificatedef", "sslprivatekeydef"). No private key is built into the program,
// where every installation would share it; instead each installation makes a self-signed RSA
// certificate at its first start and keeps it, readable by its owner only, in its data folder.
// Never throws: a pair that cannot be read or made gives empty texts and a log line (the
// administration then has no default HTTPS identity until the administrator sets one).
#pragma once
#include <cstddef>
#include <string>

// Names of the two files in the data folder.
inline constexpr char kHttpsCertificateFile[] = "https-certificate.pem";
inline constexpr char kHttpsPrivateKeyFile[] = "https-private-key.pem";

// Size of the RSA key of a new certificate, and how long the certificate is valid.
inline constexpr int kHttpsKeyBits = 2048;
inline constexpr long kHttpsValidDays = 3650;
// Most of the host's own addresses a new certificate names (a machine with more is rare; the
// certificate stays small).
inline constexpr std::size_t kMaxCertificateAddresses = 32;

struct HttpsIdentity {
  std::string certificate;  // PEM text of the X.509 certificate
  std::string private_key;  // PEM text of its private key
};

// The pair kept in the data folder (with its trailing "/"), or a new one, made and stored there
// (mode 0600), when either file is missing or the two do not belong together. A new pair that
// cannot be stored still serves this run.
HttpsIdentity LoadOrCreateHttpsIdentity(const std::string& data_folder);

// A new self-signed certificate for the host's name (also for "localhost", 127.0.0.1 and the
// host's other IPv4 addresses, as they are when it is made) with its key; empty texts when
// OpenSSL fails.
HttpsIdentity MakeHttpsIdentity();

// True when both texts parse and the key belongs to the certificate.
bool IsMatchingPair(const HttpsIdentity& identity);

// Most certificates the chain may hold, and most bytes the certificate and its chain may take as
// every handshake sends them (DER). A real chain is an issuer or two (four with a cross-signed
// root), a few kilobytes in all; the browsers and OpenSSL take a certificate message of at most
// 100 KiB, and a chain past these bounds only makes each handshake larger and slower.
inline constexpr std::size_t kMaxChainCertificates = 10;
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
// Largest RSA key taken: the private-key operation of each handshake grows with the cube of the
// key's size (about 0.05 s at 8192 bits, 0.3 s at 16384 on one core), and an anonymous visitor
// can ask for one handshake after another. The keys that certificate authorities sign are 2048
// to 4096 bits.
inline constexpr int kMaxHttpsRsaBits = 8192;
// The bound kMaxHttpsRsaBits in force; a test lowers it to prove the rule with a small key.
void SetMaxHttpsRsaBits(int bits);
int MaxHttpsRsaBits();

// The part at fault when a certificate, its private key and its chain cannot serve HTTPS.
enum class HttpsPart { kNone, kCertificate, kPrivateKey, kChain };
struct HttpsPairFault {
  HttpsPart part = HttpsPart::kNone;
  std::string reason;  // one sentence without markup, for a page and a log line
};

// Why a certificate, its private key and the chain of its issuers (PEM texts, the chain possibly
// empty) cannot serve HTTPS together; part kNone when they can. In order: a text that does not
// read; a key that does not belong to the certificate; a chain of more than kMaxChainCertificates;
// a chain certificate that did not issue the one before it (the first, the certificate itself),
// by name and signature; a certificate and chain of more than kMaxCertificateBytes; an RSA key
// over MaxHttpsRsaBits; what a TLS server refuses of the three as a connection would be served (a
// key or signature too weak); and a handshake in memory that no browser completes (a DSA key, a
// curve the browsers do not take). Each part read alone says nothing of this, and a pair that
// does not serve resets every handshake. The last answer is kept: the settings check the pair
// at every save of any page, and the handshakes cost what the key costs.
HttpsPairFault FindHttpsPairFault(const std::string& certificate, const std::string& private_key,
                                  const std::string& chain);
