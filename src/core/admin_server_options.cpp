// The check of the administrator's own HTTPS certificate with its key.
#include "core/admin_server_options.h"

#include "core/https_identity.h"
#include "kel/sock/socket.h"

namespace {

constexpr char kBadCertificate[] = "<br><b>Unable to read/decode certificate</b>";
constexpr char kBadPrivateKey[] = "<br><b>Unable to read/decode private key</b>";
constexpr char kBadChain[] = "<br><b>Unable to read/decode part(s) of the certificate chain</b>";

}  // namespace

// With the default pair in use, nothing is checked. Each field is first checked on its own, and an
// empty chain passes; any failure returns before the pair check, which needs all three readable.
std::vector<SettingRefusal> CertificateRefusals(const AdminServerOptions& options) {
  std::vector<SettingRefusal> refusals;
  if (options.sslcertificateusedef) return refusals;
  if (options.sslcertificate.empty() || !kel::sock::IsValidCertificate(options.sslcertificate))
    refusals.push_back({"sslcertificate", "", kBadCertificate});
  if (options.sslprivatekey.empty() || !kel::sock::IsValidPrivateKey(options.sslprivatekey))
    refusals.push_back({"sslprivatekey", "", kBadPrivateKey});
  if (!options.sslchain.empty() && !kel::sock::IsValidCertificateChain(options.sslchain))
    refusals.push_back({"sslchain", "", kBadChain});
  if (!refusals.empty()) return refusals;
  // Each reads: whether they serve together.
  const HttpsPairFault fault =
      FindHttpsPairFault(options.sslcertificate, options.sslprivatekey, options.sslchain);
  // Maps the part at fault to its setting name; any part other than the key or the chain is
  // reported as sslcertificate.
  const char* key = fault.part == HttpsPart::kPrivateKey ? "sslprivatekey"
                    : fault.part == HttpsPart::kChain    ? "sslchain"
                                                         : "sslcertificate";
  // kNone means the three serve together, and no refusal is added.
  if (fault.part != HttpsPart::kNone)
    refusals.push_back({key, "", "<br><b>" + fault.reason + "</b>"});
  return refusals;
}
