// The settings that the Web administration server reads (and the General page compares around a
// save), as typed records filled from the schema's rows (Settings::Read): where it listens and
// with which certificate, whose logins may stay on plain HTTP, which accounts may use its pages,
// and the CLI values it completes at start. The defaults are the built-in defaults of the
// settings.
#pragma once
#include <string>
#include <vector>

#include "core/setting_checks.h"

struct AdminServerOptions {
  int httplistenport = 8001;
  int httpallowedmethods = 3;  // 1 HTTP, 2 HTTPS, 3 both
  bool httpautoredirect = false;
  bool sslcertificateusedef = true;  // the made certificate, else the administrator's
  std::string sslcertificatedef;
  std::string sslprivatekeydef;
  std::string sslcertificate;
  std::string sslprivatekey;
  std::string sslchain;
  bool allowusersettings = true;
  bool allowdomainsettings = true;
  std::string cgaccount;
  std::string cliport = "106";  // as text: empty until set
};

// Without the installation's own pair (sslcertificateusedef off), HTTPS has only the custom one:
// a certificate and a key that are there and read as PEM, and a chain that is empty or reads;
// then the key must belong to the certificate, the chain lead up from it, and the three serve
// (FindHttpsPairFault). A pair that does not serve would reset every handshake and could lock
// the administrator out. The refusals in the order certificate, key, chain, each with its fixed
// text; a fault of the three together after them, as one refusal of the field at fault.
std::vector<SettingRefusal> CertificateRefusals(const AdminServerOptions& options);

// What the login reads as text: "httpautoredirect" (its third value, NEVER, reads as false
// like NO), and the networks the administration is used from, whose addresses go ahead of every
// other in the login gate (a list of IPv4 networks; empty: none).
struct PlainLoginOptions {
  std::string httpautoredirect = "NO";
  std::string httptrustednetworks;
};
