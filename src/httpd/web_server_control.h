// The Web server as a running server, for the two pages that act on it (a part of the page
// context, page_context.h): the restart after the general settings changed its port or TLS (the
// flag, the stop, and what shows that it listens again), and the login key that a form uses to
// encipher a password in the browser. No lock of its own; never throws.
#pragma once
#include "httpd/http_response.h"

class TarnquillHttpd;

class WebServerControl {
 public:
  // server outlives this object.
  explicit WebServerControl(TarnquillHttpd& server) : server_(server) {}

  // Makes the next stop a restart.
  void SetRestart(bool restart) const;
  void Stop(bool wait) const;
  // How many times the server has bound its listening socket (a restart is done once this has
  // changed), and the port it is bound to (0 when none).
  unsigned ListenCount() const;
  int BoundPort() const;
  // The login key and a new challenge as "pk_key", "pk_mod", "pk_data" and "pk_time" in the page
  // variables.
  void SetLoginKeyVars(kel::HTTP::Response& response) const;

 private:
  TarnquillHttpd& server_;
};
