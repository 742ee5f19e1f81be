// The Web server as a running server, for the two pages that act on it (a part of the page
// context, page_context.h): the restart after the general settings changed its port or TLS (the
// flag, the stop, and what shows that it listens again), and the login key that a form uses to
// encipher a password in the browser. No lock of its own; never throws but for the login key
// (see SetLoginKeyVars).
#pragma once
#include <atomic>

#include "httpd/http_response.h"

class AdminLoginState;
namespace kel {
class HTTPd;
}

class WebServerControl {
 public:
  // http, restart (the flag the server's run reads after each stop) and login outlive this
  // object.
  WebServerControl(kel::HTTPd& http, std::atomic<bool>& restart, AdminLoginState& login)
      : http_(http), restart_(restart), login_(login) {}

  // Makes the next stop a restart.
  void SetRestart(bool restart) const { restart_ = restart; }
  void Stop(bool wait) const;
  // How many times the server has bound its listening socket (a restart is done once this has
  // changed), and the port it is bound to (0 when none).
  unsigned ListenCount() const;
  int BoundPort() const;
  // The login key and a new challenge as "pk_key", "pk_mod", "pk_data" and "pk_time" in the page
  // variables; none past the forms a second may carry (the page then offers HTTPS only). Passes
  // on what making the key throws.
  void SetLoginKeyVars(kel::HTTP::Response& response) const;

 private:
  kel::HTTPd& http_;
  std::atomic<bool>& restart_;
  AdminLoginState& login_;
};
