// The update service's address and the request digest.
#include "core/update_service.h"

#include "bigint/md5.h"
#include "kel/exception.h"

namespace {

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional ":port". Anything
// else (a path, user data, a query, a blank) would change which server the request reaches or
// what it says, so it is refused rather than pasted into the URL.
bool IsHostAndPort(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                         c == ']';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string UpdateServiceUrl(const UpdateServiceOptions& service,
                             const std::string& path_and_query) {
  const std::string& host = service.updatehost;
  if (!IsHostAndPort(host)) throw kel::InvalidUrlException("Invalid update host \"" + host + "\"");
  return "https://" + host + path_and_query;
}

std::string RequestDigest(const std::string& domain) {
  MD5 md5;
  md5.UpdateString(kRequestDigestText);
  md5.UpdateString(domain);
  return MD5ToHex(md5.Finalize());
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}
