/*
 * Builds test keys and certificates in memory with OpenSSL and hands them out as PEM text, and for
 * MakeTlsCerts also as files in a fresh temporary folder. Each maker creates a key, NewCertificate
 * signs a certificate with it or with an issuer's key, and CertPem and KeyPem turn both into text
 * through a memory BIO. Every failing step goes through Check, which throws std::runtime_error, so
 * a caller gets either a full result or an exception. MakeTlsCerts records each folder it makes in
 * one process-wide list, which a handler registered at exit removes.
 */
#include "support/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// These deleters let unique_ptr free OpenSSL objects on every path, including when Check throws
// partway through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The message names the failing step; a failed signature, for example, throws "test certificates:
// signing".
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key NewKey() {
  // A P-256 key, used for the authority, the server, the named pairs and every certificate of a
  // chain.
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The signer is passed so that extensions which refer to the issuer can read it; for a
  // self-signed certificate the signer is the certificate itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  // X509_add_ext adds a copy, so the local extension is freed right after.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for subject, valid from a day ago for thirty days, signed by the issuer's key
// (itself when issuer is null), naming `names` (a subjectAltName value) when it is no authority.
Cert NewCertificate(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                    long serial, bool authority,
                    const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  Cert certificate(X509_new());
  Check(certificate != nullptr, "certificate");
  X509* cert = certificate.get();
  // The value 2 selects X.509 version 3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // With no issuer, the issuer name becomes the certificate's own subject name.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Authorities get CA:TRUE and a subject key identifier, which a child's "keyid" authority key
  // identifier refers to; leaves get serverAuth and the subjectAltName list.
  if (authority) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, names.c_str());
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // A self-signed certificate is signed with its own key.
  EVP_PKEY* signingKey = issuerKey != nullptr ? issuerKey : key;
  // Ed25519 signs with its own hash.
  const EVP_MD* digest =
      EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Check(X509_sign(cert, signingKey, digest) > 0, "signing");
  return certificate;
}

std::string Pem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The write function decides the format, so one helper serves both certificates and keys.
  Check(bio != nullptr && write(bio, object) == 1, "PEM output");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string CertPem(X509* certificate) {
  // A lambda without captures converts to the plain function pointer Pem takes; it casts the void*
  // back to its real type.
  return Pem([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); },
             certificate);
}

