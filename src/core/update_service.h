// The update service: where the filter fetches its rule definitions, the published version and
// its packages. Its host is the setting "updatehost" (default kDefaultUpdateHost), so that a
// private mirror or a test can stand in for it; every request goes over verified HTTPS.
//
// The two texts below are constants of our own choosing that the service depends on: a request
// digest made with another fixed text is not recognised, and a changed default host sends every
// installation that kept the default elsewhere. Change them only together with the service.
//
// Failures: UpdateServiceUrl throws kel::InvalidUrlException for a host setting that is not a
// plain host name or address with an optional port; the other helpers never throw.
#pragma once
#include <string>

#include "core/setting_records.h"

// The settings key of the service's host.
inline constexpr char kUpdateHostKey[] = "updatehost";
// The host the filter asks when the administrator names no other.
inline constexpr char kDefaultUpdateHost[] = "updates.tarnquill.net";
// The fixed text in front of the main domain name in the request digest: 29 lower-case
// hexadecimal characters, the same in every request of every installation.
inline constexpr char kRequestDigestText[] = "b791e2121b266ac6c00951dc2a9aa";

// "https://" + the host setting + path_and_query (which begins with "/").
std::string UpdateServiceUrl(const UpdateServiceOptions& service,
                             const std::string& path_and_query);

// The lower-case hexadecimal MD5 of kRequestDigestText followed by the domain name: lets the
// service recognise requests of this program.
std::string RequestDigest(const std::string& domain);

// The text with every byte but letters, digits, "-", ".", "_" and "~" written as "%" and two
// upper-case hexadecimal digits, for a value in a URL's query.
std::string UrlEncode(const std::string& text);
