// The installation's own HTTPS certificate, made with OpenSSL.
#include "core/https_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kel/files.h"
#include "kel/log.h"
#include "kel/sock/socket.h"

namespace {

// Deleters for std::unique_ptr, so a key, a certificate or a memory BIO is freed on every early
// return of the code below, the failing ones included.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Random bits of a new certificate's serial number.
constexpr int kSerialBits = 64;

// The host's name when it is a plain DNS name, else empty: it goes into a certificate
// extension's text, where other characters would change what it says.
std::string HostName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays zero and the text ends even when the name fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host = name;
  // One character outside letters, digits, '-' and '.' drops the whole name: "mail_1" gives an
  // empty text, and the certificate then names "localhost" only.
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
    if (!plain) return {};
  }
  return host;
}

// The host's own IPv4 addresses other than loopback ones (127.0.0.0/8), in byte order, without
// duplicates and at most kMaxCertificateAddresses of them: the Web administration answers on every
// address of the machine, so a browser that reaches it by address finds that address named.
std::vector<std::string> OwnAddresses() {
  ifaddrs* list = nullptr;
  // Without the interface list the certificate still names localhost and 127.0.0.1.
  if (::getifaddrs(&list) != 0) return {};
  std::set<std::uint32_t> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const std::uint32_t host_order = ntohl(address->sin_addr.s_addr);
    if ((host_order >> 24) == 127 || host_order == 0) continue;
    found.insert(host_order);
  }
  ::freeifaddrs(list);
  std::vector<std::string> addresses;
  for (const std::uint32_t host_order : found) {
    // At the bound the lowest addresses are kept and the rest are left out.
    if (addresses.size() == kMaxCertificateAddresses) break;
    in_addr address{};
    address.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) addresses.push_back(text);
  }
  return addresses;
}

// Builds an extension from its configuration text (for example "critical,CA:FALSE") with the
// certificate as both issuer and subject, as it signs itself. The extension made here is freed
// whether or not it was added.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

bool SetRandomSerial(X509* certificate) {
  BIGNUM* serial = BN_new();
  // 64 random bits with no top bit forced, so the serial may come out shorter; BN_free below also
  // handles a BN_new that failed.
  bool set = serial != nullptr && BN_rand(serial, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  if (set) set = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(serial);
  return set;
}

// Write is handed a memory BIO and returns 1 on success; the text is copied out before the BIO is
// freed, and any failure gives an empty text.
template <class Write>
std::string ToPem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty text, which then fails IsMatchingPair and leads to
  // a new pair.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

HttpsIdentity MakeHttpsIdentity() {
  Key key(EVP_RSA_gen(kHttpsKeyBits));
  Certificate certificate(X509_new());
  if (!key || !certificate) return {};
  X509* cert = certificate.get();
  const std::string host = HostName();
  const std::string common_name = host.empty() ? "localhost" : host;
  std::string names = "DNS:localhost,IP:127.0.0.1";
  if (!host.empty() && host != "localhost") names = "DNS:" + host + "," + names;
  for (const std::string& address : OwnAddresses()) names += ",IP:" + address;

  // Version 2 means X.509 v3, which extensions need. The certificate is valid from now for 3650 ×
  // 86400 = 315,360,000 seconds; each && stops at the first failing step.
  bool made = X509_set_version(cert, 2) == 1 && SetRandomSerial(cert) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), kHttpsValidDays * 24 * 3600) != nullptr &&
              X509_set_pubkey(cert, key.get()) == 1;
  // The subject name is also set as the issuer name, so the certificate names itself as issuer.
  X509_NAME* name = X509_get_subject_name(cert);
  made = made &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 &&
         AddExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert, NID_subject_alt_name, names) &&
         X509_sign(cert, key.get(), EVP_sha256()) > 0;
  if (!made) {
    // Clears OpenSSL's error queue so that a later, unrelated check does not find this failure in
    // it.
    ERR_clear_error();
    return {};
  }
  HttpsIdentity identity;
  identity.certificate = ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  // No cipher is given, so the key is written unencrypted: the file's mode 0600 is what guards it.
  identity.private_key = ToPem([&key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // One failed text empties both, so callers test only the certificate.
  if (identity.certificate.empty() || identity.private_key.empty()) return {};
  return identity;
}

bool IsMatchingPair(const HttpsIdentity& identity) {
  Certificate certificate(kel::sock::LoadCertificate(identity.certificate));
  Key key(kel::sock::LoadPrivateKey(identity.private_key));
  // A text that does not load gives a null pointer and false. ERR_clear_error drops what a failed
  // load or a mismatch left in OpenSSL's error queue.
  const bool matching = certificate && key && X509_check_private_key(certificate.get(), key.get());
  ERR_clear_error();
  return matching;
}

namespace {

// Atomic because a test sets the bound while other threads read it without a lock.
std::atomic<int> g_maxRsaBits{kMaxHttpsRsaBits};

// The library's words go into a page's markup and a log line: plain words only.
std::string PlainWords(std::string text) {
  // Only letters, digits, spaces and hyphens are kept: "key too small: 512" becomes "key too small
  // 512".
  std::erase_if(text, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == ' ' || c == '-');
  });
  return text;
}

