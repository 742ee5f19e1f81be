// The installation's own HTTPS certificate as the filter makes it at its first start: the names a
// browser may reach it by (host name, localhost, loopback and the machine's other addresses).
#include "core/https_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>

#include "support/temp_folder.h"

namespace {

// The subject alternative names of a PEM certificate, as "DNS:name" and "IP:address".
std::set<std::string> AlternativeNames(const std::string& pem) {
  std::set<std::string> names;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return names;
  auto* list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* text = name->d.dNSName;
      names.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                        static_cast<std::size_t>(ASN1_STRING_length(text))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      names.insert(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(list);
  X509_free(certificate);
  return names;
}

// What the machine's interfaces hold now, read here on their own.
std::set<std::string> NonLoopbackAddresses() {
  std::set<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    addresses.insert(std::string("IP:") + text);
  }
  ::freeifaddrs(list);
  return addresses;
}

TEST(HttpsIdentity, TheMadeCertificateNamesTheHostAndEveryOwnAddress) {
  testsupport::TempFolder folder;
  const HttpsIdentity made = LoadOrCreateHttpsIdentity(folder.Path() + "/");
  ASSERT_FALSE(made.certificate.empty());
  EXPECT_TRUE(IsMatchingPair(made));
  // What a browser is shown is the stored file.
  const std::set<std::string> names = AlternativeNames(folder.Read(kHttpsCertificateFile));
  EXPECT_EQ(names, AlternativeNames(made.certificate));
  EXPECT_TRUE(names.count("DNS:localhost")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("IP:127.0.0.1")) << ::testing::PrintToString(names);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(names.count(std::string("DNS:") + host)) << ::testing::PrintToString(names);
  const std::set<std::string> own = NonLoopbackAddresses();
  for (const std::string& address : own)
    EXPECT_TRUE(names.count(address)) << address << " in " << ::testing::PrintToString(names);
  // Nothing else: no other loopback address, no address the machine does not hold.
  EXPECT_EQ(names.size(), own.size() + 2 + (std::string(host) == "localhost" ? 0 : 1))
      << ::testing::PrintToString(names);

  // Kept: the next start reads the same pair back.
  const HttpsIdentity again = LoadOrCreateHttpsIdentity(folder.Path() + "/");
  EXPECT_EQ(again.certificate, made.certificate);
}

}  // namespace