std::string KeyPem(EVP_PKEY* key) {
  return Pem(
      [](BIO* bio, void* k) {
        // With no cipher and no passphrase, the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush result is checked, so a failed write throws instead of leaving a short file.
  Check(static_cast<bool>(out.flush()), "writing a file");
}

// Folders made by this process, removed when it exits.
std::vector<std::string>& Folders() {
  static std::vector<std::string> folders;
  return folders;
}

void RemoveFolders() {
  std::error_code ignored;
  for (const std::string& folder : Folders()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

TlsCerts MakeTlsCerts() {
  // The lock serialises calls, since they share the folder list and the static serial counter.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  TlsCerts certs;
  // An unset or empty TMPDIR falls back to /tmp; with TMPDIR=/var/tmp the pattern is
  // /var/tmp/tq-tls-XXXXXX, and mkdtemp replaces the six X.
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tq-tls-XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  certs.folder = pattern;
  // The exit handler is registered only while the list is still empty, that is once; later folders
  // join the same list.
  if (Folders().empty()) atexit(RemoveFolders);
  Folders().push_back(certs.folder);

  // The counter persists across calls: the first call uses serials 1 and 2, the second 3 and 4.
  static long serial = 1;
  Key caKey = NewKey();
  Cert ca = NewCertificate("Test Authority", caKey.get(), nullptr, nullptr, serial++, true);
  Key serverKey = NewKey();
  Cert server =
      NewCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), serial++, false);

  certs.caPem = CertPem(ca.get());
  certs.serverCertPem = CertPem(server.get());
  certs.serverKeyPem = KeyPem(serverKey.get());
  certs.caFile = certs.folder + "/ca.pem";
  certs.serverCertFile = certs.folder + "/server.pem";
  certs.serverKeyFile = certs.folder + "/server.key";
  WriteFile(certs.caFile, certs.caPem);
  WriteFile(certs.serverCertFile, certs.serverCertPem);
  WriteFile(certs.serverKeyFile, certs.serverKeyPem);
  // This leaves only owner read and write on the key file.
  std::filesystem::permissions(certs.serverKeyFile, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  return certs;
}

CertAndKey MakeSelfSignedRsa(int bits) {
  Key key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  Check(key != nullptr, "RSA key generation");
  Cert certificate = NewCertificate("localhost", key.get(), nullptr, nullptr, 1, false);
  return {CertPem(certificate.get()), KeyPem(key.get())};
}

CertAndKey MakeSelfSignedDsa(int bits) {
  // A DSA key is made in two stages: parameters of the given size first, then a key from them;
  // held frees the parameters once the key exists.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* parameters = nullptr;
  Check(context != nullptr && EVP_PKEY_paramgen_init(context) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(context, bits) == 1 &&
            EVP_PKEY_paramgen(context, &parameters) == 1,
        "DSA parameters");
  EVP_PKEY_CTX_free(context);
  Key held(parameters);
  context = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
  EVP_PKEY* made = nullptr;
  Check(context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
            EVP_PKEY_keygen(context, &made) == 1,
        "DSA key generation");
  EVP_PKEY_CTX_free(context);
  Key key(made);
  Cert certificate = NewCertificate("localhost", key.get(), nullptr, nullptr, 1, false);
  return {CertPem(certificate.get()), KeyPem(key.get())};
}

CertAndKey MakeSelfSignedEc(const char* curve) {
  Key key(EVP_EC_gen(curve));
  Check(key != nullptr, "EC key generation");
  Cert certificate = NewCertificate("localhost", key.get(), nullptr, nullptr, 1, false);
  return {CertPem(certificate.get()), KeyPem(key.get())};
}

CertAndKey MakeSelfSignedEd25519() {
  // NewCertificate signs Ed25519 with a null digest.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Check(key != nullptr, "Ed25519 key generation");
  Cert certificate = NewCertificate("localhost", key.get(), nullptr, nullptr, 1, false);
  return {CertPem(certificate.get()), KeyPem(key.get())};
}

CertAndKey MakeSelfSignedWithNames(int names) {
  std::string list = "DNS:localhost,IP:127.0.0.1";
  // Each name appends ",DNS:host-N.example"; with names = 2 the list ends in
  // ",DNS:host-0.example,DNS:host-1.example".
  for (int i = 0; i < names; ++i) list += ",DNS:host-" + std::to_string(i) + ".example";
  Key key = NewKey();
  Cert certificate = NewCertificate("localhost", key.get(), nullptr, nullptr, 1, false, list);
  return {CertPem(certificate.get()), KeyPem(key.get())};
}

ChainedCert MakeChainedCert(int authorities) {
  std::vector<Key> keys;
  std::vector<Cert> certificates;  // the root first
  // Authority 0 is the self-signed root. Each later one is signed by the key before it, keys[size
  // - 2], because its own key was just pushed. With authorities = 2, the serials are 1 (root), 2
  // (intermediate) and 3 (leaf).
  for (int i = 0; i < authorities; ++i) {
    keys.push_back(NewKey());
    const std::string name = "Test Authority " + std::to_string(i);
    certificates.push_back(NewCertificate(
        name.c_str(), keys.back().get(), i == 0 ? nullptr : certificates.back().get(),
        i == 0 ? nullptr : keys[keys.size() - 2].get(), i + 1, true));
  }
  Key key = NewKey();
  Cert server = NewCertificate("localhost", key.get(), certificates.back().get(), keys.back().get(),
                               authorities + 1, false);
  ChainedCert chained{CertPem(server.get()), KeyPem(key.get()), ""};
  // Walking backwards puts the leaf's direct issuer first and the root last.
  for (auto at = certificates.rbegin(); at != certificates.rend(); ++at)
    chained.chainPem += CertPem(at->get());
  return chained;
}

const TlsCerts& SharedTlsCerts() {
  // A function-local static is made once, even when several threads call at the same time; if
  // MakeTlsCerts throws, the next call tries again.
  static const TlsCerts certs = MakeTlsCerts();
  return certs;
}

ScopedTrustedCA::ScopedTrustedCA(const std::string& caFile) {
  const char* old = getenv("SSL_CERT_FILE");
  // The old value is copied into old_ before setenv can change what the pointer refers to.
  hadOld_ = old != nullptr;
  if (hadOld_) old_ = old;
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

ScopedTrustedCA::~ScopedTrustedCA() {
  // hadOld_ tells a variable that was unset, which is removed again, from one that was set, even
  // to an empty value, which is restored.
  if (hadOld_)
    setenv("SSL_CERT_FILE", old_.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace testsupport
