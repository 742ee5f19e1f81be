// Test certificates made at run time: a certificate authority and a server certificate it
// signed, for the names "localhost" and 127.0.0.1, written as PEM files into a temporary
// folder that is removed at exit. No key material lives in the repository.
// Throws std::runtime_error when the certificates cannot be made.
#pragma once
#include <string>

namespace testsupport {

struct TlsCerts {
  std::string folder;          // the temporary folder holding the files below
  std::string caFile;          // the authority's certificate: point SSL_CERT_FILE here
  std::string serverCertFile;  // server certificate
  std::string serverKeyFile;   // server private key (unencrypted)
  std::string caPem;           // the same three as PEM texts
  std::string serverCertPem;
  std::string serverKeyPem;
};

// A new authority and server certificate on every call (for tests that need one the client
// does not trust).
TlsCerts MakeTlsCerts();

// One set per test process, made on first use.
const TlsCerts& SharedTlsCerts();

// A self-signed certificate for "localhost" with an RSA key of the given size, as PEM texts: with
// 512 bits, a pair that belongs together and that a TLS server refuses as too weak.
struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};
CertAndKey MakeSelfSignedRsa(int bits);
// Self-signed pairs that load and belong together but that no browser can use: a DSA key of the
// given size, an EC key on the named curve (such as "secp256k1"), an Ed25519 key.
CertAndKey MakeSelfSignedDsa(int bits);
CertAndKey MakeSelfSignedEc(const char* curve);
CertAndKey MakeSelfSignedEd25519();
// A self-signed P-256 pair whose certificate names that many host names ("host-N.example"):
// about 20 bytes each.
CertAndKey MakeSelfSignedWithNames(int names);

// A server certificate with its key and the chain of its issuers, leaf first: `authorities`
// certificate authorities, each one issued by the next and the last self-signed.
struct ChainedCert {
  std::string certPem;
  std::string keyPem;
  std::string chainPem;
};
ChainedCert MakeChainedCert(int authorities);

// Points SSL_CERT_FILE at the given authority for its lifetime and restores the old value.
class ScopedTrustedCA {
 public:
  explicit ScopedTrustedCA(const std::string& caFile);
  ~ScopedTrustedCA();
  ScopedTrustedCA(const ScopedTrustedCA&) = delete;
  ScopedTrustedCA& operator=(const ScopedTrustedCA&) = delete;

 private:
  bool hadOld_;
  std::string old_;
};

}  // namespace testsupport