// "an RSA key of 2048 bits", "a DSA key of 2048 bits", "an EC key on the curve secp256k1".
std::string KeyDescription(EVP_PKEY* key) {
  const char* type = EVP_PKEY_get0_type_name(key);
  const std::string name = PlainWords(type != nullptr ? type : "unknown");
  // The names are read letter by letter: "an RSA", "an EC", "a DSA".
  const std::string article =
      !name.empty() && std::string("AEFHILMNORSX").find(name[0]) != std::string::npos ? "an "
                                                                                      : "a ";
  // A group name is given only for keys on a named curve. For RSA the call fails and the error is
  // cleared, which gives, for example, "an RSA key of 2048 bits".
  char group[80] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 && length > 0)
    return article + name + " key on the curve " + PlainWords(group);
  ERR_clear_error();
  return article + name + " key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
}

// DER bytes of a certificate as a handshake sends it; 0 when it does not encode.
std::size_t EncodedSize(X509* certificate) {
  // Passing a null buffer asks only for the DER length.
  const int size = i2d_X509(certificate, nullptr);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The material holds pointers it owns until Release, so every return, the last kNone one included,
// goes through fault. The checks run from the cheapest to the costliest, so the handshakes run
// only for a pair that passed all the others.
HttpsPairFault FindPairFault(const std::string& certificate, const std::string& private_key,
                             const std::string& chain) {
  kel::sock::TLSCredentials material;
  material.certificate = kel::sock::LoadCertificate(certificate);
  material.key = kel::sock::LoadPrivateKey(private_key);
  material.chain = kel::sock::LoadCertificateChain(chain);
  const auto fault = [&material](HttpsPart part, std::string reason) {
    material.Release();
    ERR_clear_error();
    return HttpsPairFault{part, std::move(reason)};
  };
  if (material.certificate == nullptr)
    return fault(HttpsPart::kCertificate, "Unable to read/decode certificate");
  if (material.key == nullptr)
    return fault(HttpsPart::kPrivateKey, "Unable to read/decode private key");
  // An empty chain text is allowed; a non-empty text that yields no certificate is a fault.
  if (!chain.empty() && material.chain.empty())
    return fault(HttpsPart::kChain, "Unable to read/decode part(s) of the certificate chain");
  if (X509_check_private_key(material.certificate, material.key) != 1)
    return fault(HttpsPart::kPrivateKey, "The private key does not belong to the certificate");
  if (material.chain.size() > kMaxChainCertificates)
    return fault(HttpsPart::kChain, "The chain holds " + std::to_string(material.chain.size()) +
                                        " certificates; at most " +
                                        std::to_string(kMaxChainCertificates) + " are taken");
  // A browser follows the chain from the certificate up: each one must have issued the one
  // before it, or the browser is handed issuers of something else.
  X509* subject = material.certificate;
  // With the chain [intermediate, root], the intermediate must issue the certificate (at 0) and
  // the root the intermediate (at 1). A failure at 1 reads "Certificate 2 of the chain did not
  // issue certificate 1 of the chain". Names and the signature are both checked.
  for (std::size_t at = 0; at < material.chain.size(); ++at) {
    X509* issuer = material.chain[at];
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    if (X509_check_issued(issuer, subject) != X509_V_OK || issuerKey == nullptr ||
        X509_verify(subject, issuerKey) != 1) {
      return fault(HttpsPart::kChain,
                   "Certificate " + std::to_string(at + 1) + " of the chain did not issue " +
                       (at == 0 ? std::string("the certificate")
                                : "certificate " + std::to_string(at) + " of the chain"));
    }
    subject = issuer;
  }
  std::size_t bytes = EncodedSize(material.certificate);
  for (X509* issuer : material.chain) bytes += EncodedSize(issuer);
  // The fault falls on the chain when there is one, since it is the part that can be trimmed.
  if (bytes > kMaxCertificateBytes)
    return fault(material.chain.empty() ? HttpsPart::kCertificate : HttpsPart::kChain,
                 "The certificate and its chain take " + std::to_string(bytes) +
                     " bytes; at most " + std::to_string(kMaxCertificateBytes) + " are taken");
  const int baseType = EVP_PKEY_get_base_id(material.key);
  const int bits = EVP_PKEY_get_bits(material.key);
  // Only RSA and RSA-PSS keys are bounded here; the cost of other key types is left to the later
  // checks.
  if ((baseType == EVP_PKEY_RSA || baseType == EVP_PKEY_RSA_PSS) && bits > MaxHttpsRsaBits())
    return fault(HttpsPart::kPrivateKey,
                 "The private key is " + KeyDescription(material.key) + "; at most " +
                     std::to_string(MaxHttpsRsaBits()) +
                     " bits are taken, as every handshake with a larger key holds the server");
  // A non-empty text is the server's refusal, cleaned by PlainWords before it reaches a page.
  const std::string refused = kel::sock::ServerTLSFault(material);
  if (!refused.empty())
    return fault(HttpsPart::kCertificate,
                 "The certificate and key cannot serve HTTPS (" + PlainWords(refused) + ")");
  const std::string failed = kel::sock::HandshakeFault(material);
  if (!failed.empty())
    return fault(HttpsPart::kCertificate,
                 "No browser can complete a TLS handshake with this certificate and key (" +
                     KeyDescription(material.key) + ": " + PlainWords(failed) + ")");
  return fault(HttpsPart::kNone, "");
}

// The digest of what a verdict was given for: the three texts, each with its length, and the
// bound of the RSA key.
std::string VerdictKey(const std::string& certificate, const std::string& private_key,
                       const std::string& chain) {
  // The bound is part of the key, so lowering it does not reuse an older verdict. The length
  // prefixes keep the texts apart: certificate "ab" with key "c" gives "|2:ab|1:c", and "a" with
  // "bc" gives "|1:a|2:bc".
  std::string whole = std::to_string(MaxHttpsRsaBits());
  for (const std::string* text : {&certificate, &private_key, &chain})
    whole += "|" + std::to_string(text->size()) + ":" + *text;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(whole.data(), whole.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The last verdict (a leaf lock: nothing is called while it is held).
std::mutex g_verdictMutex;
std::string g_verdictKey;
HttpsPairFault g_verdict;

}  // namespace

void SetMaxHttpsRsaBits(int bits) { g_maxRsaBits = bits; }
int MaxHttpsRsaBits() { return g_maxRsaBits; }

HttpsPairFault FindHttpsPairFault(const std::string& certificate, const std::string& private_key,
                                  const std::string& chain) {
  // The lock is held only to read or store the verdict, never while the checks run. Two callers
  // with the same texts may both check them, and the later store stays.
  const std::string key = VerdictKey(certificate, private_key, chain);
  if (!key.empty()) {
    std::lock_guard<std::mutex> lock(g_verdictMutex);
    if (key == g_verdictKey) return g_verdict;
  }
  HttpsPairFault verdict = FindPairFault(certificate, private_key, chain);
  if (!key.empty()) {
    std::lock_guard<std::mutex> lock(g_verdictMutex);
    g_verdictKey = key;
    g_verdict = verdict;
  }
  return verdict;
}

HttpsIdentity LoadOrCreateHttpsIdentity(const std::string& data_folder) {
  // The folder text must end in "/", as it is joined to the file names directly.
  const std::string certificate_path = data_folder + kHttpsCertificateFile;
  const std::string key_path = data_folder + kHttpsPrivateKeyFile;
  HttpsIdentity identity{ReadFile(certificate_path), ReadFile(key_path)};
  // A pair is kept only when both files read and belong together; otherwise both files are
  // replaced.
  if (IsMatchingPair(identity)) return identity;

  identity = MakeHttpsIdentity();
  // MakeHttpsIdentity empties both texts on any failure, so testing the certificate is enough.
  if (identity.certificate.empty()) {
    kel::logline("Settings")
        << "WARNING, unable to make the HTTPS certificate of this installation";
    return {};
  }
  // The key first: a certificate on disk without its key would be replaced at the next start.
  if (!kel::SafeWriteFile(key_path, identity.private_key, 0600) ||
      !kel::SafeWriteFile(certificate_path, identity.certificate, 0600)) {
    // Still served for this run; the next start makes another one.
    kel::logline("Settings") << "WARNING, unable to store the HTTPS certificate of this "
                                "installation in "
                             << data_folder;
    // The pair is served for this run although it was not stored.
    return identity;
  }
  kel::logline("Settings") << "Made the HTTPS certificate of this installation: "
                           << certificate_path;
  return identity;
}
