// The form token that the administration's pages put in every form, for tests that post as a
// page of the administration does: read from the server object of an in-process test, or from
// a page that the real program served.
#pragma once
#include <string>

#include "httpd/tarnquill_httpd.h"

namespace testsupport {

// The session id of a "/Session/<id>/..." target, or "".
inline std::string SessionIdOf(const std::string& target) {
  static const std::string prefix = "/session/";
  if (target.size() <= prefix.size()) return std::string();
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(target[i])) != prefix[i]) return std::string();
  const std::size_t slash = target.find('/', prefix.size());
  return slash == std::string::npos ? std::string()
                                    : target.substr(prefix.size(), slash - prefix.size());
}

// A URL-encoded body with the token of the target's session added (the body as it is when the
// target names no stored session).
inline std::string WithFormToken(TarnquillHttpd& server, const std::string& target,
                                 const std::string& body) {
  const std::shared_ptr<WebSession> session = server.FindSession(SessionIdOf(target));
  if (!session) return body;
  return body + (body.empty() ? "" : "&") + "formtoken=" + session->formToken;
}

// The same for a multipart/form-data body with that boundary: the token goes first, as a part
// of its own.
inline std::string WithFormTokenPart(TarnquillHttpd& server, const std::string& target,
                                     const std::string& body, const std::string& boundary) {
  const std::shared_ptr<WebSession> session = server.FindSession(SessionIdOf(target));
  if (!session) return body;
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"formtoken\"\r\n\r\n" +
         session->formToken + "\r\n" + body;
}

// The form token on a page's HTML, or "".
inline std::string FormTokenOnPage(const std::string& html) {
  static const std::string marker = "name=\"formtoken\" value=\"";
  const std::size_t at = html.find(marker);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + marker.size();
  return html.substr(start, html.find('"', start) - start);
}

}  // namespace testsupport
